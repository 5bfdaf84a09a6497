#pragma once
// The bodies of the updater's fuzz targets (fuzz/feed_fuzzer.cpp, fuzz/archive_fuzzer.cpp),
// shared with the test that replays their corpora.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace lw {

// Reads the bytes as an update feed. A release that reads is written as JSON and read
// back; it must come back equal. Never throws.
FuzzOutcome exerciseReleaseFeed(std::span<const std::uint8_t> body);

// Unpacks the bytes as an update archive into a fresh temporary folder. Whether it unpacks
// or not, nothing may appear beside the work folder, and no link in it may lead out of it.
// Never throws.
FuzzOutcome exerciseUpdateArchive(std::span<const std::uint8_t> zip);

// The first symbolic link under `folder` (searched without following links) whose path, every
// link on it resolved, leads outside `folder`; absent when there is none. A dangling link leads
// where its text says. Throws std::filesystem::filesystem_error when the folder can't be read.
std::optional<std::filesystem::path> linkLeadingOut(const std::filesystem::path& folder);

} // namespace lw
