#pragma once
// The plaintext of one opened frame: a message, a chunk of a byte stream, or a
// liveness signal. Its byte form has no length field (the frame delimits it):
//
//   00 <JSON of the message>
//   01 <channel, 4 bytes big-endian> <stream bytes, possibly none>
//   02                                ping (any bytes after the tag are ignored)
//   03                                pong (likewise)
//
// A packet has no size limit of its own: the link's largest frame bounds it.
//
// Plain values: any thread may make, copy, compare, encode and decode them.

#include "kit/model/value.h"
#include "kit/wire/message.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

namespace lw {

struct Packet
{
    // A chunk of the byte stream of one channel (terminal or port-forward data).
    struct Stream
    {
        std::uint32_t channel = 0;
        Data bytes;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    // Liveness probe; the receiver answers with a pong.
    struct Ping
    {
        friend bool operator==(const Ping&, const Ping&) = default;
    };
    struct Pong
    {
        friend bool operator==(const Pong&, const Pong&) = default;
    };

    std::variant<Message, Stream, Ping, Pong> value;

    // The bytes of the packet, with capacity for `spare` bytes more (a seal's tag, so sealing
    // in place never moves a large frame). Throws json::EncodingError when the message holds a
    // NaN or an infinity; such a packet is not sent.
    Data encode(std::size_t spare = 0) const;
    // The same for a message whose encoded form must stay within `limit` bytes (the tag
    // included): past it, json::TooLargeError, found while the text is written.
    Data encode(std::size_t spare, std::size_t limit) const;

    // Reads one opened frame. Throws HandshakeError(badMessage) for an empty frame,
    // a tag above 03 and a stream packet with fewer than 4 bytes after its tag; a
    // message whose JSON does not read fails with the reader's own
    // json::DecodingError, passed on unchanged (an empty message is such an error).
    static Packet decode(std::span<const std::uint8_t> frame);

    friend bool operator==(const Packet&, const Packet&) = default;
};

} // namespace lw
