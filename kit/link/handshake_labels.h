#pragma once

// The four fixed labels mixed into the handshake's hashes and key derivation.
// They are a wire commitment: the phone app holds the same bytes, and changing any
// of them breaks every connection with an existing app. ASCII, no terminator.

#include <string_view>

namespace lw {

// First input of the transcript hash.
inline constexpr std::string_view transcriptLabel = "lwk/hs";
// First input of the confirmation-code hash.
inline constexpr std::string_view confirmationLabel = "lwk/confirm";
// HKDF info of the phone-to-computer key.
inline constexpr std::string_view clientToServerInfo = "lwk/c2s";
// HKDF info of the computer-to-phone key.
inline constexpr std::string_view serverToClientInfo = "lwk/s2c";

static_assert(transcriptLabel.size() == 6);
static_assert(confirmationLabel.size() == 11);
static_assert(clientToServerInfo.size() == 7);
static_assert(serverToClientInfo.size() == 7);

} // namespace lw
