#include "kit/model/fingerprint.h"

#include "platform/crypto.h"

namespace lw {

std::string fingerprint(std::span<const std::uint8_t> key)
{
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::size_t idBytes = 10;
    const auto digest = crypto::sha256(key);
    std::string text;
    text.reserve(idBytes * 2);
    for (std::size_t i = 0; i < idBytes; ++i) {
        text.push_back(digits[digest[i] >> 4]);
        text.push_back(digits[digest[i] & 0x0F]);
    }
    return text;
}

} // namespace lw
