#pragma once
// The body of the Docker reply fuzz target (fuzz/docker_reply_fuzzer.cpp), shared with the test
// that replays its corpus.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as a whole engine reply. A reply with a header end is `decoded`: its body is
// then also read as a container list and as a log stream, and the readers' promises are checked
// (a dechunked body is never longer than its input, log text is well-formed UTF-8, every row has
// an id of at most 12 characters). Without a header end it is `rejected`. Describes a finding
// on stderr. Never throws.
FuzzOutcome exerciseDockerReply(std::span<const std::uint8_t> reply);

} // namespace lw
