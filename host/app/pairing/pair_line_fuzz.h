#pragma once
// The body of fuzz/pair_line_fuzzer.cpp, shared with the test that replays its corpus.
//
// Thread-safety: pure function.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as one line from the running instance. A line that reads is written again,
// which must give exactly the same bytes, and read back equal. Describes a finding on stderr;
// never throws.
FuzzOutcome exercisePairLine(std::span<const std::uint8_t> line);

} // namespace lw
