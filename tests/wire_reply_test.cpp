// Replies: the JSON form of all 23 kinds against hand-written texts, the reader's
// edge cases, equality and the error sentence.
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "tests/support/json_match.h"
#include "tests/support/wire_golden.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>
#include <set>

namespace lw {
namespace {

using test::sameJson;
namespace golden = test::golden;

struct ReplyRow
{
    Reply reply;
    std::string json;
};

// One row per kind, in wire order, added one statement at a time (a single
// brace-initialised table of variants costs the compiler gigabytes).
std::vector<ReplyRow> everyReply()
{
    std::vector<ReplyRow> rows;
    const auto add = [&](Reply reply, std::string json) {
        rows.push_back({std::move(reply), std::move(json)});
    };
    add(ReplyCase::Ok{}, R"({"ok":{}})");
    add(ReplyCase::Error{"Run not found"}, R"({"error":{"_0":"Run not found"}})");
    add(ReplyCase::Hello{HostInfo{
            "ba7816bf8f01cfea4141", "studio", "Mac14,13", "0.1.0", false, {"tmux", "docker"}, {}}},
        R"({"hello":{"_0":{"hostId":"ba7816bf8f01cfea4141","name":"studio","model":"Mac14,13","version":"0.1.0",)"
        R"("readOnly":false,"capabilities":["tmux","docker"]}}})");
    add(ReplyCase::Machine{golden::snapshot()}, R"({"machine":{"_0":)" + golden::snapshotJson + "}}");
    add(ReplyCase::Processes{{ProcessRow{512, "node", "ana", 12.5, 104857600, Date{1767225600.5},
                                         "/usr/bin/node"}}},
        R"({"processes":{"_0":[{"pid":512,"name":"node","user":"ana","cpu":12.5,"memory":104857600,)"
        R"("started":1767225600.5,"command":"\/usr\/bin\/node"}]}})");
    add(ReplyCase::Services{{ServiceRow{"com.example.agent", 88, {}, {}, "gui/1000"}}},
        R"({"services":{"_0":[{"label":"com.example.agent","pid":88,"domain":"gui\/1000"}]}})");
    add(ReplyCase::Containers{{ContainerRow{"3f2a",
                                            "web",
                                            "nginx:1.27",
                                            "running",
                                            "Up 2 hours",
                                            {"8080\xE2\x86\x92"
                                             "80"},
                                            "shop",
                                            "default"}}},
        R"({"containers":{"_0":[{"id":"3f2a","name":"web","image":"nginx:1.27","state":"running",)"
        R"("status":"Up 2 hours","ports":["8080→80"],"project":"shop","context":"default"}]}})");
    add(ReplyCase::Text{"line 1\nline 2"}, R"({"text":{"_0":"line 1\nline 2"}})");
    add(ReplyCase::Ports{{PortRow{5173, 512, "node", "*"}}},
        R"({"ports":{"_0":[{"port":5173,"pid":512,"process":"node","address":"*"}]}})");
    add(ReplyCase::Files{{FileEntry{"/home/ana/a.txt", "a.txt", false, 12, Date{1767225600}}}},
        R"({"files":{"_0":[{"path":"\/home\/ana\/a.txt","name":"a.txt","isDirectory":false,"size":12,)"
        R"("modified":1767225600}]}})");
    add(ReplyCase::Data{{0, 1, 2}}, R"({"data":{"_0":"AAEC"}})");
    add(ReplyCase::Updates{UpdatesInfo{{}, {"git 2.45 -> 2.46", "node"}}},
        R"({"updates":{"_0":{"macOS":[],"brew":["git 2.45 -> 2.46","node"]}}})");
    add(ReplyCase::Image{{0xFF, 0xD8, 0xFF}}, R"({"image":{"_0":"\/9j\/"}})");
    add(ReplyCase::Tmux{{TmuxSession{"work",
                                     {TmuxWindow{"@1", 0, "zsh", true, "zsh", "/home/ana"}},
                                     1,
                                     Date{1767225600},
                                     Date{1767225700}}}},
        R"({"tmux":{"_0":[{"name":"work","windows":[{"id":"@1","index":0,"name":"zsh","active":true,)"
        R"("command":"zsh","path":"\/home\/ana"}],"attached":1,"created":1767225600,"activity":1767225700}]}})");
    add(ReplyCase::Channel{3}, R"({"channel":{"_0":3}})");
    add(ReplyCase::Runs{{golden::run(), golden::waitingRun()}},
        R"({"runs":{"_0":[)" + golden::runJson + "," + golden::waitingRunJson + "]}}");
    add(ReplyCase::Steps{{golden::step()}}, R"({"steps":{"_0":[)" + golden::stepJson + "]}}");
    add(ReplyCase::Repos{{Repo{"app", "/home/ana/app", "main", 2, "git@example.com:ana/app.git",
                               Date{1767225000}}}},
        R"({"repos":{"_0":[{"name":"app","path":"\/home\/ana\/app","branch":"main","dirty":2,)"
        R"("remote":"git@example.com:ana\/app.git","lastCommit":1767225000}]}})");
    add(ReplyCase::Run{golden::run()}, R"({"run":{"_0":)" + golden::runJson + "}}");
    add(ReplyCase::Diff{{FileDiff{"src/a.ts", 3, 1, "M", "@@ -1 +1 @@\n-a\n+b\n"}}},
        R"({"diff":{"_0":[{"path":"src\/a.ts","added":3,"removed":1,"status":"M","patch":"@@ -1 +1 @@\n-a\n+b\n"}]}})");
    add(ReplyCase::Url{"https://example.com/ana/app/pull/1"},
        R"({"url":{"_0":"https:\/\/example.com\/ana\/app\/pull\/1"}})");
    add(ReplyCase::Devices{{PairedDevice{Data(32, 0), "Ana's iPhone", "iOS", Date{1767225600}, {}, true}}},
        R"({"devices":{"_0":[{"key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","name":"Ana's iPhone",)"
        R"("platform":"iOS","paired":1767225600,"readOnly":true}]}})");
    add(
        ReplyCase::Hooks{
            {{"claude", true}, {"claudeInstalled", true}, {"codex", false}, {"codexInstalled", false}}},
        R"({"hooks":{"_0":{"claude":true,"claudeInstalled":true,"codex":false,"codexInstalled":false}}})");
    return rows;
}

TEST(WireReply, EveryKindWritesAndReadsItsJsonForm)
{
    std::set<std::size_t> kinds;
    std::uint32_t id = 7;
    for (const auto& row : everyReply()) {
        SCOPED_TRACE(row.json);
        kinds.insert(row.reply.index());
        EXPECT_TRUE(sameJson(encodeReply(row.reply), row.json));
        EXPECT_EQ(decodeReply(row.json), row.reply);
        EXPECT_EQ(decodeReply(encodeReply(row.reply)), row.reply);

        const std::string message = R"({"reply":{"id":)" + std::to_string(id) + R"(,"_1":)" + row.json + "}}";
        EXPECT_TRUE(sameJson(encodeMessage(MessageCase::Reply{id, row.reply}), message));
        EXPECT_EQ(decodeMessage(message), Message(MessageCase::Reply{id, row.reply}));
        ++id;
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Reply>);
    EXPECT_EQ(std::variant_size_v<Reply>, 23u);
}

TEST(WireReply, ReaderEdgeCases)
{
    struct Case
    {
        std::string name;
        std::string text;
        std::optional<Reply> expected; // nullopt: must fail
        json::ErrorKind error = json::ErrorKind::typeMismatch;
        std::string path = {};
        bool invalidCount = false;
    };
    std::vector<Case> cases;
    const auto reads = [&](std::string name, std::string text, Reply expected) {
        cases.push_back({std::move(name), std::move(text), std::move(expected)});
    };
    const auto bad = [&](std::string name, std::string text, json::ErrorKind error, std::string path,
                         bool invalidCount = false) {
        cases.push_back(
            {std::move(name), std::move(text), std::nullopt, error, std::move(path), invalidCount});
    };
    reads("ok with other members inside", R"({"ok":{"x":1}})", ReplyCase::Ok{});
    bad("ok null", R"({"ok":null})", json::ErrorKind::typeMismatch, "ok");
    bad("ok true", R"({"ok":true})", json::ErrorKind::typeMismatch, "ok");
    bad("ok array", R"({"ok":[]})", json::ErrorKind::typeMismatch, "ok");
    bad("ok and error", R"({"ok":{},"error":{"_0":"a"}})", json::ErrorKind::typeMismatch, "", true);
    bad("unknown kind", R"({"teapot":{"_0":1}})", json::ErrorKind::typeMismatch, "", true);
    reads("error beside another member", R"({"error":{"_0":"a"},"hint":"b"})", ReplyCase::Error{"a"});
    bad("error without its sentence", R"({"error":{}})", json::ErrorKind::keyNotFound, "error._0");
    bad("error sentence null", R"({"error":{"_0":null}})", json::ErrorKind::valueNotFound, "error._0");
    reads("error with an empty sentence", R"({"error":{"_0":""}})", ReplyCase::Error{""});
    reads("largest channel", R"({"channel":{"_0":4294967295}})", ReplyCase::Channel{4294967295u});
    bad("channel above UInt32", R"({"channel":{"_0":4294967296}})", json::ErrorKind::dataCorrupted,
        "channel._0");
    bad("negative channel", R"({"channel":{"_0":-1}})", json::ErrorKind::dataCorrupted, "channel._0");
    reads("hooks empty", R"({"hooks":{"_0":{}}})", ReplyCase::Hooks{});
    bad("hooks entry not a Boolean", R"({"hooks":{"_0":{"claude":1}}})", json::ErrorKind::typeMismatch,
        "hooks._0.claude");
    reads("data empty", R"({"data":{"_0":""}})", ReplyCase::Data{});
    bad("data not Base64", R"({"data":{"_0":"%%%%"}})", json::ErrorKind::dataCorrupted, "data._0");
    bad("updates without macOS", R"({"updates":{"_0":{"brew":[]}}})", json::ErrorKind::keyNotFound,
        "updates._0.macOS");
    reads("updates both empty", R"({"updates":{"_0":{"macOS":[],"brew":[]}}})", ReplyCase::Updates{});
    bad("run missing a required field", R"({"run":{"_0":{"id":"a"}}})", json::ErrorKind::keyNotFound,
        "run._0.agent");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Reply reply = decodeReply(c.text);
            ASSERT_TRUE(c.expected.has_value()) << "read although it should fail";
            EXPECT_EQ(reply, *c.expected);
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

TEST(WireReply, EmptyValuesAreStillWritten)
{
    EXPECT_TRUE(sameJson(encodeReply(ReplyCase::Data{}), R"({"data":{"_0":""}})"));
    EXPECT_TRUE(sameJson(encodeReply(ReplyCase::Updates{}), R"({"updates":{"_0":{"macOS":[],"brew":[]}}})"));
    EXPECT_TRUE(sameJson(encodeReply(ReplyCase::Hooks{}), R"({"hooks":{"_0":{}}})"));
    EXPECT_TRUE(sameJson(encodeReply(ReplyCase::Runs{}), R"({"runs":{"_0":[]}})"));
    EXPECT_TRUE(sameJson(encodeReply(ReplyCase::Error{""}), R"({"error":{"_0":""}})"));
}

TEST(WireReply, ComparesKindThenValue)
{
    const Reply ok = ReplyCase::Ok{};
    EXPECT_EQ(ok, Reply(ReplyCase::Ok{}));
    EXPECT_NE(Reply(ReplyCase::Error{"a"}), ok);
    EXPECT_NE(Reply(ReplyCase::Error{"a"}), Reply(ReplyCase::Text{"a"}));
    EXPECT_EQ(Reply(ReplyCase::Url{"caf\xC3\xA9"}), Reply(ReplyCase::Url{"cafe\xCC\x81"}));
    EXPECT_EQ(decodeReply(R"({"hooks":{"_0":{"claude":true,"codex":false}}})"),
              decodeReply(R"({"hooks":{"_0":{"codex":false,"claude":true}}})"));
    EXPECT_NE(decodeReply(R"({"hooks":{"_0":{"claude":true}}})"),
              decodeReply(R"({"hooks":{"_0":{"claude":true,"codex":false}}})"));

    const lw::Run a = golden::run();
    lw::Run b = golden::run();
    b.id = "other";
    EXPECT_NE(Reply(ReplyCase::Runs{{a, b}}), Reply(ReplyCase::Runs{{b, a}}));
    lw::Run c = golden::waitingRun();
    c.pending->options = {"Yes"};
    EXPECT_NE(Reply(ReplyCase::Run{c}), Reply(ReplyCase::Run{golden::waitingRun()}))
        << "a difference deep inside a run counts";
    EXPECT_NE(Reply(ReplyCase::Data{{1, 2}}), Reply(ReplyCase::Image{{1, 2}}));
}

TEST(WireReply, ErrorTextAndFixedSentences)
{
    EXPECT_EQ(errorText(ReplyCase::Error{"Run not found"}), "Run not found");
    EXPECT_EQ(errorText(ReplyCase::Error{""}), "");
    EXPECT_EQ(errorText(ReplyCase::Ok{}), std::nullopt);
    EXPECT_EQ(errorText(ReplyCase::Text{"Run not found"}), std::nullopt);

    EXPECT_EQ(replySentence::busy, "Busy");
    EXPECT_EQ(replySentence::notAllowed, "The Mac didn't allow this device.");
    EXPECT_EQ(replySentence::disconnected, "Disconnected");
    EXPECT_EQ(replySentence::readOnly,
              "This device is read-only. Change it on the Mac in Lanternwick \xE2\x86\x92 Devices.");
}

} // namespace
} // namespace lw
