// Incremental reading of session logs from real files, and the helpers both log readers share.
#include "host/agents/logs/transcript_state.h"
#include "tests/support/temp_folder.h"
#include "tests/support/transcript_helpers.h"

#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

namespace lw {
namespace {

using test::TempFolder;

std::string prompt(const std::string& uuid, const std::string& text)
{
    return R"({"type":"user","cwd":"/w/app","uuid":")" + uuid +
           R"(","timestamp":"2025-06-01T10:20:30Z","message":{"role":"user","content":")" + text + "\"}}\n";
}

void append(const std::filesystem::path& path, std::string_view bytes)
{
    std::FILE* out = std::fopen(path.c_str(), "ab");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

TEST(TranscriptState, FirstReadWindowStartsInsideLongLogs)
{
    TempFolder folder;
    // A padding line, then a prompt; sizes chosen so the log is exactly 1,500,000 or one byte more.
    const std::string tail = prompt("u1", "hello");
    for (const std::size_t size : {std::size_t{1'500'000}, std::size_t{1'500'001}}) {
        SCOPED_TRACE(size);
        const std::size_t empty = prompt("u0", "").size();
        const std::string log = prompt("u0", std::string(size - tail.size() - empty, 'x')) + tail;
        ASSERT_EQ(log.size(), size);
        const auto path = folder.write("log.jsonl", log);
        TranscriptState reader("s", AgentKind::claude, path);
        EXPECT_TRUE(reader.readNew());
        EXPECT_EQ(reader.offset, size);
        // Read whole: both prompts. From the second byte: the first line's tail is dropped.
        ASSERT_EQ(reader.steps.size(), size == 1'500'000 ? 2u : 1u);
        EXPECT_EQ(reader.steps.back().title, "hello");
    }
}

TEST(TranscriptState, SplitLastLineIsReadOnceWhenItsLineFeedArrives)
{
    TempFolder folder;
    const auto path = folder.write("log.jsonl", "");
    TranscriptState reader("s", AgentKind::claude, path);
    const std::string line = prompt("u1", "split me");
    append(path, line.substr(0, 30));
    EXPECT_FALSE(reader.readNew()); // no line feed: held
    EXPECT_EQ(reader.partial(), line.substr(0, 30));
    EXPECT_FALSE(reader.readNew()); // nothing new
    append(path, line.substr(30));
    EXPECT_TRUE(reader.readNew());
    ASSERT_EQ(reader.steps.size(), 1u);
    EXPECT_EQ(reader.steps[0].title, "split me");
    EXPECT_TRUE(reader.partial().empty());
    append(path, "\n\n");
    EXPECT_TRUE(reader.readNew()); // only line feeds still complete lines
    EXPECT_EQ(reader.steps.size(), 1u);
}

TEST(TranscriptState, CutFileLosesStepsKeepsTitleAndRestartsSums)
{
    TempFolder folder;
    const std::string usage =
        R"({"type":"assistant","uuid":"a1","cwd":"/w/app","message":{"id":"m1","usage":{"input_tokens":10,"output_tokens":5},"stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"/w/app/a.c","content":"x\ny"}}]}})"
        "\n";
    const auto path = folder.write("log.jsonl", prompt("u1", "first task") + usage);
    TranscriptState reader("s", AgentKind::claude, path);
    ASSERT_TRUE(reader.readNew());
    EXPECT_EQ(reader.tokens, 15);
    EXPECT_EQ(reader.added, 2);
    ASSERT_EQ(reader.openTools.size(), 1u);

    // The same log written again, shorter than the offset: read from the start, counted once.
    test::writeFile(path, usage);
    EXPECT_TRUE(reader.readNew());
    EXPECT_EQ(reader.title, "first task");
    EXPECT_EQ(reader.tokens, 15);
    EXPECT_EQ(reader.added, 2);
    EXPECT_EQ(reader.editedFiles, std::set<std::string>{"/w/app/a.c"});
    ASSERT_EQ(reader.steps.size(), 1u);
    EXPECT_EQ(reader.openTools.at("t1").step, 0);

    // Cut to nothing: steps and calls gone, the rest kept.
    test::writeFile(path, "");
    EXPECT_FALSE(reader.readNew());
    EXPECT_TRUE(reader.steps.empty());
    EXPECT_TRUE(reader.openTools.empty());
    EXPECT_EQ(reader.title, "first task");
    EXPECT_EQ(reader.offset, 0u);

    // Deleted: nothing changes.
    std::filesystem::remove(path);
    EXPECT_FALSE(reader.readNew());
    EXPECT_EQ(reader.title, "first task");
}

