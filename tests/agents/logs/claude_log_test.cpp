// Claude Code session logs: small logs of each record kind, each read whole and in every split.
#include "host/agents/logs/transcript_state.h"
#include "tests/support/transcript_helpers.h"

#include <gtest/gtest.h>
#include <limits>

namespace lw {
namespace {

using test::readLogEverySplit;

std::string user(const std::string& uuid, const std::string& content, const std::string& extra = "")
{
    return R"({"type":"user","cwd":"/w/app","gitBranch":"main","uuid":")" + uuid +
           R"(","timestamp":"2025-06-01T10:20:30Z")" + extra + R"(,"message":{"role":"user","content":)" + content +
           "}}\n";
}

std::string assistant(const std::string& uuid, const std::string& content, const std::string& message = "")
{
    return R"({"type":"assistant","cwd":"/w/app","uuid":")" + uuid +
           R"(","timestamp":"2025-06-01T10:21:00.500Z","message":{"model":"claude-nova-3-1",)" + message +
           R"("content":)" + content + "}}\n";
}

std::string toolUse(const std::string& id, const std::string& name, const std::string& input)
{
    return assistant("a-" + id,
                     R"([{"type":"tool_use","id":")" + id + R"(","name":")" + name + R"(","input":)" + input + "}]",
                     R"("stop_reason":"tool_use",)");
}

std::string toolResult(const std::string& id, const std::string& content, bool isError = false)
{
    return user("r-" + id, R"([{"type":"tool_result","tool_use_id":")" + id + R"(","content":)" + content +
                               R"(,"is_error":)" + (isError ? "true" : "false") + "}]");
}

TEST(ClaudeLog, SummaryPromptTextThinkingAndFacts)
{
    const std::string log =
        R"({"type":"summary","summary":"Login fix","leafUuid":"x"})"
        "\n" +
        user("u1", R"("Fix the login")") +
        assistant("a1", R"([{"type":"thinking","thinking":"  Let me look  "},{"type":"text","text":"\nOn it.\n"}])",
                  R"("stop_reason":null,)") +
        R"({"type":"summary","summary":""})"
        "\n" +
        R"({"type":"file-history-snapshot","messageId":"m"})"
        "\n";
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    EXPECT_EQ(reader->title, "Login fix"); // the summary before the prompt stays
    EXPECT_EQ(reader->cwd, "/w/app");
    EXPECT_EQ(reader->branch, "main");
    EXPECT_EQ(reader->model, "claude-nova-3-1");
    EXPECT_FALSE(reader->isSidechainOnly);
    EXPECT_FALSE(reader->lastIsUser);
    EXPECT_EQ(reader->lastAssistantText, "On it.");
    EXPECT_FALSE(reader->lastAssistantStop); // null keeps the old (none)
    ASSERT_EQ(reader->steps.size(), 3u);
    EXPECT_EQ(reader->steps[0].id, "u1");
    EXPECT_EQ(reader->steps[1].id, "a1-0");
    EXPECT_EQ(reader->steps[1].kind, Step::Kind::thinking);
    EXPECT_EQ(reader->steps[1].detail, "Let me look");
    EXPECT_EQ(reader->steps[2].id, "a1-1");
    EXPECT_EQ(reader->steps[2].title, "On it.");
    EXPECT_NEAR(reader->started->seconds, 1748773230.0, 1e-6);
    EXPECT_NEAR(reader->updated.seconds, 1748773260.5, 1e-6);

    // A summary after the prompt replaces its title.
    const auto later = readLogEverySplit(AgentKind::claude, user("u1", R"("Fix it")") +
                                                                R"({"type":"summary","summary":"Renamed"})"
                                                                "\n");
    EXPECT_EQ(later->title, "Renamed");
}

TEST(ClaudeLog, SidechainRecordsChangeNothing)
{
    const auto reader =
        readLogEverySplit(AgentKind::claude, user("u1", R"("sub prompt")", R"(,"isSidechain":true)") +
                                                 R"({"type":"summary","summary":"S"})"
                                                 "\n");
    EXPECT_TRUE(reader->isSidechainOnly);
    EXPECT_TRUE(reader->steps.empty());
    EXPECT_FALSE(reader->started);
    EXPECT_EQ(reader->cwd, "");
}

