#include "kit/model/fingerprint.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace lw {

std::string fingerprint(const Data& key)
{
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // Only an exhausted or broken crypto library can make a digest fail; there is
    // no sensible id to give then.
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    constexpr std::size_t idBytes = 10;
    constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(idBytes * 2);
    for (std::size_t i = 0; i < idBytes; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0x0F];
    }
    return text;
}

} // namespace lw
