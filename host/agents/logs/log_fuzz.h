#pragma once
// The bodies of the session-log fuzz targets (fuzz/claude_log_fuzzer.cpp, fuzz/codex_log_fuzzer.cpp),
// shared with the ordinary test that replays their corpora.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as a Claude Code or Codex log, whole and in two pieces cut where the first byte
// says, and checks the reader's invariants after every read (at most 600 steps, every open call
// pointing at its own step, no line feed held) and that both readings agree. `decoded` when at
// least one line was a JSON object, `rejected` when none was. Describes a finding on stderr.
FuzzOutcome exerciseClaudeLog(std::span<const std::uint8_t> bytes);
FuzzOutcome exerciseCodexLog(std::span<const std::uint8_t> bytes);

} // namespace lw
