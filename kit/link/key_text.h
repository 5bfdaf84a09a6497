#pragma once

// The text forms of a host key that travel in the Bonjour TXT record: base64url (Base64 with
// "-" and "_", no padding) and the fingerprint (lowercase hex of the first 10 bytes of the
// key's SHA-256). Kept local to the listener and the host browser.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::keytext {

std::string base64url(std::span<const std::uint8_t> bytes);

// The inverse: "-" and "_" become "+" and "/", "=" is added up to a multiple of 4 and the
// result is decoded as strict standard Base64 (so "+/8=" decodes too). Anything else,
// a space included, gives nothing.
std::optional<std::vector<std::uint8_t>> base64urlDecode(std::string_view text);

std::string fingerprint(std::span<const std::uint8_t> bytes);

} // namespace lw::keytext
