#pragma once
// The short identifier of a public key: the host id and every paired device's id.

#include "kit/model/value.h"

#include <cstdint>
#include <span>
#include <string>

namespace lw {

// SHA-256 of the bytes (any length), the first 10 digest bytes as 20 lower-case
// hexadecimal characters. Ten bytes are plenty to tell one user's devices apart,
// and the text stays short enough to read aloud; it is an identifier, never a
// proof of identity (the handshake proves keys). Cannot fail.
std::string fingerprint(std::span<const std::uint8_t> key);

} // namespace lw
