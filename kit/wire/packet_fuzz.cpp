#include "kit/wire/packet_fuzz.h"

#include "kit/wire/handshake_failure.h"
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"
#include "kit/wire/packet.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace lw {
namespace {

FuzzOutcome finding(const char* what)
{
    std::fprintf(stderr, "packet fuzz finding: %s\n", what);
    return FuzzOutcome::broken;
}

} // namespace

FuzzOutcome exercisePacketDecoding(std::span<const std::uint8_t> frame)
{
    Packet packet;
    try {
        packet = Packet::decode(frame);
    } catch (const HandshakeError& e) {
        if (!(e.failure == HandshakeFailure::badMessage())) {
            return finding("the decoder failed with a handshake failure other than badMessage");
        }
        return FuzzOutcome::rejected;
    } catch (const json::DecodingError&) {
        return FuzzOutcome::rejected;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("the decoder failed with an unexpected error");
    }
    // Everything the reader accepts is finite and valid UTF-8, so it must write
    // and read back as the same packet.
    try {
        const Data again = packet.encode();
        if (!(Packet::decode(again) == packet)) {
            return finding("a decoded packet did not read back equal after encoding");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("a decoded packet failed to encode or to decode again");
    }
    return FuzzOutcome::decoded;
}

FuzzOutcome exerciseMessageDecoding(std::span<const std::uint8_t> text)
{
    Message message;
    try {
        message = decodeMessage(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const json::DecodingError&) {
        return FuzzOutcome::rejected;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("the message reader failed with an unexpected error");
    }
    try {
        const std::string written = encodeMessage(message);
        const Message again = decodeMessage(written);
        if (!(again == message)) {
            return finding("a decoded message did not read back equal after encoding");
        }
        if (encodeMessage(again) != written) {
            return finding("a message read back from its own text wrote a different text");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("a decoded message failed to encode or to decode again");
    }
    return FuzzOutcome::decoded;
}

} // namespace lw
