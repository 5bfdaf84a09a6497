// The message envelope: the worked examples, subscriptions and the reader's edge
// cases around the call number and the one-member rule.
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "tests/support/json_match.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using test::sameJson;

TEST(WireMessage, WorkedExamples)
{
    std::vector<std::pair<Message, std::string>> rows;
    const auto add = [&](Message m, std::string json) { rows.emplace_back(std::move(m), std::move(json)); };
    add(MessageCase::Call{7, CallCase::Machine{}}, R"({"call":{"id":7,"_1":{"machine":{}}}})");
    add(MessageCase::Call{7, CallCase::Devices{}}, R"({"call":{"id":7,"_1":{"devices":{}}}})");
    add(MessageCase::Call{4294967295u, CallCase::Processes{true, 100}},
        R"({"call":{"id":4294967295,"_1":{"processes":{"sortByMemory":true,"limit":100}}}})");
    add(MessageCase::Reply{7, ReplyCase::Ok{}}, R"({"reply":{"id":7,"_1":{"ok":{}}}})");
    add(MessageCase::Event{EventCase::Notice{"hi"}}, R"({"event":{"_0":{"notice":{"_0":"hi"}}}})");
    add(MessageCase::Subscribe{{Topic::machine, Topic::runs}}, R"({"subscribe":{"_0":["machine","runs"]}})");
    add(MessageCase::Subscribe{}, R"({"subscribe":{"_0":[]}})");
    for (const auto& [message, json] : rows) {
        SCOPED_TRACE(json);
        EXPECT_TRUE(sameJson(encodeMessage(message), json));
        EXPECT_EQ(decodeMessage(json), message);
    }
}

TEST(WireMessage, ReaderEdgeCases)
{
    struct Case
    {
        std::string name;
        std::string text;
        std::optional<Message> expected; // nullopt: must fail
        json::ErrorKind error = json::ErrorKind::typeMismatch;
        std::string path = {};
        bool invalidCount = false;
    };
    std::vector<Case> cases;
    const auto reads = [&](std::string name, std::string text, Message expected) {
        cases.push_back({std::move(name), std::move(text), std::move(expected)});
    };
    const auto bad = [&](std::string name, std::string text, json::ErrorKind error, std::string path,
                         bool invalidCount = false) {
        cases.push_back(
            {std::move(name), std::move(text), std::nullopt, error, std::move(path), invalidCount});
    };
    reads("white space and another member order",
          " {\n \"call\" : { \"_1\" : {\"machine\":{}} , \"id\" : 7 } } ",
          MessageCase::Call{7, CallCase::Machine{}});
    reads("call beside an unknown member", R"({"call":{"id":1,"_1":{"ports":{}},"x":2},"extra":true})",
          MessageCase::Call{1, CallCase::Ports{}});
    reads("an empty subscription asks for none", R"({"subscribe":{"_0":[]}})", MessageCase::Subscribe{});
    bad("call and reply", R"({"call":{"id":1,"_1":{"machine":{}}},"reply":{"id":1,"_1":{"ok":{}}}})",
        json::ErrorKind::typeMismatch, "", true);
    bad("no kind", R"({"ping":{}})", json::ErrorKind::typeMismatch, "", true);
    bad("call number above UInt32", R"({"call":{"id":4294967296,"_1":{"machine":{}}}})",
        json::ErrorKind::dataCorrupted, "call.id");
    bad("negative call number", R"({"reply":{"id":-1,"_1":{"ok":{}}}})", json::ErrorKind::dataCorrupted,
        "reply.id");
    bad("call without number", R"({"call":{"_1":{"machine":{}}}})", json::ErrorKind::keyNotFound, "call.id");
    bad("call without call", R"({"call":{"id":1}})", json::ErrorKind::keyNotFound, "call._1");
    bad("call of an unknown kind", R"({"call":{"id":1,"_1":{"reboot":{}}}})", json::ErrorKind::typeMismatch,
        "call._1", true);
    bad("reply without reply", R"({"reply":{"id":1}})", json::ErrorKind::keyNotFound, "reply._1");
    bad("event without event", R"({"event":{}})", json::ErrorKind::keyNotFound, "event._0");
    bad("topic in another letter case", R"({"subscribe":{"_0":["Machine"]}})", json::ErrorKind::dataCorrupted,
        "subscribe._0[0]");
    bad("topics not an array", R"({"subscribe":{"_0":"runs"}})", json::ErrorKind::typeMismatch,
        "subscribe._0");
    bad("a second value after the message", R"({"subscribe":{"_0":[]}} {})", json::ErrorKind::dataCorrupted,
        "");
    bad("empty text", "", json::ErrorKind::dataCorrupted, "");
    bad("a JSON array", "[]", json::ErrorKind::typeMismatch, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Message message = decodeMessage(c.text);
            ASSERT_TRUE(c.expected.has_value()) << "read although it should fail";
            EXPECT_EQ(message, *c.expected);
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

TEST(WireMessage, ComparesKindThenValues)
{
    EXPECT_NE(Message(MessageCase::Call{1, CallCase::Machine{}}),
              Message(MessageCase::Call{2, CallCase::Machine{}}));
    EXPECT_NE(Message(MessageCase::Call{1, CallCase::Machine{}}),
              Message(MessageCase::Call{1, CallCase::Ports{}}));
    EXPECT_NE(Message(MessageCase::Subscribe{{Topic::machine, Topic::runs}}),
              Message(MessageCase::Subscribe{{Topic::runs, Topic::machine}}));
    EXPECT_EQ(Message(MessageCase::Reply{1, ReplyCase::Error{"caf\xC3\xA9"}}),
              Message(MessageCase::Reply{1, ReplyCase::Error{"cafe\xCC\x81"}}));
}

} // namespace
} // namespace lw
