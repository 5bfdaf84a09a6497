#pragma once
// The body of the hook line fuzz target (fuzz/hook_fuzzer.cpp), shared with the ordinary test
// that replays its corpus, so CI runs every corpus input through the same code under the
// sanitizers. Describes a finding on stderr and never throws.
//
// Thread-safety: a pure function; any thread may call it.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as what one hook connection sent (readHookRequest). A request that reads is
// written as the client's request line, which must be a single line ending in a line feed and
// must read back as the same event and payload. `rejected` when the bytes hold no valid request.
FuzzOutcome exerciseHookRequest(std::span<const std::uint8_t> received);

} // namespace lw
