#pragma once
// The bodies of the wire fuzz targets (fuzz/packet_fuzzer.cpp, fuzz/message_fuzzer.cpp),
// shared with the ordinary test that replays their corpora, so CI runs every corpus
// input through the same code under the sanitizers without running the fuzzer. The
// link's targets are in kit/link/link_fuzz.h.

#include <cstdint>
#include <span>

namespace lw {

enum class FuzzOutcome
{
    decoded,  // read, and (where the value has a written form) written and read back equal
    rejected, // refused with the reader's own error
    broken,   // a finding: another error, or a packet that does not read back equal
};

// Reads the bytes as one opened frame. A frame that reads is written again and
// read once more, and must give an equal packet. Describes a finding on stderr.
// Never throws.
FuzzOutcome exercisePacketDecoding(std::span<const std::uint8_t> frame);

// Reads the bytes as the JSON text of one message. A message that reads is written
// and read back; it must come back equal, and writing it again must give the same
// text. Describes a finding on stderr. Never throws.
FuzzOutcome exerciseMessageDecoding(std::span<const std::uint8_t> text);

} // namespace lw
