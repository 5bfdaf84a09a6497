#pragma once
// The bodies of the fuzz targets for command output read by machine control
// (fuzz/tmux_list_fuzzer.cpp, fuzz/lsof_ports_fuzzer.cpp, fuzz/updates_fuzzer.cpp), shared with
// the ordinary test that replays their corpora. Each describes a finding on stderr and never
// throws. `decoded` when the output gave at least one row, `rejected` when it gave none.
//
// Thread-safety: pure functions.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as tmux's window listing. The sessions must be unique, each with a window,
// none a view session, newest activity first; blank lines added between the lines change nothing.
FuzzOutcome exerciseTmuxListing(std::span<const std::uint8_t> output);

// Reads the bytes as lsof's field output. Rows ordered by port, one per port and process,
// addresses without brackets at their ends; blank lines added change nothing.
FuzzOutcome exerciseLsofPorts(std::span<const std::uint8_t> output);

// Reads the bytes before the first NUL as brew's output and those after it as softwareupdate's
// (without a NUL, the whole input as both). No entry is empty or holds a line break; no title
// holds a ",".
FuzzOutcome exerciseUpdateListings(std::span<const std::uint8_t> output);

} // namespace lw
