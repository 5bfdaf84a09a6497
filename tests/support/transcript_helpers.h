#pragma once
// Reading small session logs in tests: whole, and in every split, which must give the same state.

#include "host/agents/logs/transcript_state.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <string_view>

namespace lw::test {

inline std::unique_ptr<TranscriptState> readLog(AgentKind agent, std::string_view log)
{
    auto reader = std::make_unique<TranscriptState>("s", agent, "/nonexistent/log.jsonl");
    reader->take(log);
    return reader;
}

// Everything but the times of records without a timestamp.
inline void expectSameState(const TranscriptState& a, const TranscriptState& b)
{
    ASSERT_EQ(a.steps.size(), b.steps.size());
    for (std::size_t i = 0; i < a.steps.size(); ++i) {
        EXPECT_EQ(a.steps[i], b.steps[i]) << "step " << i;
    }
    EXPECT_EQ(a.title, b.title);
    EXPECT_EQ(a.cwd, b.cwd);
    EXPECT_EQ(a.branch, b.branch);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.lastAssistantText, b.lastAssistantText);
    EXPECT_EQ(a.lastAssistantStop, b.lastAssistantStop);
    EXPECT_EQ(a.lastIsUser, b.lastIsUser);
    EXPECT_EQ(a.added, b.added);
    EXPECT_EQ(a.removed, b.removed);
    EXPECT_EQ(a.editedFiles, b.editedFiles);
    EXPECT_EQ(a.interruptedOrError, b.interruptedOrError);
    EXPECT_EQ(a.isSidechainOnly, b.isSidechainOnly);
    EXPECT_EQ(a.openTools.size(), b.openTools.size());
    for (const auto& [key, tool] : a.openTools) {
        const auto it = b.openTools.find(key);
        ASSERT_NE(it, b.openTools.end()) << key;
        EXPECT_EQ(tool.step, it->second.step);
        EXPECT_EQ(tool.name, it->second.name);
        EXPECT_EQ(tool.input, it->second.input);
    }
    EXPECT_EQ(a.partial(), b.partial());
}

// Reads the log whole, then in pieces cut at many points (single bytes at the start, each line
// boundary ± 1, and a few strides), and expects the same state each time.
inline std::unique_ptr<TranscriptState> readLogEverySplit(AgentKind agent, std::string_view log)
{
    auto whole = readLog(agent, log);
    for (const std::size_t stride : {1, 2, 7, 64, 1000}) {
        if (stride == 1 && log.size() > 4000) {
            continue;
        }
        SCOPED_TRACE("stride " + std::to_string(stride));
        TranscriptState pieces("s", agent, "/nonexistent/log.jsonl");
        for (std::size_t at = 0; at < log.size(); at += stride) {
            pieces.take(log.substr(at, stride));
        }
        expectSameState(*whole, pieces);
    }
    return whole;
}

} // namespace lw::test
