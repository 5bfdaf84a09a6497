#pragma once

// The pairing invite: what the computer's QR code carries so a phone can find it,
// check its key and prove that it saw the code.
//
// The computer writes the invite as a URL,
//   lanternwick://pair?n=<name>&k=<host key>&t=<token>&a=<addresses>[&r=<relay>]
// with the key and token as unpadded Base64url and the addresses joined with ",".
// The phone side reads it back. Nothing in the URL says when the invite expires:
// the computer alone decides whether the token is still current.
//
// Thread-safety: a value type without shared state.

#include "kit/model/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

// Why a URL is not an invite; the reader stops at the first failing step.
enum class InviteUrlError
{
    notAUrl,     // characters a URL cannot hold, or a broken percent escape
    wrongScheme, // the scheme is not exactly "lanternwick"
    wrongHost,   // the host is not exactly "pair"
    noQuery,     // no "?" part
    noHostName,  // no "n" item, or its first one has no "="
    badHostKey,  // "k" missing, not Base64url, or not 32 bytes
    badToken,    // "t" missing, not Base64url, or not 32 bytes
    invalidText, // a text value that is not UTF-8 once decoded
};

struct PairingInvite
{
    std::string hostName;
    Data hostKey;                       // the computer's raw X25519 public key, 32 bytes
    Data token;                         // the one-time pairing token, 32 random bytes
    std::vector<std::string> addresses; // "<address>:<port>", in order; may be empty
    std::optional<std::string> relay;   // the relay's base URL, when the invite offers it

    // The fingerprint of hostKey: the id of the computer the invite points to.
    std::string hostId() const;

    // The invite as a URL. Every byte outside the URL's unreserved characters is
    // percent-encoded, so a name holding "&", "=", "#", "+" or "%" cannot add or
    // lose items.
    std::string url() const;

    // Reads a scanned URL; empty when it is not a valid invite.
    static std::optional<PairingInvite> fromUrl(std::string_view url);
    // The same, saying why a URL is not an invite.
    static std::variant<PairingInvite, InviteUrlError> readUrl(std::string_view url);
};
LW_RECORD(PairingInvite, (hostName, hostKey, token, addresses, relay))

} // namespace lw
