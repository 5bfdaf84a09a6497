// Calls: the JSON form of all 44 kinds against hand-written texts, the reader's
// edge cases, equality, and the value text the audit log records for every call
// that changes the computer.
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "platform/text.h"
#include "tests/support/json_match.h"
#include "tests/support/wire_golden.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>
#include <set>

namespace lw {
namespace {

using test::sameJson;
namespace golden = test::golden;

TEST(WireCall, EveryKindWritesAndReadsItsJsonForm)
{
    std::set<std::size_t> kinds;
    std::uint32_t id = 1;
    for (const auto& row : golden::everyCall()) {
        SCOPED_TRACE(row.json);
        kinds.insert(row.call.index());
        EXPECT_EQ(callName(row.call), test::onlyKey(row.json));
        EXPECT_TRUE(sameJson(encodeCall(row.call), row.json));
        EXPECT_EQ(decodeCall(row.json), row.call);
        EXPECT_EQ(decodeCall(encodeCall(row.call)), row.call);

        // In its envelope, the call sits under `_1` beside the call number.
        const std::string message = R"({"call":{"id":)" + std::to_string(id) + R"(,"_1":)" + row.json + "}}";
        EXPECT_TRUE(sameJson(encodeMessage(MessageCase::Call{id, row.call}), message));
        EXPECT_EQ(decodeMessage(message), Message(MessageCase::Call{id, row.call}));
        ++id;
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Call>);
    EXPECT_EQ(std::variant_size_v<Call>, 44u);
}

TEST(WireCall, WritesTheSolidusEscaped)
{
    EXPECT_EQ(encodeCall(CallCase::Files{"~/src"}), R"({"files":{"path":"~\/src"}})");
}

TEST(WireCall, ReaderEdgeCases)
{
    struct Case
    {
        std::string name;
        std::string text;
        std::optional<Call> expected; // nullopt: must fail
        json::ErrorKind error = json::ErrorKind::typeMismatch;
        std::string path = {};
        bool invalidCount = false;
    };
    std::vector<Case> cases;
    const auto reads = [&](std::string name, std::string text, Call expected) {
        cases.push_back({std::move(name), std::move(text), std::move(expected)});
    };
    const auto bad = [&](std::string name, std::string text, json::ErrorKind error, std::string path,
                         bool invalidCount = false) {
        cases.push_back(
            {std::move(name), std::move(text), std::nullopt, error, std::move(path), invalidCount});
    };
    reads("empty case", R"({"machine":{}})", CallCase::Machine{});
    reads("empty case with unknown members", R"({"machine":{"x":1,"y":[null]}})", CallCase::Machine{});
    reads("unknown member beside the case", R"({"machine":{},"other":{"hello":1}})", CallCase::Machine{});
    bad("two cases", R"({"machine":{},"ports":{}})", json::ErrorKind::typeMismatch, "", true);
    bad("only unknown members", R"({"other":{}})", json::ErrorKind::typeMismatch, "", true);
    bad("empty object", R"({})", json::ErrorKind::typeMismatch, "", true);
    bad("case name in another letter case", R"({"Machine":{}})", json::ErrorKind::typeMismatch, "", true);
    bad("case value null", R"({"machine":null})", json::ErrorKind::typeMismatch, "machine");
    bad("case value string", R"({"machine":"x"})", json::ErrorKind::typeMismatch, "machine");
    bad("case value array", R"({"machine":[]})", json::ErrorKind::typeMismatch, "machine");
    reads("power displaySleep", R"({"power":{"_0":"displaySleep"}})",
          CallCase::Power{PowerAction::displaySleep});
    bad("power with a capital letter", R"({"power":{"_0":"DisplaySleep"}})", json::ErrorKind::dataCorrupted,
        "power._0");
    bad("power given the bare string", R"({"power":"caffeinate"})", json::ErrorKind::typeMismatch, "power");
    reads("tmuxNewSession without path", R"({"tmuxNewSession":{"name":"a"}})",
          CallCase::TmuxNewSession{"a", {}});
    reads("tmuxNewSession with path null", R"({"tmuxNewSession":{"name":"a","path":null}})",
          CallCase::TmuxNewSession{"a", {}});
    reads("runSteps with after null", R"({"runSteps":{"id":"r","after":null}})", CallCase::RunSteps{"r", {}});
    bad("hello without deviceName", R"({"hello":{}})", json::ErrorKind::keyNotFound, "hello.deviceName");
    bad("hello with deviceName null", R"({"hello":{"deviceName":null}})", json::ErrorKind::valueNotFound,
        "hello.deviceName");
    bad("port 65536", R"({"forwardOpen":{"port":65536}})", json::ErrorKind::dataCorrupted,
        "forwardOpen.port");
    reads("port 0", R"({"forwardOpen":{"port":0}})", CallCase::ForwardOpen{0});
    bad("negative channel", R"({"terminalResize":{"channel":-1,"cols":80,"rows":24}})",
        json::ErrorKind::dataCorrupted, "terminalResize.channel");
    bad("channel above UInt32", R"({"forwardClose":{"channel":4294967296}})", json::ErrorKind::dataCorrupted,
        "forwardClose.channel");
    bad("pid 2147483648", R"({"signal":{"pid":2147483648,"signal":9}})", json::ErrorKind::dataCorrupted,
        "signal.pid");
    reads("negative pid reads", R"({"signal":{"pid":-1,"signal":9}})", CallCase::Signal{-1, 9});
    reads("limit 5 reads as 5", R"({"processes":{"sortByMemory":false,"limit":5}})",
          CallCase::Processes{false, 5});
    bad("limit as text", R"({"processes":{"sortByMemory":false,"limit":"5"}})", json::ErrorKind::typeMismatch,
        "processes.limit");
    bad("Boolean as a number", R"({"processes":{"sortByMemory":1,"limit":5}})", json::ErrorKind::typeMismatch,
        "processes.sortByMemory");
    bad("message without attachments", R"({"message":{"runId":"r","text":"t"}})",
        json::ErrorKind::keyNotFound, "message.attachments");
    reads("message with no attachments", R"({"message":{"runId":"r","text":"t","attachments":[]}})",
          CallCase::Message{"r", "t", {}});
    reads("empty file content", R"({"fileWrite":{"path":"p","data":""}})", CallCase::FileWrite{"p", {}});
    bad("content not Base64", R"({"fileWrite":{"path":"p","data":"YWJ"}})", json::ErrorKind::dataCorrupted,
        "fileWrite.data");
    bad("unknown agent", R"({"hooksInstall":{"_0":"cursor"}})", json::ErrorKind::dataCorrupted,
        "hooksInstall._0");
    bad("unknown choice", R"({"answer":{"runId":"r","pendingId":"p","decision":{"choice":"Allow"}}})",
        json::ErrorKind::dataCorrupted, "answer.decision.choice");
    bad("two terminal targets",
        R"({"terminalOpen":{"_0":{"shell":{},"tmux":{"session":"a"}},"cols":1,"rows":1}})",
        json::ErrorKind::typeMismatch, "terminalOpen._0", true);
    bad("terminal target missing", R"({"terminalOpen":{"cols":1,"rows":1}})", json::ErrorKind::keyNotFound,
        "terminalOpen._0");
    bad("bad value deep inside",
        R"({"reviewComments":{"id":"r","comments":[{"path":"a","text":"b"},{"path":"a","line":"4","text":"b"}]}})",
        json::ErrorKind::typeMismatch, "reviewComments.comments[1].line");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Call call = decodeCall(c.text);
            ASSERT_TRUE(c.expected.has_value()) << "read although it should fail";
            EXPECT_EQ(call, *c.expected);
        } catch (const json::DecodingError& e) {
            ASSERT_FALSE(c.expected.has_value()) << e.what();
            EXPECT_EQ(e.kind, c.error) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
            if (c.invalidCount) {
                EXPECT_EQ(e.description, json::invalidCaseCount);
            }
        }
    }
}

