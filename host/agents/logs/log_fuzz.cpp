#include "host/agents/logs/log_fuzz.h"

#include "host/agents/logs/log_json.h"
#include "host/agents/logs/transcript_state.h"

#include <iostream>
#include <string_view>

namespace lw {
namespace {

bool consistent(const TranscriptState& reader, const char* when)
{
    const auto fail = [&](const char* what) {
        std::cerr << "log reader " << when << ": " << what << "\n";
        return false;
    };
    if (reader.steps.size() > TranscriptState::maxSteps) {
        return fail("more steps than the cap");
    }
    if (reader.partial().find('\n') != std::string_view::npos) {
        return fail("a line feed held back");
    }
    for (const auto& [id, tool] : reader.openTools) {
        if (tool.step < 0 || static_cast<std::size_t>(tool.step) >= reader.steps.size() ||
            reader.steps[static_cast<std::size_t>(tool.step)].id != id) {
            return fail("an open call pointing at another step");
        }
    }
    return true;
}

bool anyRecord(std::string_view bytes)
{
    std::size_t pos = 0;
    for (;;) {
        const auto lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
            return false;
        }
        const simdjson::padded_string line(bytes.substr(pos, lf - pos));
        simdjson::dom::object record;
        if (logParser().parse(line).get(record) == simdjson::SUCCESS) {
            return true;
        }
        pos = lf + 1;
    }
}

FuzzOutcome exercise(AgentKind agent, std::span<const std::uint8_t> data)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    TranscriptState whole("s", agent, "/nonexistent");
    whole.take(bytes);
    if (!consistent(whole, "whole")) {
        return FuzzOutcome::broken;
    }
    const std::size_t cut = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes[0]) % (bytes.size() + 1);
    TranscriptState split("s", agent, "/nonexistent");
    split.take(bytes.substr(0, cut));
    if (!consistent(split, "first piece")) {
        return FuzzOutcome::broken;
    }
    split.take(bytes.substr(cut));
    if (!consistent(split, "second piece")) {
        return FuzzOutcome::broken;
    }
    // Records without an id get random step ids, so compare what does not depend on them.
    if (whole.steps.size() != split.steps.size() || whole.title != split.title || whole.tokens != split.tokens ||
        whole.added != split.added || whole.removed != split.removed || whole.partial() != split.partial() ||
        whole.openTools.size() != split.openTools.size()) {
        std::cerr << "log reader: a split reading differs from the whole one\n";
        return FuzzOutcome::broken;
    }
    for (std::size_t i = 0; i < whole.steps.size(); ++i) {
        if (whole.steps[i].title != split.steps[i].title || whole.steps[i].ok != split.steps[i].ok) {
            std::cerr << "log reader: step " << i << " differs between readings\n";
            return FuzzOutcome::broken;
        }
    }
    return anyRecord(bytes) ? FuzzOutcome::decoded : FuzzOutcome::rejected;
}

} // namespace

FuzzOutcome exerciseClaudeLog(std::span<const std::uint8_t> bytes)
{
    return exercise(AgentKind::claude, bytes);
}

FuzzOutcome exerciseCodexLog(std::span<const std::uint8_t> bytes)
{
    return exercise(AgentKind::codex, bytes);
}

} // namespace lw
