// Codex session logs: small logs of each record kind and of each Codex version's tool shapes,
// each read whole and in every split.
#include "host/agents/runs/agent_pending.h"
#include "host/agents/logs/transcript_state.h"
#include "tests/support/transcript_helpers.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using test::readLogEverySplit;

std::string record(const std::string& type, const std::string& payload,
                   const std::string& stamp = "2025-06-01T10:20:30.123Z")
{
    return R"({"timestamp":")" + stamp + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}

std::string item(const std::string& payload, const std::string& stamp = "2025-06-01T10:20:30.123Z")
{
    return record("response_item", payload, stamp);
}

std::string call(const std::string& id, const std::string& name, const std::string& arguments)
{
    nlohmann::json payload = {{"type", "function_call"}, {"call_id", id}, {"name", name}, {"arguments", arguments}};
    return item(payload.dump());
}

std::string output(const std::string& id, const std::string& text)
{
    nlohmann::json payload = {{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
    return item(payload.dump());
}

TEST(CodexLog, SessionFactsAndTokens)
{
    const std::string log = record("session_meta", R"({"cwd":"/w/app","git":{"branch":"feature"}})") +
                            record("session_meta", R"({"git":{"branch":null}})") +
                            record("turn_context", R"({"model":"gpt-5-codex","cwd":"/w/app2"})") +
                            record("event_msg", R"({"type":"token_count","info":{"total_token_usage":{"total_tokens":100}}})") +
                            record("event_msg", R"({"type":"token_count","info":{"total_token_usage":{"total_tokens":250}}})") +
                            record("event_msg", R"({"type":"token_count","info":null})");
    const auto reader = readLogEverySplit(AgentKind::codex, log);
    EXPECT_EQ(reader->cwd, "/w/app2");
    EXPECT_EQ(reader->branch, "feature");
    EXPECT_EQ(reader->model, "gpt-5-codex");
    EXPECT_EQ(reader->tokens, 250);
    EXPECT_FALSE(reader->isSidechainOnly);
    EXPECT_TRUE(reader->steps.empty());
    ASSERT_TRUE(reader->started);
    EXPECT_NEAR(reader->started->seconds, 1748773230.123, 1e-6);
}

TEST(CodexLog, StepIdsPastTheCapDoNotDependOnHowReadsSplitTheLog)
{
    // Ids count every step of the log, so the ones kept after the oldest are dropped stay unique
    // and alike however the log arrived. A call still open when the cap passes keeps its step.
    const std::size_t count = TranscriptState::maxSteps + 50;
    std::string log;
    for (std::size_t i = 0; i < count; ++i) {
        log += item(R"({"type":"reasoning","summary":[{"text":"r"}]})");
    }
    log += call("c", "shell", R"({"command":"ls"})");
    const auto reader = readLogEverySplit(AgentKind::codex, log);
    ASSERT_EQ(reader->steps.size(), TranscriptState::maxSteps);
    EXPECT_EQ(reader->steps.front().id, "51-1748773230123");
    EXPECT_EQ(reader->steps[reader->steps.size() - 2].id, std::to_string(count - 1) + "-1748773230123");
    EXPECT_EQ(reader->steps.back().id, "c");
    EXPECT_EQ(reader->openTools.at("c").step, static_cast<std::int64_t>(TranscriptState::maxSteps - 1));
}

TEST(CodexLog, MessagesAndReasoning)
{
    const std::string log =
        item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]})") +
        item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"# AGENTS.md instructions for /w/app\n\nBe nice"}]})") +
        item(R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Add a test"}]})") +
        item(R"({"type":"reasoning","summary":[{"type":"summary_text","text":"**Planning**"}]})") +
        item(R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done.\n"}]})") +
        item(R"({"type":"message","role":"assistant","content":[]})", "2025-06-01T10:25:00Z") +
        item(R"({"type":"message","role":"system","content":[{"text":"x"}]})");
    const auto reader = readLogEverySplit(AgentKind::codex, log);
    EXPECT_EQ(reader->title, "Add a test"); // AGENTS.md is context, never the title
    ASSERT_EQ(reader->steps.size(), 3u);
    EXPECT_EQ(reader->steps[0].kind, Step::Kind::prompt);
    EXPECT_EQ(reader->steps[0].id, "0-1748773230123");
    EXPECT_EQ(reader->steps[1].kind, Step::Kind::thinking);
    EXPECT_EQ(reader->steps[1].id, "1-1748773230123"); // same time, distinct ids
    EXPECT_EQ(reader->steps[2].title, "Done."); // the summary line; the text itself is kept whole
    EXPECT_EQ(reader->lastAssistantText, "Done.\n");
    EXPECT_EQ(reader->lastAssistantStop, "end_turn");
    EXPECT_FALSE(reader->lastIsUser);
    EXPECT_NEAR(reader->updated.seconds, 1748773500.0, 1e-6); // the empty message's time counts
}

