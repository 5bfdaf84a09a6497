#pragma once
// The body of the agent-input fuzz target (fuzz/agent_input_fuzzer.cpp), shared with the ordinary
// test that replays its corpus: tmux's pane listing, a pane capture, and a tool call's input as
// an agent sends it, each read by the hub's own readers. Describes a finding on stderr and never
// throws.
//
// Thread-safety: a pure function; any thread may call it.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// The first line names the reader, the rest is its input:
//   "panes"       a `tmux list-panes` listing: every pane is written back as a line and must read
//                 equal, blank lines change nothing, no view session's pane is kept; `decoded`
//                 when a pane reads, `rejected` when none does.
//   "capture"     a pane capture: blank lines after it change nothing, fourteen plain lines
//                 after it hide any prompt, each line offered as a command's (last) line is seen
//                 on screen; `decoded` when it shows a prompt, `rejected` otherwise.
//   "tool <name>" a tool input: the approval request built from it (from a hook without a session,
//                 and from the screen with one) must be valid UTF-8 throughout, within its cuts,
//                 and must cross the wire unchanged. The same is checked with the raw bytes as
//                 the value of every text key, so invalid UTF-8 reaches the builders too.
//                 `decoded` when the input is a JSON object, `rejected` otherwise.
//   "bindings"    the file of runs' agent processes (readKeptBindings): every binding has a run, a
//                 process and a start; written back it reads equal, also with blank lines between;
//                 `decoded` when anything was read.
FuzzOutcome exerciseAgentInput(std::span<const std::uint8_t> bytes);

} // namespace lw