TEST(TranscriptState, LongerReplacementIsReadFromTheOldOffset)
{
    TempFolder folder;
    const std::string one = prompt("u1", "one");
    const auto path = folder.write("log.jsonl", one);
    TranscriptState reader("s", AgentKind::claude, path);
    ASSERT_TRUE(reader.readNew());
    test::writeFile(path, prompt("v1", "ONE") + prompt("v2", "two"));
    ASSERT_TRUE(reader.readNew());
    ASSERT_EQ(reader.steps.size(), 2u);
    EXPECT_EQ(reader.steps[1].title, "two");
}

TEST(TranscriptState, LinesThatAreNotObjectsAreSkipped)
{
    const std::string log = prompt("u1", "before") + "[1,2]\n42\n   \n{\"type\":\"user\",broken\n\"text\"\nnull\n" +
                            "{\"type\":\"user\",\"timestamp\":\"2025-06-01T10:20:30Z\",\"uuid\":\"bad\xff\",\"message\":{\"content\":\"caf\xc3\"}}\n" +
                            prompt("u2", "after");
    const auto reader = test::readLogEverySplit(AgentKind::claude, log);
    ASSERT_EQ(reader->steps.size(), 3u);
    EXPECT_EQ(reader->steps[0].title, "before");
    // Invalid UTF-8 is replaced, the record still read.
    EXPECT_EQ(reader->steps[1].id, "bad\xef\xbf\xbd");
    EXPECT_EQ(reader->steps[1].title, "caf\xef\xbf\xbd");
    EXPECT_EQ(reader->steps[2].title, "after");
}

TEST(TranscriptState, OverLongHeldLineIsDroppedUpToItsLineFeed)
{
    TranscriptState reader("s", AgentKind::claude, "/nonexistent");
    const std::string piece(1u << 20, 'x');
    EXPECT_FALSE(reader.take("{\"type\":\"user\",\"message\":{\"content\":\""));
    for (std::size_t held = 0; held <= TranscriptState::maxHeldLine; held += piece.size()) {
        EXPECT_FALSE(reader.take(piece));
    }
    EXPECT_TRUE(reader.partial().empty()); // dropped, not held
    EXPECT_FALSE(reader.take(piece));
    EXPECT_TRUE(reader.take("\"}}\n" + prompt("u1", "next")));
    ASSERT_EQ(reader.steps.size(), 1u); // the dropped line left no step; the next was read
    EXPECT_EQ(reader.steps[0].title, "next");
}

TEST(TranscriptState, TwentyMegabyteLineIsRead)
{
    const std::string big = prompt("u1", std::string(20u << 20, 'a'));
    const auto reader = test::readLog(AgentKind::claude, big + prompt("u2", "small"));
    ASSERT_EQ(reader->steps.size(), 2u);
    EXPECT_EQ(characterCount(*reader->steps[0].detail), 4000u);
}

TEST(TranscriptState, StepCapDropsTheOldestAndRepointsOpenCalls)
{
    std::string log;
    for (int i = 0; i < 601; ++i) {
        log += R"({"type":"assistant","uuid":"a)" + std::to_string(i) +
               R"(","message":{"content":[{"type":"tool_use","id":"t)" + std::to_string(i) +
               R"(","name":"Read","input":{"file_path":"/x"}}]}})" + "\n";
    }
    const auto reader = test::readLog(AgentKind::claude, log);
    ASSERT_EQ(reader->steps.size(), 600u);
    EXPECT_EQ(reader->steps.front().id, "t1");
    EXPECT_EQ(reader->openTools.count("t0"), 0u);
    EXPECT_EQ(reader->openTools.at("t1").step, 0);
    EXPECT_EQ(reader->openTools.at("t600").step, 599);
    const auto last = reader->lastOpenTool();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, "t600");
    EXPECT_EQ(last->step.id, "t600");
    EXPECT_EQ(last->input, nlohmann::json({{"file_path", "/x"}}));
}

TEST(TranscriptState, DisplayPath)
{
    TranscriptState reader("s", AgentKind::claude, "/x");
    reader.cwd = "/w/app";
    const std::string home = std::getenv("HOME");
    const struct
    {
        std::string path;
        std::string shown;
    } cases[] = {
        {"/w/app/a.c", "a.c"},         {"/w/app/src/a.c", "src/a.c"}, {"/w/application/a.c", "/w/application/a.c"},
        {"/w/app", "/w/app"},          {"", "a file"},                {home + "/notes.md", "~/notes.md"},
        {home + "x/a", home + "x/a"},  {"/etc/hosts", "/etc/hosts"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reader.displayPath(c.path), c.shown) << c.path;
    }
    EXPECT_EQ(reader.displayPath(std::vector<std::string>{"/w/app/a", ""}),
              (std::vector<std::string>{"a", "a file"}));
}

