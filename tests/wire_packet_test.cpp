// The byte form of a packet: the tag byte, the big-endian channel, the liveness
// signals, and which failures are the packet's own (badMessage) and which are the
// JSON reader's.
#include "kit/wire/handshake_failure.h"
#include "kit/wire/json_coding.h"
#include "kit/wire/packet.h"
#include "tests/support/json_match.h"
#include "tests/support/wire_print.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>

namespace lw {
namespace {

Data bytes(std::initializer_list<int> values)
{
    Data out;
    for (const int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Data messageFrame(std::string_view json)
{
    Data out(json.size() + 1, 0x00); // the message kind, then the JSON
    std::copy(json.begin(), json.end(), out.begin() + 1);
    return out;
}

enum class Outcome
{
    packet,
    badMessage,
    jsonError
};

TEST(WirePacket, DecodesTheByteForm)
{
    struct Case
    {
        std::string name;
        Data frame;
        Outcome outcome;
        std::optional<Packet> expected = {};
    };
    std::vector<Case> cases;
    const auto reads = [&](std::string name, Data frame, Packet expected) {
        cases.push_back({std::move(name), std::move(frame), Outcome::packet, std::move(expected)});
    };
    const auto fails = [&](std::string name, Data frame, Outcome outcome) {
        cases.push_back({std::move(name), std::move(frame), outcome});
    };
    reads("ping", bytes({0x02}), Packet{Packet::Ping{}});
    reads("ping with trailing bytes", bytes({0x02, 0xFF, 0x00}), Packet{Packet::Ping{}});
    reads("pong", bytes({0x03}), Packet{Packet::Pong{}});
    reads("pong with trailing bytes", bytes({0x03, 0x01}), Packet{Packet::Pong{}});
    reads("stream on channel 7 without bytes", bytes({0x01, 0x00, 0x00, 0x00, 0x07}),
          Packet{Packet::Stream{7, {}}});
    reads("stream is big-endian", bytes({0x01, 0x00, 0x0F, 0x42, 0x41, 0x61, 0x62}),
          Packet(Packet::Stream{1000001, {0x61, 0x62}}));
    reads("largest channel", bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),
          Packet{Packet::Stream{0xFFFFFFFFu, {0x00}}});
    reads("message", messageFrame(R"({"call":{"id":7,"_1":{"machine":{}}}})"),
          Packet(MessageCase::Call{7, CallCase::Machine{}}));
    fails("empty frame", {}, Outcome::badMessage);
    fails("stream with three channel bytes", bytes({0x01, 0x00, 0x00, 0x07}), Outcome::badMessage);
    fails("stream tag alone", bytes({0x01}), Outcome::badMessage);
    fails("tag 04", bytes({0x04}), Outcome::badMessage);
    fails(
        "tag FF with a message after it",
        [] {
            Data d = messageFrame(R"({"subscribe":{"_0":[]}})");
            d[0] = 0xFF;
            return d;
        }(),
        Outcome::badMessage);
    fails("message tag alone", bytes({0x00}), Outcome::jsonError);
    fails("message that is not JSON", messageFrame("{"), Outcome::jsonError);
    fails("call number above UInt32", messageFrame(R"({"call":{"id":4294967296,"_1":{"machine":{}}}})"),
          Outcome::jsonError);
    fails("unknown call kind", messageFrame(R"({"call":{"id":1,"_1":{"reboot":{}}}})"), Outcome::jsonError);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const Packet packet = Packet::decode(c.frame);
            ASSERT_EQ(c.outcome, Outcome::packet) << "read although it should fail";
            EXPECT_EQ(packet, *c.expected);
        } catch (const HandshakeError& e) {
            EXPECT_EQ(c.outcome, Outcome::badMessage) << e.what();
            EXPECT_TRUE(e.failure == HandshakeFailure::badMessage()) << e.what();
        } catch (const json::DecodingError& e) {
            EXPECT_EQ(c.outcome, Outcome::jsonError) << e.what();
        }
    }
}

TEST(WirePacket, EncodesTheByteForm)
{
    EXPECT_EQ((Packet(Packet::Stream{1000001, {0x61, 0x62}}).encode()),
              bytes({0x01, 0x00, 0x0F, 0x42, 0x41, 0x61, 0x62}));
    EXPECT_EQ((Packet(Packet::Stream{7, {}}).encode()), bytes({0x01, 0x00, 0x00, 0x00, 0x07}));
    EXPECT_EQ((Packet(Packet::Stream{0xFFFFFFFFu, {}}).encode()), bytes({0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(Packet(Packet::Ping{}).encode(), bytes({0x02}));
    EXPECT_EQ(Packet(Packet::Pong{}).encode(), bytes({0x03}));

    const Data frame = Packet{MessageCase::Reply{7, ReplyCase::Ok{}}}.encode();
    ASSERT_FALSE(frame.empty());
    EXPECT_EQ(frame[0], 0x00);
    EXPECT_TRUE(
        test::sameJson(std::string(frame.begin() + 1, frame.end()), R"({"reply":{"id":7,"_1":{"ok":{}}}})"));
}

TEST(WirePacket, EveryKindReadsBackEqual)
{
    std::vector<Packet> packets;
    packets.push_back(Packet{MessageCase::Call{1, CallCase::TmuxSendKeys{"w", "ls\n", true}}});
    packets.push_back(Packet{MessageCase::Reply{1, ReplyCase::Data{{0, 255, 10}}}});
    packets.push_back(Packet{MessageCase::Event{EventCase::ChannelClosed{3, -1}}});
    packets.push_back(Packet{MessageCase::Subscribe{{Topic::runs}}});
    packets.push_back(Packet{Packet::Stream{42, {0x00, 0x1B, 0xFF}}});
    packets.push_back(Packet{Packet::Stream{0, {}}});
    packets.push_back(Packet{Packet::Ping{}});
    packets.push_back(Packet{Packet::Pong{}});
    for (const auto& packet : packets) {
        SCOPED_TRACE(::testing::PrintToString(packet));
        EXPECT_EQ(Packet::decode(packet.encode()), packet);
    }
    EXPECT_NE(Packet(Packet::Stream{1, {1}}), Packet(Packet::Stream{2, {1}}));
    EXPECT_NE(Packet(Packet::Ping{}), Packet(Packet::Pong{}));
}

TEST(WirePacket, AMessageThatCannotBeWrittenIsNotEncoded)
{
    Reply reply = ReplyCase::Processes{{ProcessRow{1, "a", "b", std::nan(""), 0, {}, ""}}};
    EXPECT_THROW((Packet{MessageCase::Reply{1, reply}}.encode()), json::EncodingError);
}

} // namespace
} // namespace lw