TEST(ClaudeLog, UsageIsCountedOncePerMessageWithTheLatestLine)
{
    // One message over three lines, its output count growing; then a message without an id.
    std::string log;
    for (const int output : {3, 120, 278}) {
        log += assistant("a" + std::to_string(output), R"([{"type":"text","text":"part"}])",
                         R"("id":"msg_1","usage":{"input_tokens":10,"cache_creation_input_tokens":100,"cache_read_input_tokens":5000,"output_tokens":)" +
                             std::to_string(output) + "},");
    }
    log += assistant("b", "[]", R"("usage":{"input_tokens":1,"output_tokens":2.5},)");
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    EXPECT_EQ(reader->tokens, 10 + 100 + 278 + 1);
}

TEST(ClaudeLog, UsageRemembersOnlyTheLatestMessageIds)
{
    const auto line = [](const std::string& uuid, const std::string& messageId, int output) {
        return assistant(uuid, "[]", R"("id":")" + messageId + R"(","usage":{"input_tokens":1,"output_tokens":)" +
                                         std::to_string(output) + "},");
    };
    // Two messages whose lines interleave, each counted once with its latest line.
    std::string log = line("a1", "m1", 10) + line("a2", "m2", 20) + line("a3", "m1", 15) + line("a4", "m2", 30);
    std::int64_t want = (1 + 15) + (1 + 30);
    // Then many messages, each of two lines with a tool result between them: each counted once,
    // and only the latest ids remembered.
    for (int m = 0; m < 100; ++m) {
        const std::string id = "n" + std::to_string(m);
        log += line(id + "a", id, 5) + toolResult(id, R"("ok")") + line(id + "b", id, 7);
        want += 1 + 7;
    }
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    EXPECT_EQ(reader->tokens, want);
    EXPECT_EQ(reader->rememberedUsageIds(), TranscriptState::usageIdsKept);
}

