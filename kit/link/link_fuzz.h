#pragma once
// The bodies of the link's fuzz targets (fuzz/hello_fuzzer.cpp, fuzz/invite_fuzzer.cpp,
// fuzz/frame_fuzzer.cpp), shared with the ordinary test that replays their corpora, so CI
// runs every corpus input through the same code under the sanitizers. Each describes a
// finding on stderr and never throws.
//
// Thread-safety: pure functions; any thread may call them at once.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as the phone's first frame (a ClientHello) and as the computer's answer
// (a ServerHello). A hello that reads is written and read back equal. A ClientHello is also
// answered with Handshake::respond(), which may refuse it only with HandshakeError(version)
// or crypto::CryptoError, and whose answer must read back equal; a ServerHello is finished
// with Handshake::finish(), which may refuse it only with a HandshakeError or a
// crypto::CryptoError. `decoded` when either reader accepted the bytes.
FuzzOutcome exerciseHelloDecoding(std::span<const std::uint8_t> frame);

// Reads the bytes as a scanned invite URL. An invite that reads is written as a URL again,
// which must read back as an equal invite, and whose own reading writes the same URL.
FuzzOutcome exerciseInviteUrl(std::span<const std::uint8_t> url);

// Feeds a stream to a LengthPrefixReader in the splits the input asks for:
//   byte 0       the limit, in units of 4 bytes (0 to 1020)
//   byte 1       the body slice size minus one (1 to 256)
//   byte 2       how many split sizes follow (taken modulo 16; none: as much as asked for)
//   split bytes  the sizes the stream arrives in, each plus one, used in turn
//   the rest     the stream
// The frames must be those of a plain reading of the whole stream, a too-large header must
// stop it at the same byte, the prefix of each frame written again must give back exactly
// the bytes read, and the reader must never reserve past its bound. `rejected` when a header
// was too large.
FuzzOutcome exerciseFrameSplitting(std::span<const std::uint8_t> input);

} // namespace lw
