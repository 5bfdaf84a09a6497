#include "host/app/updater/update_feed.h"

#include "kit/link/identity.h"

#include <charconv>
#include <nlohmann/json.hpp>

namespace lw {

namespace {

// The texts JSON decoding gives on the platform the feed was designed for, so the message
// reads the same there and here.
const char* const missingText = "The data couldn't be read because it is missing.";
const char* const badFormatText = "The data couldn't be read because it isn't in the correct format.";

} // namespace

std::variant<Release, FeedError> decodeRelease(std::string_view body)
{
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception&) {
        return FeedError{badFormatText};
    }
    if (!json.is_object()) {
        return FeedError{badFormatText};
    }
    Release release;
    bool missing = false;
    bool mistyped = false;
    auto text = [&](const char* key, std::string& into) {
        const auto found = json.find(key);
        if (found == json.end()) {
            missing = true;
        } else if (!found->is_string()) {
            mistyped = true;
        } else {
            into = found->get<std::string>();
        }
    };
    const auto build = json.find("build");
    if (build == json.end()) {
        missing = true;
    } else if (build->is_number_integer() && !build->is_number_unsigned()) {
        release.build = build->get<std::int64_t>();
    } else if (build->is_number_unsigned() &&
               build->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
        release.build = static_cast<std::int64_t>(build->get<std::uint64_t>());
    } else {
        mistyped = true;
    }
    text("version", release.version);
    text("url", release.url);
    text("sha256", release.sha256);
    if (const auto notes = json.find("notes"); notes != json.end() && !notes->is_null()) {
        if (notes->is_string()) {
            release.notes = notes->get<std::string>();
        } else {
            mistyped = true;
        }
    }
    if (missing) {
        return FeedError{missingText};
    }
    if (mistyped) {
        return FeedError{badFormatText};
    }
    return release;
}

std::int64_t parseBuildNumber(std::string_view text)
{
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (!text.empty() && text.front() == '+') {
        ++begin;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (text.empty() || error != std::errc{} || stop != end) {
        return 0;
    }
    return value;
}

std::int64_t currentBuild()
{
    return parseBuildNumber(LW_BUILD_NUMBER);
}

std::optional<std::array<std::uint8_t, 32>> decodeUpdateKey(std::string_view base64url)
{
    const auto raw = base64urlDecode(base64url);
    if (!raw || raw->size() != 32) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(raw->begin(), raw->end(), key.begin());
    return key;
}

std::optional<std::array<std::uint8_t, 32>> compiledUpdateKey()
{
    return decodeUpdateKey(LW_UPDATE_PUBLIC_KEY);
}

std::string sha256Hex(crypto::ByteView digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string signedUpdateText(std::int64_t build, std::string_view sha256Hex)
{
    return "Lanternwick update " + std::to_string(build) + " " + std::string(sha256Hex);
}

} // namespace lw
