#pragma once
// The bodies of the fuzz targets for the readers of command output and system files in machine
// control (fuzz/launchctl_list_fuzzer.cpp, fuzz/plist_label_fuzzer.cpp,
// fuzz/process_stat_fuzzer.cpp), shared with the test that replays their corpora.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// `launchctl list` output: decoded when at least one job line reads (with every system job
// shown); each job's label is well-formed UTF-8 and the filtered listing is a subsequence of it.
FuzzOutcome exerciseLaunchctlList(std::span<const std::uint8_t> output);

// A LaunchAgents plist: decoded when a Label string is found; it must be well-formed UTF-8.
FuzzOutcome exercisePlistLabel(std::span<const std::uint8_t> text);

// A /proc/<pid>/stat line: decoded when it reads; the name is well-formed UTF-8.
FuzzOutcome exerciseProcessStat(std::span<const std::uint8_t> text);

} // namespace lw
