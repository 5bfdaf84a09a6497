#pragma once
// The bodies of the updater's fuzz targets (fuzz/feed_fuzzer.cpp, fuzz/archive_fuzzer.cpp),
// shared with the test that replays their corpora.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Reads the bytes as an update feed. A release that reads is written as JSON and read
// back; it must come back equal. Never throws.
FuzzOutcome exerciseReleaseFeed(std::span<const std::uint8_t> body);

// Unpacks the bytes as an update archive into a fresh temporary folder. Whether it unpacks
// or not, nothing may appear beside the work folder. Never throws.
FuzzOutcome exerciseUpdateArchive(std::span<const std::uint8_t> zip);

} // namespace lw