TEST(ClaudeLog, HostileUsageCountsNeitherOverflowNorGoNegative)
{
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const auto usage = [](const std::string& uuid, const std::string& id, const std::string& counts) {
        return assistant(uuid, "[]", (id.empty() ? "" : R"("id":")" + id + R"(",)") + R"("usage":{)" + counts + "},");
    };
    const std::string max = std::to_string(largest);
    const std::string min = std::to_string(std::numeric_limits<std::int64_t>::min());
    struct Case
    {
        const char* name;
        std::string log;
        std::int64_t tokens;
    };
    const Case cases[] = {
        {"three largest counts stop at the largest sum",
         usage("a", "m", R"("input_tokens":)" + max + R"(,"output_tokens":)" + max +
                             R"(,"cache_creation_input_tokens":)" + max),
         largest},
        {"negative counts read as 0",
         usage("a", "m", R"("input_tokens":-5,"output_tokens":10,"cache_creation_input_tokens":)" + min), 10},
        {"messages without an id add up to the largest sum",
         usage("a", "", R"("input_tokens":)" + max) + usage("b", "", R"("output_tokens":)" + max), largest},
        {"a message's later line cannot bring a saturated sum back down",
         usage("a", "m", R"("input_tokens":)" + max) + usage("b", "m", R"("input_tokens":3)"), largest},
        {"a later line of a message replaces its count below the largest",
         usage("a", "m", R"("input_tokens":100)") + usage("b", "m", R"("input_tokens":-100)") +
             usage("c", "n", R"("input_tokens":7)"),
         7},
        {"a count beyond 64 signed bits is no count", usage("a", "m", R"("input_tokens":18446744073709551615)"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readLogEverySplit(AgentKind::claude, c.log)->tokens, c.tokens);
    }
}

TEST(ClaudeLog, ToolResultThenTextAddsPromptWithIndexedId)
{
    const std::string log = toolUse("t1", "Read", R"({"file_path":"/w/app/a.c"})") +
                            user("u2", R"([{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"now this"}])");
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    EXPECT_TRUE(reader->lastIsUser);
    EXPECT_TRUE(reader->openTools.empty());
    ASSERT_EQ(reader->steps.size(), 2u);
    EXPECT_EQ(reader->steps[0].title, "Read a.c");
    EXPECT_EQ(reader->steps[0].ok, true);
    EXPECT_EQ(reader->steps[1].id, "u2-1");
    EXPECT_EQ(reader->steps[1].kind, Step::Kind::prompt);
}

TEST(ClaudeLog, ErrorTextsMarkTheRunUntilTheNextPrompt)
{
    for (const char* text : {"Error: rate limited", "Sorry: API Error 500"}) {
        SCOPED_TRACE(text);
        const auto reader = readLogEverySplit(AgentKind::claude, assistant("a", std::string(R"([{"type":"text","text":")") + text + "\"}]"));
        EXPECT_TRUE(reader->interruptedOrError);
        reader->take(user("u", R"("try again")"));
        EXPECT_FALSE(reader->interruptedOrError);
    }
    const auto fine = readLogEverySplit(AgentKind::claude, assistant("a", R"([{"type":"text","text":"No Error: here"}])"));
    EXPECT_FALSE(fine->interruptedOrError);
}

TEST(ClaudeLog, ToolSteps)
{
    const struct
    {
        const char* name;
        std::string tool;
        std::string input;
        Step::Kind kind;
        std::string title;
        std::optional<std::string> detail;
    } cases[] = {
        {"read", "Read", R"({"file_path":"/w/app/src/a.c"})", Step::Kind::read, "Read src/a.c", {}},
        {"read path", "Read", R"({"path":"/elsewhere/b"})", Step::Kind::read, "Read /elsewhere/b", {}},
        {"repeated key", "Read", R"({"file_path":"/w/app/old.c","file_path":"/w/app/new.c"})", Step::Kind::read,
         "Read new.c", {}},
        {"grep", "Grep", R"({"pattern":"TODO","path":"/w/app"})", Step::Kind::search, "Searched for TODO", {}},
        {"glob no pattern", "Glob", R"({"path":"/w/app/src"})", Step::Kind::search, "Listed src", {}},
        {"ls", "LS", R"({})", Step::Kind::search, "Listed a file", {}},
        {"bash description", "Bash", R"({"command":"make -j8","description":"Build"})", Step::Kind::command, "Build",
         "make -j8"},
        {"bash test word", "Bash", R"({"command":"npm run test"})", Step::Kind::test, "npm run test", "npm run test"},
        {"bash latest", "Bash", R"({"command":"npm i latest"})", Step::Kind::command, "npm i latest", "npm i latest"},
        {"todo", "TodoWrite",
         R"({"todos":[{"content":"a","status":"completed"},{"content":"b","status":"in_progress"},{"content":"c"}]})",
         Step::Kind::plan, "Plan · 1 of 3 done", "\u2713 a\n\u25b8 b\n\u25cb c"},
        {"web search", "WebSearch", R"({"query":"asio strands"})", Step::Kind::web, "Searched the web: asio strands", {}},
        {"web fetch", "WebFetch", R"({"url":"https://x.test"})", Step::Kind::web, "Read https://x.test", {}},
        {"task", "Task", R"({"description":"Look around","prompt":"Find it"})", Step::Kind::task, "Sub-task: Look around",
         "Find it"},
        {"agent", "Agent", R"({"description":"Look","prompt":""})", Step::Kind::task, "Sub-task: Look", {}},
        {"questions", "AskUserQuestion", R"({"questions":[{"question":"A?"},{"x":1},{"question":"B?"},{"question":"C?"}]})",
         Step::Kind::question, "A?", "B?\nC?"},
        {"no question", "AskUserQuestion", R"({})", Step::Kind::question, "Asked a question", ""},
        {"plan", "ExitPlanMode", R"({"plan":"1. do"})", Step::Kind::plan, "Proposed a plan", "1. do"},
        {"mcp", "mcp__files__read_file", R"({})", Step::Kind::command, "Used file", {}},
        {"other", "Frobnicate", R"({})", Step::Kind::command, "Used Frobnicate", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reader = readLogEverySplit(AgentKind::claude, toolUse("t", c.tool, c.input));
        ASSERT_EQ(reader->steps.size(), 1u);
        EXPECT_EQ(reader->steps[0].id, "t");
        EXPECT_EQ(reader->steps[0].kind, c.kind);
        EXPECT_EQ(reader->steps[0].title, c.title);
        EXPECT_EQ(reader->steps[0].detail, c.detail);
        EXPECT_EQ(reader->lastAssistantStop, "tool_use");
        ASSERT_EQ(reader->openTools.count("t"), 1u);
        EXPECT_EQ(reader->openTools.at("t").name, c.tool);
        EXPECT_EQ(reader->openTools.at("t").input, nlohmann::json::parse(c.input));
    }
}

TEST(ClaudeLog, OpenCallsKeepTheirInputsAcrossReads)
{
    TranscriptState reader("s", AgentKind::claude, "/nonexistent/log.jsonl");
    const std::string edit = R"({"file_path":"/w/app/a.c","old_string":"x","new_string":"y\nz","n":[1,-2,1.5,null]})";
    // A call left open when the read ends, beside one closed in the same read.
    reader.take(toolUse("t1", "Edit", edit) + toolUse("t2", "Bash", R"({"command":"ls"})") + toolResult("t2", R"("a")"));
    ASSERT_EQ(reader.openTools.size(), 1u);
    EXPECT_EQ(reader.openTools.at("t1").input, nlohmann::json::parse(edit));
    // More calls open at once than wait to be copied, and one whose id is taken again in the same
    // read without an input: the later call's input (none) is kept.
    std::string many;
    for (int i = 0; i < 100; ++i) {
        many += toolUse("m" + std::to_string(i), "Read", R"({"file_path":"/w/app/)" + std::to_string(i) + R"("})");
    }
    many += toolUse("m7", "Read", R"("not an object")");
    reader.take(many);
    ASSERT_EQ(reader.openTools.size(), 101u);
    EXPECT_EQ(reader.openTools.at("m0").input, nlohmann::json::parse(R"({"file_path":"/w/app/0"})"));
    EXPECT_EQ(reader.openTools.at("m99").input, nlohmann::json::parse(R"({"file_path":"/w/app/99"})"));
    EXPECT_EQ(reader.openTools.at("m7").input, nlohmann::json::object());
    EXPECT_EQ(reader.openTools.at("t1").input, nlohmann::json::parse(edit));
    // The next read closes the first call.
    reader.take(toolResult("t1", R"("done")"));
    EXPECT_EQ(reader.openTools.count("t1"), 0u);
    EXPECT_EQ(reader.steps[0].title, "Edited a.c");
    EXPECT_EQ(reader.steps[0].ok, true);
    EXPECT_EQ(reader.steps[0].diff, "-x\n+y\n+z\n");
}

TEST(ClaudeLog, EditsAndWritesCountLines)
{
    std::string thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand += (i ? "\\n" : "") + std::to_string(i);
    }
    const std::string log = toolUse("e", "Edit", R"({"file_path":"/w/app/a.c","old_string":"a\nb","new_string":"c"})") +
                            toolUse("m", "MultiEdit", R"({"file_path":"/w/app/b.c","edits":[{"old_string":"x","new_string":"y\nz"},{"new_string":""}]})") +
                            toolUse("w0", "Write", R"({"file_path":"/w/app/empty","content":""})") +
                            toolUse("w1", "Write", R"({"file_path":"/w/app/big","content":")" + thousand + "\"}");
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    ASSERT_EQ(reader->steps.size(), 4u);
    EXPECT_EQ(reader->steps[0].diff, "-a\n-b\n+c\n");
    EXPECT_EQ(reader->steps[0].added, 1);
    EXPECT_EQ(reader->steps[0].removed, 2);
    EXPECT_EQ(reader->steps[1].diff, "-x\n+y\n+z\n-\n+\n");
    EXPECT_EQ(reader->steps[2].diff, "+");
    EXPECT_EQ(reader->steps[2].added, 1);
    EXPECT_EQ(reader->steps[3].added, 1000);
    EXPECT_EQ(std::count(reader->steps[3].diff->begin(), reader->steps[3].diff->end(), '\n'), 399);
    EXPECT_EQ(reader->added, 1 + 3 + 1 + 1000);
    EXPECT_EQ(reader->removed, 2 + 2);
    EXPECT_EQ(reader->editedFiles,
              (std::set<std::string>{"/w/app/a.c", "/w/app/b.c", "/w/app/empty", "/w/app/big"}));

    // Line feeds at every offset, among bytes that differ from one only in the top bit ("Ŋ" is
    // C5 8A): each Write adds one more piece.
    const char* pieces[] = {"\\n", "Ŋ", "x", "\\n", "\\n", "ŊŊ", "yy"};
    std::string content;
    std::int64_t lines = 1;
    for (int i = 0; i < 40; ++i) {
        const std::string piece = pieces[i % std::size(pieces)];
        content += piece;
        lines += piece == "\\n" ? 1 : 0;
        const auto written = test::readLog(AgentKind::claude, toolUse("w", "Write", R"({"content":")" + content + "\"}"));
        ASSERT_EQ(written->steps.size(), 1u);
        EXPECT_EQ(written->steps[0].added, lines) << content;
    }
}

