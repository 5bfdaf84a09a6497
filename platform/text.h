#pragma once
// Unicode text helpers. Lengths the system cuts to are counted in characters
// (extended grapheme clusters), never in bytes or code points, so a cut never
// splits a character or leaves invalid UTF-8 behind.

#include "platform/utf8.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace lw {

// Two texts are equal when they are canonically equivalent: the same bytes, or
// the same after normalisation to NFC ("é" precomposed equals "e" + U+0301).
bool textEqual(std::string_view a, std::string_view b);

// The number of extended grapheme clusters. Invalid bytes count as one each.
std::size_t characterCount(std::string_view text);

// The first `count` characters of the text (the whole text when it is shorter).
std::string prefixCharacters(std::string_view text, std::size_t count);

// Standard Base64 (RFC 4648 section 4) with padding and no line breaks.
std::string base64Encode(std::string_view bytes);
// Strict: wrong length, characters outside the alphabet, misplaced padding and
// non-zero bits in the last character all fail (returns false, `out` untouched).
bool base64Decode(std::string_view text, std::string& out);

} // namespace lw
