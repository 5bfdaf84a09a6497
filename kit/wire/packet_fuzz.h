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
    rejected, // refused with the decoder's own errors
};

// Reads the bytes as one opened frame. A frame that reads is written again and
// the text read once more: anything but an equal packet aborts, as does any error
// other than the decoder's two. Never throws.
FuzzOutcome exercisePacketDecoding(std::span<const std::uint8_t> frame);

} // namespace lw
