#pragma once
// The body of the attachment-name fuzz target (fuzz/attachment_name_fuzzer.cpp), shared with the
// ordinary test that replays its corpus, so CI runs every corpus input through the same code
// under the sanitizers. Describes a finding on stderr and never throws.
//
// Thread-safety: a pure function; any thread may call it.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <span>

namespace lw {

// Takes the bytes as the name of a file the phone attached (attachmentFileName). Every name, and
// its copies 2 and 3, must be a single plain file name inside its folder: not empty, at most 255
// bytes, no "/" or NUL, not beginning with "." (so never "." or ".."), and valid UTF-8 for a
// name that was. (Copies may meet another copy's name; the writer then takes the next number.) `decoded` when the name was kept as sent, `rejected` when it
// had to be changed.
FuzzOutcome exerciseAttachmentName(std::span<const std::uint8_t> name);

} // namespace lw
