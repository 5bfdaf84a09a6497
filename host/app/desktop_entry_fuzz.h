#pragma once
// The body of fuzz/desktop_entry_fuzzer.cpp, shared with the test that replays its corpus.
//
// Thread-safety: pure function.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as the app's desktop entry found on disk and brings its Exec and Icon lines up
// to date. A text without the entry's group is refused. A refreshed text must keep every line
// it had (only Exec and Icon lines changed, at most one of each added) and need nothing more when
// refreshed again. Describes a finding on stderr; never throws.
FuzzOutcome exerciseDesktopEntry(std::span<const std::uint8_t> bytes);

} // namespace lw
