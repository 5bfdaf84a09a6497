// Events: the JSON form of all 7 kinds against hand-written texts, the reader's
// edge cases and equality.
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "tests/support/json_match.h"
#include "tests/support/wire_golden.h"
#include "tests/support/wire_print.h"

#include <cmath>
#include <gtest/gtest.h>
#include <set>

namespace lw {
namespace {

using test::sameJson;
namespace golden = test::golden;

TEST(WireEvent, EveryKindWritesAndReadsItsJsonForm)
{
    std::vector<std::pair<Event, std::string>> rows;
    const auto add = [&](Event event, std::string json) {
        rows.emplace_back(std::move(event), std::move(json));
    };
    add(EventCase::Machine{golden::snapshot()}, R"({"machine":{"_0":)" + golden::snapshotJson + "}}");
    add(EventCase::Runs{{golden::run()}}, R"({"runs":{"_0":[)" + golden::runJson + "]}}");
    add(EventCase::Run{golden::run()}, R"({"run":{"_0":)" + golden::runJson + "}}");
    add(EventCase::Steps{"a1b2c3", {golden::step(), golden::step()}},
        R"({"steps":{"runId":"a1b2c3","_1":[)" + golden::stepJson + "," + golden::stepJson + "]}}");
    add(EventCase::NeedsYou{golden::waitingRun()}, R"({"needsYou":{"_0":)" + golden::waitingRunJson + "}}");
    add(EventCase::ChannelClosed{3, 0}, R"({"channelClosed":{"_0":3,"exitCode":0}})");
    add(EventCase::ChannelClosed{1000001, std::nullopt}, R"({"channelClosed":{"_0":1000001}})");
    add(EventCase::Notice{"Lanternwick was updated."}, R"({"notice":{"_0":"Lanternwick was updated."}})");

    std::set<std::size_t> kinds;
    for (const auto& [event, json] : rows) {
        SCOPED_TRACE(json);
        kinds.insert(event.index());
        EXPECT_TRUE(sameJson(encodeEvent(event), json));
        EXPECT_EQ(decodeEvent(json), event);
        EXPECT_EQ(decodeEvent(encodeEvent(event)), event);

        const std::string message = R"({"event":{"_0":)" + json + "}}";
        EXPECT_TRUE(sameJson(encodeMessage(MessageCase::Event{event}), message));
        EXPECT_EQ(decodeMessage(message), Message(MessageCase::Event{event}));
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Event>);
    EXPECT_EQ(std::variant_size_v<Event>, 7u);
}

TEST(WireEvent, ReaderEdgeCases)
{
    struct Case
    {
        std::string name;
        std::string text;
        std::optional<Event> expected; // nullopt: must fail
        json::ErrorKind error = json::ErrorKind::typeMismatch;
        std::string path = {};
        bool invalidCount = false;
    };
    std::vector<Case> cases;
    const auto reads = [&](std::string name, std::string text, Event expected) {
        cases.push_back({std::move(name), std::move(text), std::move(expected)});
    };
    const auto bad = [&](std::string name, std::string text, json::ErrorKind error, std::string path,
                         bool invalidCount = false) {
        cases.push_back(
            {std::move(name), std::move(text), std::nullopt, error, std::move(path), invalidCount});
    };
    reads("exit code null", R"({"channelClosed":{"_0":5,"exitCode":null}})", EventCase::ChannelClosed{5, {}});
    reads("exit code -1", R"({"channelClosed":{"_0":5,"exitCode":-1}})", EventCase::ChannelClosed{5, -1});
    bad("exit code above Int32", R"({"channelClosed":{"_0":5,"exitCode":2147483648}})",
        json::ErrorKind::dataCorrupted, "channelClosed.exitCode");
    bad("channel above UInt32", R"({"channelClosed":{"_0":4294967296}})", json::ErrorKind::dataCorrupted,
        "channelClosed._0");
    bad("channelClosed without channel", R"({"channelClosed":{"exitCode":0}})", json::ErrorKind::keyNotFound,
        "channelClosed._0");
    bad("steps without runId", R"({"steps":{"_1":[]}})", json::ErrorKind::keyNotFound, "steps.runId");
    bad("steps without steps", R"({"steps":{"runId":"r"}})", json::ErrorKind::keyNotFound, "steps._1");
    reads("steps empty", R"({"steps":{"runId":"r","_1":[]}})", EventCase::Steps{"r", {}});
    bad("runs and run", R"({"runs":{"_0":[]},"run":{"_0":{}}})", json::ErrorKind::typeMismatch, "", true);
    reads("notice beside another member", R"({"notice":{"_0":"hi"},"x":{}})", EventCase::Notice{"hi"});
    bad("notice not an object", R"({"notice":"hi"})", json::ErrorKind::typeMismatch, "notice");
    reads("empty notice", R"({"notice":{"_0":""}})", EventCase::Notice{""});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Event event = decodeEvent(c.text);
            ASSERT_TRUE(c.expected.has_value()) << "read although it should fail";
            EXPECT_EQ(event, *c.expected);
        } catch (const json::DecodingError& e) {
            ASSERT_FALSE(c.expected.has_value()) << e.what();
            EXPECT_EQ(e.kind, c.error) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
            if (c.invalidCount) {
                EXPECT_EQ(e.description, json::invalidCaseCount);
            }
        }
    }
    EXPECT_TRUE(sameJson(encodeEvent(decodeEvent(R"({"channelClosed":{"_0":5,"exitCode":null}})")),
                         R"({"channelClosed":{"_0":5}})"));
}

TEST(WireEvent, ComparesKindThenValue)
{
    const Event closedNoStatus = EventCase::ChannelClosed{5, {}};
    const Event closedZero = EventCase::ChannelClosed{5, 0};
    EXPECT_NE(closedNoStatus, closedZero);
    EXPECT_EQ(closedZero, Event(EventCase::ChannelClosed{5, 0}));
    const Event run = EventCase::Run{golden::run()};
    const Event needsYou = EventCase::NeedsYou{golden::run()};
    EXPECT_NE(run, needsYou);
    const Event composed = EventCase::Steps{"caf\xC3\xA9", {}};
    const Event decomposed = EventCase::Steps{"cafe\xCC\x81", {}};
    EXPECT_EQ(composed, decomposed);
    Step other = golden::step();
    other.ok = std::nullopt;
    const Event failedStep = EventCase::Steps{"r", {golden::step()}};
    const Event openStep = EventCase::Steps{"r", {other}};
    EXPECT_NE(failedStep, openStep) << "an absent outcome differs from false";
}

TEST(WireEvent, NonFiniteNumberFailsTheWholeMessage)
{
    MachineSnapshot snapshot = golden::snapshot();
    snapshot.cpu = std::nan("");
    try {
        encodeMessage(MessageCase::Event{EventCase::Machine{snapshot}});
        ADD_FAILURE() << "encoded a NaN";
    } catch (const json::EncodingError& e) {
        EXPECT_EQ(e.path, "event._0.machine._0.cpu");
    }
}

} // namespace
} // namespace lw
