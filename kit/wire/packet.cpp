#include "kit/wire/packet.h"

#include "kit/wire/handshake_failure.h"

#include <limits>
#include <string_view>

namespace lw {
namespace {

enum Tag : std::uint8_t
{
    messageTag = 0x00,
    streamTag = 0x01,
    pingTag = 0x02,
    pongTag = 0x03,
};

constexpr std::size_t channelSize = 4;

} // namespace

Data Packet::encode(std::size_t spare) const
{
    return encode(spare, std::numeric_limits<std::size_t>::max());
}

Data Packet::encode(std::size_t spare, std::size_t limit) const
{
    return std::visit(
        [spare, limit](const auto& v) -> Data {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Message>) {
                const std::string text = limit == std::numeric_limits<std::size_t>::max()
                                             ? encodeMessage(v)
                                             : encodeMessage(v, limit == 0 ? 0 : limit - 1);
                Data out;
                out.reserve(1 + text.size() + spare);
                out.push_back(messageTag);
                out.insert(out.end(), text.begin(), text.end());
                return out;
            } else if constexpr (std::is_same_v<V, Stream>) {
                Data out;
                out.reserve(1 + channelSize + v.bytes.size() + spare);
                out.push_back(streamTag);
                out.push_back(static_cast<std::uint8_t>(v.channel >> 24));
                out.push_back(static_cast<std::uint8_t>(v.channel >> 16));
                out.push_back(static_cast<std::uint8_t>(v.channel >> 8));
                out.push_back(static_cast<std::uint8_t>(v.channel));
                out.insert(out.end(), v.bytes.begin(), v.bytes.end());
                return out;
            } else if constexpr (std::is_same_v<V, Ping>) {
                return Data{pingTag};
            } else {
                return Data{pongTag};
            }
        },
        value);
}

Packet Packet::decode(std::span<const std::uint8_t> frame)
{
    if (frame.empty()) {
        throw HandshakeError(HandshakeFailure::badMessage());
    }
    const auto rest = frame.subspan(1);
    switch (frame.front()) {
    case messageTag:
        return Packet{
            decodeMessage(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()))};
    case streamTag: {
        if (rest.size() < channelSize) {
            throw HandshakeError(HandshakeFailure::badMessage());
        }
        const std::uint32_t channel = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                                      (std::uint32_t{rest[2]} << 8) | std::uint32_t{rest[3]};
        return Packet{Stream{channel, Data(rest.begin() + channelSize, rest.end())}};
    }
    case pingTag:
        return Packet{Ping{}};
    case pongTag:
        return Packet{Pong{}};
    default:
        throw HandshakeError(HandshakeFailure::badMessage());
    }
}

} // namespace lw