TEST(CodexLog, ToolCallsOfEachVersion)
{
    // Each call's input is kept while it is open, the command as one text, so the request shown
    // when it waits on screen carries the command.
    const struct
    {
        const char* name;
        std::string line;
        Step::Kind kind;
        std::string title;
        nlohmann::json input;
        std::string summary;
    } cases[] = {
        {"array command", call("c", "shell", R"({"command":["bash","-lc","ls -la\nmore"]})"), Step::Kind::command,
         "ls -la", {{"command", "ls -la\nmore"}}, "Wants to run ls -la"},
        {"0.60 shell_command", call("c", "shell_command", R"({"command":"cargo build","workdir":"/w"})"),
         Step::Kind::command, "cargo build", {{"command", "cargo build"}, {"workdir", "/w"}}, "Wants to run cargo build"},
        {"0.114 exec_command", call("c", "exec_command", R"({"cmd":"npm test","yield_time_ms":1000})"),
         Step::Kind::command, "npm test", {{"cmd", "npm test"}, {"command", "npm test"}, {"yield_time_ms", 1000}},
         "Wants to run npm test"},
        {"arguments not JSON", call("c", "shell", "not json"), Step::Kind::command, "", nlohmann::json::object(),
         "Wants to use shell"},
        {"command of another type", call("c", "shell", R"({"command":5})"), Step::Kind::command, R"({"command":5})",
         {{"command", 5}}, "Wants to use shell"},
        {"0.144 exec", item(R"({"type":"custom_tool_call","call_id":"c","name":"exec","input":"const r = await run('ls');\nreturn r;"})"),
         Step::Kind::command, "const r = await run('ls');", nlohmann::json::object(), "Wants to use exec"},
        {"local shell", item(R"({"type":"local_shell_call","call_id":"c","input":"pwd"})"), Step::Kind::command, "pwd",
         nlohmann::json::object(), "Wants to use shell"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reader = readLogEverySplit(AgentKind::codex, c.line);
        ASSERT_EQ(reader->steps.size(), 1u);
        EXPECT_EQ(reader->steps[0].kind, c.kind);
        EXPECT_EQ(reader->steps[0].title, c.title);
        EXPECT_EQ(reader->steps[0].id, "c");
        EXPECT_EQ(reader->lastAssistantStop, "tool_use");
        ASSERT_EQ(reader->openTools.count("c"), 1u);
        EXPECT_EQ(reader->openTools.at("c").input, c.input);
        const auto open = reader->lastOpenTool();
        ASSERT_TRUE(open);
        const auto pending = pendingFromTerminal(open->id, open->name, open->input, *reader, Date{});
        EXPECT_EQ(pending.summary, c.summary);
    }
    const auto risky = readLogEverySplit(AgentKind::codex, call("c", "exec_command", R"({"cmd":"git push -f"})"));
    const auto open = risky->lastOpenTool();
    ASSERT_TRUE(open);
    const auto pending = pendingFromTerminal(open->id, open->name, open->input, *risky, Date{});
    EXPECT_EQ(pending.command, "git push -f");
    EXPECT_TRUE(pending.risky);
}

TEST(CodexLog, PatchesCountLinesAndFiles)
{
    const std::string patch = "*** Begin Patch\n*** Update File: /w/app/a.c\n@@\n-old\n+new\n+more\n"
                              "*** Add File: /w/app/b.c\n+b\n+++ not counted\n--- nor this\n*** End Patch";
    nlohmann::json payload = {{"type", "custom_tool_call"}, {"call_id", "p"}, {"name", "apply_patch"}, {"input", patch}};
    const std::string log = record("session_meta", R"({"cwd":"/w/app"})") + item(payload.dump()) +
                            item(nlohmann::json{{"type", "custom_tool_call_output"},
                                                {"call_id", "p"},
                                                {"output", R"({"output":"Success","metadata":{"exit_code":0}})"}}
                                     .dump());
    const auto reader = readLogEverySplit(AgentKind::codex, log);
    ASSERT_EQ(reader->steps.size(), 1u);
    const Step& step = reader->steps[0];
    EXPECT_EQ(step.kind, Step::Kind::edit);
    EXPECT_EQ(step.title, "Edited a.c, b.c");
    EXPECT_EQ(step.diff, patch);
    EXPECT_EQ(step.added, 3);
    EXPECT_EQ(step.removed, 1);
    EXPECT_EQ(step.ok, true);
    EXPECT_FALSE(step.detail); // an output sets only `ok` on a patch step
    EXPECT_EQ(reader->editedFiles, (std::set<std::string>{"/w/app/a.c", "/w/app/b.c"}));
}

TEST(CodexLog, OutputsDecideOk)
{
    const struct
    {
        const char* name;
        std::string output;
        bool ok;
        std::string detailTail;
        std::string title = "make";
    } cases[] = {
        {"plain", "done", true, "done"},
        {"empty", "", true, ""},
        {"lower-case exit code", "exit code: 1", false, "exit code: 1"},
        {"0.60 success", "Exit code: 0\nWall time: 1s\nOutput:\nok", true, "Exit code: 0\nWall time: 1s\nOutput:\nok"},
        {"0.60 failure", "Exit code: 2\nWall time: 1s", false, "Exit code: 2\nWall time: 1s"},
        {"0.114 failure", "Chunk ID: 1\nProcess exited with code 127\nOutput:\nnot found", false,
         "Chunk ID: 1\nProcess exited with code 127\nOutput:\nnot found"},
        {"0.114 success", "Process exited with code 0\nOutput:\n", true, "Process exited with code 0\nOutput:\n"},
        {"inner output judged", R"({"output":"all good","metadata":{"exit_code":0}})", true, "all good"},
        {"metadata exit code", R"({"output":"patch failed","metadata":{"exit_code":1}})", false, "patch failed"},
        {"inner exit_code text", R"({"output":"{\"exit_code\":1}"})", false, R"({"exit_code":1})"},
        {"refused on screen", "aborted by user", false, "aborted by user", "make \u00b7 denied"},
        {"refused, wrapped", R"({"output":"aborted by user","metadata":{"exit_code":1}})", false, "aborted by user",
         "make \u00b7 denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reader = readLogEverySplit(AgentKind::codex, call("c", "shell", R"({"command":"make"})") +
                                                                    output("c", c.output) + output("c", "again"));
        ASSERT_EQ(reader->steps.size(), 1u);
        EXPECT_EQ(reader->steps[0].ok, c.ok);
        EXPECT_EQ(reader->steps[0].title, c.title);
        EXPECT_EQ(reader->steps[0].detail, "make\n\n" + c.detailTail);
        EXPECT_TRUE(reader->openTools.empty());
    }
    // A patch refused on screen reads as Claude Code's refused edits do.
    const auto patch = readLogEverySplit(
        AgentKind::codex, call("p", "apply_patch", R"({"input":"*** Begin Patch\n*** Add File: a.c\n+x\n"})") +
                              output("p", "aborted by user"));
    ASSERT_EQ(patch->steps.size(), 1u);
    EXPECT_EQ(patch->steps[0].ok, false);
    EXPECT_TRUE(patch->steps[0].title.ends_with(" (failed) \u00b7 denied")) << patch->steps[0].title;
    // 0.144's array output reads as empty text.
    const auto array = readLogEverySplit(
        AgentKind::codex,
        call("c", "shell", R"({"command":"make"})") +
            item(R"({"type":"custom_tool_call_output","call_id":"c","output":[{"type":"text","text":"x"}]})"));
    EXPECT_EQ(array->steps[0].ok, true);
    EXPECT_EQ(array->steps[0].detail, "make\n\n");
}

TEST(CodexLog, PatchHelpers)
{
    const std::vector<std::string_view> lines = {"*** Update File:  a b ", "*** Add File:c", "*** Delete File: d",
                                                 "+x", "+++ y", "-z", "--- w"};
    EXPECT_EQ(patchFiles(lines), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(patchLineCount(lines, "+", "+++"), 1);
    EXPECT_EQ(patchLineCount(lines, "-", "---"), 1);
}

} // namespace
} // namespace lw
