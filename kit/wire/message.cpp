// The one place the JSON coder is instantiated for messages: the call, reply and
// event variants are large, so every other file calls these functions.
#include "kit/wire/message.h"

#include "kit/wire/json_coding.h"

namespace lw {

bool operator==(const Message& a, const Message& b)
{
    return valueEqual(a, b);
}

std::string encodeMessage(const Message& message)
{
    return json::encode(message);
}

Message decodeMessage(std::string_view text)
{
    return json::decode<Message>(text);
}

std::string encodeCall(const Call& call)
{
    return json::encode(call);
}

Call decodeCall(std::string_view text)
{
    return json::decode<Call>(text);
}

std::string encodeReply(const Reply& reply)
{
    return json::encode(reply);
}

Reply decodeReply(std::string_view text)
{
    return json::decode<Reply>(text);
}

std::string encodeEvent(const Event& event)
{
    return json::encode(event);
}

Event decodeEvent(std::string_view text)
{
    return json::decode<Event>(text);
}

} // namespace lw