TEST(TranscriptState, SummaryLine)
{
    const std::string a199(199, 'a');
    const struct
    {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"first non-empty line", "\n\nfirst\nsecond", 80, "first"},
        {"no non-empty line", "\n\n", 80, "\n\n"},
        {"200 of 200", std::string(200, 'a'), 200, std::string(200, 'a')},
        {"201 of 200", std::string(201, 'a'), 200, a199 + "\u2026"},
        {"emoji at the cut", a199 + "\U0001F468\u200D\U0001F469\u200D\U0001F467" + "b", 200, a199 + "\u2026"},
        {"family emoji is one character", a199 + "\U0001F468\u200D\U0001F469\u200D\U0001F467", 200,
         a199 + "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"CRLF is one character", a199 + "\r\n", 200, a199 + "\r"},
        {"accent joins its letter", std::string(198, 'a') + "e\u0301" + "xy", 200,
         std::string(198, 'a') + "e\u0301" + "\u2026"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(summaryLine(c.text, c.limit), c.expected) << c.name;
    }
}

TEST(TranscriptState, CharacterCutsFromEitherEnd)
{
    EXPECT_EQ(lastCharacters("abc", 5), "abc");
    EXPECT_EQ(lastCharacters("abcdef", 3), "def");
    EXPECT_EQ(lastCharacters("xx\ne\u0301\u00e9z", 3), "e\u0301\u00e9z");
    EXPECT_EQ(lastCharacters(std::string(5000, 'a') + "\U0001F600", 2), "a\U0001F600");
    EXPECT_EQ(firstCharacters("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9");
    EXPECT_EQ(firstCharacters("ab\r\ncd", 3), "ab\r\n");
}

TEST(TranscriptState, ParseTimestamp)
{
    const struct
    {
        const char* text;
        std::optional<double> seconds;
    } cases[] = {
        {"2025-06-01T10:20:30.123Z", 1748773230.123},
        {"2025-06-01T10:20:30Z", 1748773230.0},
        {"2025-06-01T12:20:30+02:00", 1748773230.0},
        {"1970-01-01T00:00:00Z", 0.0},
        {"2025-06-01 10:20:30Z", std::nullopt},
        {"2025-06-01T10:20:30", std::nullopt},
        {"2025-13-01T10:20:30Z", std::nullopt},
        {"2025-02-29T10:20:30Z", std::nullopt},
        {"2025-06-01T10:20:30.Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parseTimestamp(c.text);
        ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_NEAR(parsed->seconds, *c.seconds, 1e-6) << c.text;
        }
    }
    EXPECT_FALSE(parseTimestamp(static_cast<const simdjson::dom::element*>(nullptr)));
    // A JSON number is no time: the record's time becomes the reading time.
    const auto reader = test::readLog(AgentKind::claude, R"({"type":"user","timestamp":1748773230,"message":{}})"
                                                         "\n");
    ASSERT_TRUE(reader->started);
    EXPECT_GT(reader->started->seconds, 1748773230.0 + 86400);
}

TEST(TranscriptState, AddPrompt)
{
    TranscriptState reader("s", AgentKind::claude, "/x");
    reader.addPrompt("  <command-name>x</command-name>", "p0", Date{1});
    reader.addPrompt("Caveat: the messages below", "p1", Date{1});
    EXPECT_TRUE(reader.steps.empty());
    EXPECT_FALSE(reader.interruptedOrError);
    reader.lastIsUser = true; // as the record's reader sets it before the text is looked at
    reader.addPrompt("[Request interrupted by user]", "p2", Date{1});
    EXPECT_TRUE(reader.steps.empty());
    EXPECT_TRUE(reader.interruptedOrError);
    EXPECT_FALSE(reader.lastIsUser); // the agent stopped: the turn is not taken yet
    reader.addPrompt("\n  Fix the login page\nwith care  \n", "p3", Date{2});
    EXPECT_FALSE(reader.interruptedOrError);
    EXPECT_TRUE(reader.lastIsUser);
    ASSERT_EQ(reader.steps.size(), 1u);
    EXPECT_EQ(reader.steps[0].id, "p3");
    EXPECT_EQ(reader.steps[0].kind, Step::Kind::prompt);
    EXPECT_EQ(reader.steps[0].title, "Fix the login page");
    EXPECT_FALSE(reader.steps[0].detail);
    EXPECT_EQ(reader.title, "Fix the login page");
    reader.addPrompt(std::string(5000, 'b'), "p4", Date{3});
    EXPECT_EQ(reader.title, "Fix the login page");
    EXPECT_EQ(reader.steps[1].detail, std::string(4000, 'b'));
    EXPECT_EQ(characterCount(reader.steps[1].title), 200u);
}

} // namespace
} // namespace lw
