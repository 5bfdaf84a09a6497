#pragma once
// The envelope of every call, reply, event and subscription, and its JSON text.
//
//   Message m = MessageCase::Reply{id, ReplyCase::Ok{}};
//   std::string text = encodeMessage(m);   // json::EncodingError on a NaN inside
//   Message back = decodeMessage(text);    // json::DecodingError on anything unreadable
//
// The JSON of the 44-kind call variant is compiled once, in message.cpp: call the
// functions below rather than json::encode/json::decode on these types.
//
// Plain values: any thread may make, copy, compare and code them.

#include "kit/model/value.h"
#include "kit/wire/call.h"
#include "kit/wire/event.h"
#include "kit/wire/reply.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

// What a phone wants events for. `machine`: Event machine; `runs`: Event runs and
// needsYou.
enum class Topic
{
    machine,
    runs
};
BOOST_DESCRIBE_ENUM(Topic, machine, runs)

struct MessageCase
{
    // A request from the phone; `id` is the caller's call number and comes back
    // in the reply.
    struct Call
    {
        static constexpr std::string_view wire = "call";
        std::uint32_t id = 0;
        lw::Call _1;
    };
    // The host's answer to the call with that number.
    struct Reply
    {
        static constexpr std::string_view wire = "reply";
        std::uint32_t id = 0;
        lw::Reply _1;
    };
    struct Event
    {
        static constexpr std::string_view wire = "event";
        lw::Event _0;
    };
    // The complete set of topics the phone wants; it replaces any earlier set,
    // and an empty list asks for none.
    struct Subscribe
    {
        static constexpr std::string_view wire = "subscribe";
        std::vector<Topic> _0;
    };
};
LW_RECORD(MessageCase::Call, (id, _1))
LW_RECORD(MessageCase::Reply, (id, _1))
LW_RECORD(MessageCase::Event, (_0))
LW_RECORD(MessageCase::Subscribe, (_0))

using Message =
    std::variant<MessageCase::Call, MessageCase::Reply, MessageCase::Event, MessageCase::Subscribe>;

// The most a reply's packet adds around the JSON text of its one long value (a file's bytes, a
// picture, a log): the packet's tag, the largest call number and the names of the message and
// reply kinds take under a hundred bytes; the rest is spare.
inline constexpr std::size_t replyEnvelopeBytes = 1024;

// Equal when the same kind and equal values. Compiled once, in message.cpp.
bool operator==(const Message& a, const Message& b);

// The JSON text of a message. Throws json::EncodingError (naming the key path)
// when a carried value holds a NaN or an infinity; nothing is produced then.
std::string encodeMessage(const Message& message);
// The same, stopping with json::TooLargeError as soon as the text passes `limit` bytes.
std::string encodeMessage(const Message& message, std::size_t limit);

// Reads one message. Throws json::DecodingError, with its kind and key path, for
// text that is not exactly one JSON value or does not read as a Message (an
// unknown kind of call, reply or event included).
Message decodeMessage(std::string_view text);

// The same for one call, reply or event on its own (the `_1` or `_0` of a message).
std::string encodeCall(const Call& call);
Call decodeCall(std::string_view text);
std::string encodeReply(const Reply& reply);
Reply decodeReply(std::string_view text);
std::string encodeEvent(const Event& event);
Event decodeEvent(std::string_view text);

} // namespace lw
