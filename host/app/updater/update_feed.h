#pragma once
// The update feed: one JSON object naming the newest build, and the numbers it is compared
// with. The feed comes from the network, so it is read strictly: a required key that is
// missing or of another JSON type (a build written as "5", say) makes the whole feed
// invalid; no number is ever read out of a string.
//
//   {"build": 42, "version": "1.4", "url": "https://…/Lanternwick-1.4.zip",
//    "sha256": "<64 hex digits, either case>", "notes": "…" (optional, null allowed)}
//
// Other keys are ignored. Thread-safety: plain functions over values.

#include "platform/crypto.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lw {

struct Release
{
    std::int64_t build = 0;
    std::string version;
    std::string url;
    std::string sha256;
    std::optional<std::string> notes;

    friend bool operator==(const Release&, const Release&) = default;
};

// Why a feed did not read, as the sentence a manual check shows after "Couldn't check for
// updates: ".
struct FeedError
{
    std::string description;
};

std::variant<Release, FeedError> decodeRelease(std::string_view body);

// "42" → 42; anything that is not a whole decimal number (empty, "4.2", "42a", out of
// range) → 0, the build of an app that does not know its own.
std::int64_t parseBuildNumber(std::string_view text);

// The build number compiled in (CMake LW_BUILD_NUMBER), by parseBuildNumber.
std::int64_t currentBuild();

// The update-signing public key compiled in (CMake LW_UPDATE_PUBLIC_KEY), or nothing when
// none was given or it is not 32 bytes of base64url.
std::optional<std::array<std::uint8_t, 32>> compiledUpdateKey();
std::optional<std::array<std::uint8_t, 32>> decodeUpdateKey(std::string_view base64url);

// Each byte as two lowercase hex digits.
std::string sha256Hex(crypto::ByteView digest);

// What an update's signature signs: "Lanternwick update <build> <sha256 in lowercase hex>".
// Binding the build means an old signed archive cannot be offered as a newer build.
std::string signedUpdateText(std::int64_t build, std::string_view sha256Hex);

} // namespace lw
