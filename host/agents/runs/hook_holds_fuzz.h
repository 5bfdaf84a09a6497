#pragma once
// The body of the held-hook fuzz target (fuzz/hook_hold_fuzzer.cpp), shared with the ordinary
// test that replays its corpus: what one hook connection sent, read as the hub reads a call it
// may hold. Describes a finding on stderr and never throws.
//
// Thread-safety: a pure function; any thread may call it.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as a hook request (readHookRequest) and its payload as a held call
// (readHookCall): the session and tool must be the payload's own texts or their defaults, the
// input an object, and the request built for the phone must cross the wire unchanged. The
// answer lines for every choice, with the tool name as note and answer, must be compact JSON
// that reads back with that text. `decoded` for a request of an event that is held, `rejected`
// for anything else.
FuzzOutcome exerciseHookHold(std::span<const std::uint8_t> received);

} // namespace lw
