#pragma once
// The bodies of the fuzz targets for the command output and system files machine control reads
// (fuzz/tmux_list_fuzzer.cpp, fuzz/tmux_argument_fuzzer.cpp,
// fuzz/lsof_ports_fuzzer.cpp, fuzz/updates_fuzzer.cpp,
// fuzz/launchctl_list_fuzzer.cpp, fuzz/plist_label_fuzzer.cpp, fuzz/process_stat_fuzzer.cpp,
// fuzz/systemd_output_fuzzer.cpp, fuzz/apt_list_fuzzer.cpp),
// shared with the ordinary test that replays their corpora. Each describes a finding on stderr
// and never throws.
//
// Thread-safety: pure functions.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as tmux's window listing. The sessions must be unique, each with a window,
// none a view session, newest activity first; blank lines added between the lines change nothing.
FuzzOutcome exerciseTmuxListing(std::span<const std::uint8_t> output);

// Reads the bytes as a tmux target and as text handed to tmux (Tmux::paneTarget, Tmux::argument,
// Tmux::formatArgument). Decoded when the target is accepted: a pane id passed unchanged, any other
// as an exact "=" target; refused exactly when it is empty, names no session, or its session part
// begins like a tmux id without being a pane id. tmux, as it reads its command line and expands formats, must get every text
// back exactly and never see the end of a command.
FuzzOutcome exerciseTmuxArguments(std::span<const std::uint8_t> text);

// Reads the bytes as lsof's field output. Rows ordered by port, one per port and process,
// addresses without brackets at their ends; blank lines added change nothing.
FuzzOutcome exerciseLsofPorts(std::span<const std::uint8_t> output);

// Reads the bytes before the first NUL as brew's output and those after it as softwareupdate's
// (without a NUL, the whole input as both). No entry is empty or holds a line break; no title
// holds a ",".
FuzzOutcome exerciseUpdateListings(std::span<const std::uint8_t> output);
// `launchctl list` output: decoded when at least one job line reads (with every system job
// shown); each job's label is well-formed UTF-8 and the filtered listing is a subsequence of it.
FuzzOutcome exerciseLaunchctlList(std::span<const std::uint8_t> output);

// A LaunchAgents plist: decoded when a Label string is found; it must be well-formed UTF-8.
FuzzOutcome exercisePlistLabel(std::span<const std::uint8_t> text);

// A /proc/<pid>/stat line: decoded when it reads; the name is well-formed UTF-8.
FuzzOutcome exerciseProcessStat(std::span<const std::uint8_t> text);

// systemctl's output; the first line names the reader: "units" (list-units JSON), "files"
// (list-unit-files JSON) or "show" (show blocks). Decoded when a name or a block reads. Names are
// never empty and read back equal when written as systemctl would; blocks have an Id, hold no
// line break and read back equal, also with extra blank lines between them.
FuzzOutcome exerciseSystemdOutput(std::span<const std::uint8_t> input);

// `apt list --upgradable` output: decoded when an entry reads. Every entry is "<name> <version>",
// both parts non-empty, the name without "/", no line break; blank lines change nothing.
FuzzOutcome exerciseAptList(std::span<const std::uint8_t> output);

} // namespace lw
