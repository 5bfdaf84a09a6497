#include "tests/support/wire_print.h"

#include "kit/wire/json_coding.h"

#include <sstream>

namespace lw {
namespace {

template <class Encode>
void printJson(std::ostream* os, Encode encode)
{
    try {
        *os << encode();
    } catch (const std::exception& e) {
        *os << "<cannot encode: " << e.what() << ">";
    }
}

} // namespace

void PrintTo(const Call& call, std::ostream* os)
{
    printJson(os, [&] { return encodeCall(call); });
}

void PrintTo(const Reply& reply, std::ostream* os)
{
    printJson(os, [&] { return encodeReply(reply); });
}

void PrintTo(const Event& event, std::ostream* os)
{
    printJson(os, [&] { return encodeEvent(event); });
}

void PrintTo(const Message& message, std::ostream* os)
{
    printJson(os, [&] { return encodeMessage(message); });
}

void PrintTo(const Packet& packet, std::ostream* os)
{
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Message>) {
                *os << "message ";
                PrintTo(v, os);
            } else if constexpr (std::is_same_v<V, Packet::Stream>) {
                *os << "stream " << v.channel << " (" << v.bytes.size() << " bytes)";
            } else if constexpr (std::is_same_v<V, Packet::Ping>) {
                *os << "ping";
            } else {
                *os << "pong";
            }
        },
        packet.value);
}

std::string test::errorOf(const Reply& reply)
{
    if (const auto* error = std::get_if<ReplyCase::Error>(&reply)) {
        return error->_0;
    }
    std::ostringstream printed;
    PrintTo(reply, &printed);
    return "(no error: " + printed.str() + ")";
}

} // namespace lw