TEST(WireCall, AbsentValuesAreLeftOutWhenWritten)
{
    EXPECT_TRUE(sameJson(encodeCall(CallCase::TmuxNewSession{"a", std::nullopt}),
                         R"({"tmuxNewSession":{"name":"a"}})"));
    EXPECT_TRUE(sameJson(encodeCall(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}),
                         R"({"terminalOpen":{"_0":{"shell":{}},"cols":80,"rows":24}})"));
    EXPECT_TRUE(
        sameJson(encodeCall(CallCase::FileWrite{"p", {}}), R"({"fileWrite":{"path":"p","data":""}})"));
}

TEST(WireCall, ComparesKindThenEveryValue)
{
    struct Case
    {
        std::string name;
        Call a;
        Call b;
        bool equal;
    };
    std::vector<Case> cases;
    const auto add = [&](std::string name, Call a, Call b, bool equal) {
        cases.push_back({std::move(name), std::move(a), std::move(b), equal});
    };
    const std::string composed = "caf\xC3\xA9";    // é as one code point
    const std::string decomposed = "cafe\xCC\x81"; // e + combining acute
    add("same values", CallCase::Processes{true, 100}, CallCase::Processes{true, 100}, true);
    add("limit differs", CallCase::Processes{true, 100}, CallCase::Processes{true, 101}, false);
    add("kinds without values", CallCase::Machine{}, CallCase::Ports{}, false);
    add("canonically equivalent text", CallCase::TmuxKill{composed}, CallCase::TmuxKill{decomposed}, true);
    add("absent and empty path", CallCase::TmuxNewSession{"a", std::nullopt},
        CallCase::TmuxNewSession{"a", ""}, false);
    add("shell without path and with ~", CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24},
        CallCase::TerminalOpen{TerminalTargetCase::Shell{"~"}, 80, 24}, false);
    add("tmux without window and with window 0",
        CallCase::TerminalOpen{TerminalTargetCase::Tmux{"a", {}}, 80, 24},
        CallCase::TerminalOpen{TerminalTargetCase::Tmux{"a", "0"}, 80, 24}, false);
    add("bytes differ", CallCase::FileWrite{"p", {1, 2}}, CallCase::FileWrite{"p", {2, 1}}, false);
    add("comments in another order", CallCase::ReviewComments{"r", {{"a", 1, "x"}, {"b", 2, "y"}}},
        CallCase::ReviewComments{"r", {{"b", 2, "y"}, {"a", 1, "x"}}}, false);
    add("decision note differs", CallCase::Answer{"r", "p", {Decision::Choice::deny, "a", {}}},
        CallCase::Answer{"r", "p", {Decision::Choice::deny, "b", {}}}, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(WireCall, AuditTextOfEveryChangeCall)
{
    std::vector<std::pair<Call, std::string>> cases;
    const auto add = [&](Call call, std::string text) {
        cases.emplace_back(std::move(call), std::move(text));
    };
    add(CallCase::Signal{512, 15}, "signal (pid: 512, signal: 15)");
    add(CallCase::Signal{-1, 9}, "signal (pid: -1, signal: 9)");
    add(CallCase::Service{"com.example.agent", ServiceAction::restart},
        R"(service (label: "com.example.agent", action: LanternKit.ServiceAction.restart))");
    add(CallCase::Container{"3f2a", "colima", ContainerAction::remove},
        R"(container (id: "3f2a", context: "colima", action: LanternKit.ContainerAction.remove))");
    add(CallCase::Power{PowerAction::sleep}, "power sleep");
    add(CallCase::Power{PowerAction::caffeinate}, "power caffeinate");
    add(CallCase::FileWrite{"notes.txt", {'a', 'b', 'c'}}, R"(fileWrite (path: "notes.txt", data: 3 bytes))");
    add(CallCase::FileWrite{"one", {'a'}}, R"(fileWrite (path: "one", data: 1 bytes))");
    add(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24},
        "terminalOpen (LanternKit.TerminalTarget.shell(path: nil), cols: 80, rows: 24)");
    add(CallCase::TerminalOpen{TerminalTargetCase::Tmux{"w", "2"}, 120, 40},
        R"(terminalOpen (LanternKit.TerminalTarget.tmux(session: "w", window: Optional("2")), cols: 120, rows: 40))");
    add(CallCase::TerminalOpen{TerminalTargetCase::Run{"a1"}, 100, 30},
        R"(terminalOpen (LanternKit.TerminalTarget.run(id: "a1"), cols: 100, rows: 30))");
    add(CallCase::TmuxNewSession{"build", "~/src"},
        R"(tmuxNewSession (name: "build", path: Optional("~/src")))");
    add(CallCase::TmuxNewSession{"build", std::nullopt}, R"(tmuxNewSession (name: "build", path: nil))");
    add(CallCase::TmuxKill{"build"}, R"(tmuxKill (name: "build"))");
    add(CallCase::TmuxSendKeys{"build:1", "make\n", true},
        R"(tmuxSendKeys (target: "build:1", keys: "make\n", enter: true))");
    add(CallCase::Answer{"a1", "p1", Decision{Decision::Choice::allow, std::nullopt, std::nullopt}},
        R"(answer (runId: "a1", pendingId: "p1", decision: LanternKit.Decision(choice: )"
        R"(LanternKit.Decision.Choice.allow, note: nil, answer: nil)))");
    add(CallCase::Answer{"a1", "p1", Decision{Decision::Choice::answer, std::nullopt, "yes"}},
        R"(answer (runId: "a1", pendingId: "p1", decision: LanternKit.Decision(choice: )"
        R"(LanternKit.Decision.Choice.answer, note: nil, answer: Optional("yes"))))");
    add(CallCase::Message{"a1", "Say \"hi\" \\ bye", {Attachment{"log.txt", {'h', 'i'}}}},
        R"(message (runId: "a1", text: "Say \"hi\" \\ bye", attachments: [LanternKit.Attachment(name: "log.txt", )"
        R"(data: 2 bytes)]))");
    add(CallCase::Interrupt{"a1"}, R"(interrupt (runId: "a1"))");
    add(CallCase::NewRun{NewRunRequest{
            "~/src/app", AgentKind::codex, std::nullopt, "Fix it", true, "fix", {}}},
        R"(newRun NewRunRequest(repo: "~/src/app", agent: LanternKit.AgentKind.codex, model: nil, prompt: "Fix it", )"
        R"(worktree: true, branch: Optional("fix"), attachments: []))");
    add(CallCase::RunCommit{"a1", "Fix", true}, R"(runCommit (id: "a1", message: "Fix", push: true))");
    add(CallCase::RunOpenPR{"a1", "T", "B"}, R"(runOpenPR (id: "a1", title: "T", body: "B"))");
    add(CallCase::RunDiscard{"a1"}, R"(runDiscard (id: "a1"))");
    add(CallCase::RunCheck{"a1", "npm test"}, R"(runCheck (id: "a1", command: "npm test"))");
    add(CallCase::ReviewComments{"a1", {{"a.ts", 42, "Rename"}, {"b", std::nullopt, "x"}}},
        R"(reviewComments (id: "a1", comments: [LanternKit.ReviewComment(path: "a.ts", line: Optional(42), )"
        R"(text: "Rename"), LanternKit.ReviewComment(path: "b", line: nil, text: "x")]))");
    add(CallCase::HooksInstall{AgentKind::claude}, "hooksInstall claude");
    add(CallCase::ForwardOpen{5173}, "forwardOpen (port: 5173)");
    add(CallCase::DeviceRevoke{"ba7816bf8f01cfea4141"}, R"(deviceRevoke (id: "ba7816bf8f01cfea4141"))");
    // Kinds without values are their name alone; byte strings are never shown.
    add(CallCase::Devices{}, "devices");
    add(CallCase::RegisterPush{{1, 2, 3, 4}, "sandbox", false},
        R"(registerPush (token: 4 bytes, environment: "sandbox", liveActivity: false))");
    for (const auto& [call, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(auditText(call), text);
    }
}

TEST(WireCall, ValueTextEscapesEveryLineBreakAndControlCharacter)
{
    struct Case
    {
        const char* name;
        std::string keys;
        std::string quoted;
    };
    const Case cases[] = {
        {"line feed", "a\nb", R"("a\nb")"},
        {"carriage return and tab", "a\r\tb", R"("a\r\tb")"},
        {"quotation mark and backslash", "say \"x\" \\", R"("say \"x\" \\")"},
        {"apostrophe stays", "it's", R"("it's")"},
        {"escape", "\x1B[A", R"("\u{1B}[A")"},
        {"NUL", std::string("a\0b", 3), R"("a\u{0}b")"},
        {"DEL", "\x7F", R"("\u{7F}")"},
        {"C1 next line",
         "a\xC2\x85"
         "b",
         R"("a\u{85}b")"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         R"("a\u{2028}b")"},
        {"paragraph separator",
         "a\xE2\x80\xA9"
         "b",
         R"("a\u{2029}b")"},
        {"other text untouched", "\xC3\xA9\xE2\x80\xA6\xC2\xA0", "\"\xC3\xA9\xE2\x80\xA6\xC2\xA0\""},
        {"invalid UTF-8 replaced", "a\xFF", "\"a\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(callValueText(CallCase::TmuxKill{c.keys}), "(name: " + c.quoted + ")");
    }
}

TEST(WireCall, AuditTextCutsTheValueTextAt160Characters)
{
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one character
    std::string prompt;
    for (int i = 0; i < 200; ++i) {
        prompt += family;
    }
    const Call call =
        CallCase::NewRun{NewRunRequest{"r", AgentKind::claude, std::nullopt, prompt, false, {}, {}}};
    const std::string head =
        R"(NewRunRequest(repo: "r", agent: LanternKit.AgentKind.claude, model: nil, prompt: ")";
    std::string expected = "newRun " + head;
    for (std::size_t i = head.size(); i < auditValueTextLimit; ++i) {
        expected += family;
    }
    const std::string text = auditText(call);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(characterCount(text), std::string("newRun ").size() + 160);

    // A value text of exactly 160 characters is kept whole.
    const std::string keys(160 - std::string(R"((name: ""))").size(), 'k');
    EXPECT_EQ(auditText(CallCase::TmuxKill{keys}), R"(tmuxKill (name: ")" + keys + R"("))");
    EXPECT_EQ(auditText(CallCase::TmuxKill{keys + "k"}).size(), std::string("tmuxKill ").size() + 160);
}

TEST(WireCall, AuditTextStaysShortWhenOneCharacterIsVeryLong)
{
    // One character: a letter carrying 100,000 combining acute accents (U+0301).
    std::string name = "a";
    for (int i = 0; i < 100'000; ++i) {
        name += "\xCC\x81";
    }
    const std::string prefix = "tmuxKill ";
    const std::string text = auditText(CallCase::TmuxKill{name});
    EXPECT_LE(text.size(), prefix.size() + auditValueTextMaxBytes);
    EXPECT_GT(text.size(), prefix.size() + auditValueTextMaxBytes - 2);
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(text.rfind(prefix + R"((name: "a)" + "\xCC\x81", 0), 0u);
}

TEST(WireCall, AuditTextIsRenderedOnlyAsFarAsItIsKept)
{
    // Rendered with a budget, each value text is the start of the whole rendering, ends on a
    // code point, stays near the budget whatever the value's size, and gives the same audit
    // text as the whole rendering cut afterwards.
    std::string invalid(20'000, 'x');
    invalid[995] = '\xC3'; // a character cut in the middle, near the budget
    std::string accents = "a";
    for (int i = 0; i < 20'000; ++i) {
        accents += "\xCC\x81";
    }
    std::string euros;
    for (int i = 0; i < 5'000; ++i) {
        euros += "\xE2\x82\xAC"; // three bytes each: every budget lands inside one sometimes
    }
    std::vector<ReviewComment> comments(5'000, ReviewComment{"file.txt", 12, "too long"});
    const std::vector<Attachment> attachments = {{"photo.png", Data(3, 7)}};
    struct Case
    {
        const char* name;
        Call call;
    };
    const std::vector<Case> cases = {
        {"short", CallCase::Signal{512, 15}},
        {"plain long", CallCase::TmuxKill{std::string(3 << 20, 'm')}},
        {"invalid byte near the budget", CallCase::TmuxKill{invalid}},
        {"one long character", CallCase::TmuxKill{accents}},
        {"three-byte characters", CallCase::TmuxKill{euros}},
        {"escapes only", CallCase::TmuxKill{std::string(10'000, '\n')}},
        {"long array", CallCase::ReviewComments{"run", comments}},
        {"values after a long text", CallCase::Message{"run", std::string(5'000, 't'), attachments}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = callValueText(c.call);
        for (const std::size_t budget : {std::size_t{10}, std::size_t{999}, std::size_t{1000}, std::size_t{1001}}) {
            SCOPED_TRACE(budget);
            const std::string limited = callValueText(c.call, budget);
            EXPECT_LT(limited.size(), budget + 64);
            EXPECT_GE(limited.size(), std::min(budget, whole.size()));
            EXPECT_EQ(whole.rfind(limited, 0), 0u) << "not the start of the whole text";
            EXPECT_TRUE(isValidUtf8(limited));
        }
        const std::string expected = std::string(callName(c.call)) + " " +
                                     std::string(prefixBytes(prefixCharacters(whole, auditValueTextLimit),
                                                             auditValueTextMaxBytes));
        EXPECT_EQ(auditText(c.call), expected);
    }
}

TEST(WireCall, AHugeMessageGivesABoundedAuditText)
{
    // 48 MiB of one character carrying combining marks: 160 characters would be the whole text.
    std::string marks = "\xCC\x81";
    while (marks.size() < (24u << 20)) {
        marks += marks;
    }
    std::string text = "e" + marks + marks; // odd length: the byte cut may fall inside a mark
    const Call call = CallCase::Message{"run-1", std::move(text), {}};
    const std::string audit = auditText(call);
    EXPECT_LE(audit.size(), std::string("message ").size() + auditValueTextMaxBytes);
    EXPECT_GT(audit.size(), std::string("message ").size() + auditValueTextMaxBytes - 4);
    EXPECT_TRUE(isValidUtf8(audit)) << "cut inside a code point";
    EXPECT_EQ(audit.rfind(R"(message (runId: "run-1", text: "e)", 0), 0u);
}
} // namespace
} // namespace lw
