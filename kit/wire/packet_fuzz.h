#pragma once
// The body of the packet fuzz target (fuzz/message_fuzzer.cpp), shared with the
// ordinary test that replays its corpus, so CI runs every corpus input through the
// same code under the sanitizers without running the fuzzer.

#include <cstdint>
#include <span>

namespace lw {

enum class FuzzOutcome
{
    decoded,  // read as a packet, and written and read back equal
    rejected, // refused with one of the decoder's two errors
    broken,   // a finding: another error, or a packet that does not read back equal
};

// Reads the bytes as one opened frame. A frame that reads is written again and
// read once more, and must give an equal packet. Describes a finding on stderr.
// Never throws.
FuzzOutcome exercisePacketDecoding(std::span<const std::uint8_t> frame);

} // namespace lw