TEST(ClaudeLog, ToolResults)
{
    const struct
    {
        const char* name;
        std::string tool;
        std::string input;
        std::string content;
        bool isError;
        std::string title;
        std::optional<bool> ok;
        std::optional<std::string> detail;
    } cases[] = {
        {"command output tail", "Bash", R"({"command":"ls"})", R"("  a\nb  ")", false, "ls", true, "ls\n\na\nb"},
        {"output blocks joined", "Bash", R"({"command":"ls"})", R"([{"type":"text","text":"x"},{"type":"text","text":"y"}])",
         false, "ls", true, "ls\n\nx\ny"},
        {"empty output adds nothing", "Bash", R"({"command":"ls"})", R"("   ")", true, "ls", false, "ls"},
        {"mcp gets the tail alone", "mcp__a__b", R"({})", R"("out")", false, "Used b", true, "out"},
        {"passed with is_error", "Bash", R"({"command":"pytest"})", R"("== 12 passed, 0 failed in 1s ==")", true,
         "Ran tests · 12 passed, 0 failed", true, "pytest\n\n== 12 passed, 0 failed in 1s =="},
        {"some failed", "Bash", R"({"command":"pytest"})", R"("3 passed, 2 failed")", false,
         "Ran tests · 3 passed, 2 failed", false, "pytest\n\n3 passed, 2 failed"},
        {"pytest failed first", "Bash", R"({"command":"pytest"})", R"("=== 1 failed, 37 passed in 2s ===")", false,
         "Ran tests · 1 failed, 37 passed", false, "pytest\n\n=== 1 failed, 37 passed in 2s ==="},
        {"rspec failures", "Bash", R"({"command":"rspec"})", R"("12 examples, 2 failures")", false,
         "Ran tests · 12 examples, 2 failures", false, "rspec\n\n12 examples, 2 failures"},
        {"rspec clean", "Bash", R"({"command":"rspec"})", R"("12 examples, 0 failures")", false,
         "Ran tests · 12 examples, 0 failures", true, "rspec\n\n12 examples, 0 failures"},
        {"xctest", "Bash", R"({"command":"swift test"})", R"("Executed 4 tests, with 1 failure in 0.1s")", false,
         "Ran tests · Executed 4 tests, with 1 failure", false, "swift test\n\nExecuted 4 tests, with 1 failure in 0.1s"},
        {"jest line only", "Bash", R"({"command":"jest"})", R"("Tests:  3 passed, 3 total\nTime: 1s")", false,
         "Ran tests · 3 passed", true, "jest\n\nTests:  3 passed, 3 total\nTime: 1s"},
        {"failed write denied", "Write", R"({"file_path":"/w/app/a"})", R"("The user doesn't want to proceed")", true,
         "Wrote a (failed) · denied", false, {}},
        {"failed read", "Read", R"({"file_path":"/w/app/a"})", R"("no such file")", true, "Read a", false, {}},
        {"rejected read", "Read", R"({"file_path":"/w/app/a"})", R"("rejected by hook")", true, "Read a · denied", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reader = readLogEverySplit(AgentKind::claude,
                                              toolUse("t", c.tool, c.input) + toolResult("t", c.content, c.isError));
        ASSERT_EQ(reader->steps.size(), 1u);
        EXPECT_EQ(reader->steps[0].title, c.title);
        EXPECT_EQ(reader->steps[0].ok, c.ok);
        EXPECT_EQ(reader->steps[0].detail, c.detail);
        EXPECT_TRUE(reader->openTools.empty());
    }
}

TEST(ClaudeLog, ResultsForUnknownCallsAndStringToolUseResult)
{
    const std::string log = toolUse("t1", "Bash", R"({"command":"ls"})") + toolResult("nope", R"("x")") +
                            user("r", R"([{"type":"tool_result","tool_use_id":"t1","content":"done"}])",
                                 R"(,"toolUseResult":"Error: plain string")");
    const auto reader = readLogEverySplit(AgentKind::claude, log);
    ASSERT_EQ(reader->steps.size(), 1u);
    EXPECT_EQ(reader->steps[0].ok, true);
    EXPECT_TRUE(reader->openTools.empty());
}

TEST(ClaudeLog, OddShapesAreIgnored)
{
    const std::string log = R"({"type":"assistant","message":"text"})"
                            "\n"
                            R"({"type":"assistant","message":{"content":[1,"x",{"type":5},{"type":"tool_use"}]}})"
                            "\n"
                            R"({"type":"user","message":{"content":[{"type":"text"},2]}})"
                            "\n"
                            R"({"type":"user","cwd":"","message":{"model":"<synthetic>","content":{"a":1}}})"
                            "\n";
    TranscriptState reader("s", AgentKind::claude, "/x");
    reader.take(log);
    ASSERT_EQ(reader.steps.size(), 1u); // the tool_use without id or name
    EXPECT_EQ(reader.steps[0].title, "Used Tool");
    EXPECT_EQ(reader.openTools.size(), 1u);
    EXPECT_FALSE(reader.model);
    EXPECT_EQ(reader.cwd, "");
}

} // namespace
} // namespace lw
