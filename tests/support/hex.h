#pragma once

// Hex text <-> bytes for writing known-answer vectors in tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {

// Hex digits to bytes; white space between digits is ignored. Throws
// std::invalid_argument on any other character or an odd number of digits.
std::vector<std::uint8_t> fromHex(std::string_view hex);

// Bytes to lower-case hex digits without separators.
std::string toHex(std::span<const std::uint8_t> bytes);

// The bytes of a text, without a terminator.
std::vector<std::uint8_t> bytesOf(std::string_view text);

} // namespace lw::test
