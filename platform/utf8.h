#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lw {

// UTF-8 checks for text that comes from outside (firmware strings, device names, files)
// before it reaches a file or the wire: the JSON coder and the audit log both require
// well-formed UTF-8, so a single stray byte must not make a whole record unwritable.
// Pure functions; safe from any thread.

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// `text` with each ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart, the usual practice of decoders), well-formed text returned unchanged.
std::string toValidUtf8(std::string_view text);

// The longest start of `text` of at most `maxBytes` bytes that does not end inside a code point:
// for a byte limit (a file's line, a DNS label) that must leave well-formed text well formed.
std::string_view prefixBytes(std::string_view text, std::size_t maxBytes);

} // namespace lw
