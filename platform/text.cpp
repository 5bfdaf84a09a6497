#include "platform/text.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <utf8proc.h>

namespace lw {
namespace {

struct FreeDeleter
{
    void operator()(void* p) const { std::free(p); }
};

// NFC of valid UTF-8; empty pointer when utf8proc refuses the text.
std::unique_ptr<utf8proc_uint8_t, FreeDeleter> nfc(std::string_view text)
{
    utf8proc_uint8_t* out = nullptr;
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &out,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0) {
        return nullptr;
    }
    return std::unique_ptr<utf8proc_uint8_t, FreeDeleter>(out);
}

// Decodes one code point at `pos`; returns its length in bytes, or -1 (and one
// byte to skip) when the bytes there are not valid UTF-8.
utf8proc_ssize_t next(std::string_view text, std::size_t pos, utf8proc_int32_t& cp)
{
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
}

// Calls fn(begin, end) for each character; returns early when fn returns false.
template <class Fn>
void forEachCharacter(std::string_view text, Fn fn)
{
    std::size_t pos = 0;
    std::size_t start = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (pos < text.size()) {
        utf8proc_int32_t cp = 0;
        auto len = next(text, pos, cp);
        const bool invalid = len <= 0;
        if (invalid) {
            len = 1;
        }
        // An invalid byte is a character of its own and breaks on both sides.
        const bool boundary =
            pos != 0 && (invalid || previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state));
        if (boundary) {
            if (!fn(start, pos)) {
                return;
            }
            start = pos;
        }
        previous = invalid ? -1 : cp;
        if (invalid) {
            state = 0;
        }
        pos += static_cast<std::size_t>(len);
    }
    if (pos > 0) {
        fn(start, pos);
    }
}

constexpr std::string_view base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

bool textEqual(std::string_view a, std::string_view b)
{
    if (a == b) {
        return true;
    }
    auto na = nfc(a);
    auto nb = nfc(b);
    if (!na || !nb) {
        return false;
    }
    return std::string_view(reinterpret_cast<const char*>(na.get())) ==
           std::string_view(reinterpret_cast<const char*>(nb.get()));
}

std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixCharacters(std::string_view text, std::size_t count)
{
    std::size_t end = 0;
    std::size_t seen = 0;
    forEachCharacter(text, [&](std::size_t, std::size_t characterEnd) {
        if (seen == count) {
            return false;
        }
        ++seen;
        end = characterEnd;
        return true;
    });
    return std::string(text.substr(0, end));
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
        out += base64Alphabet[v >> 6 & 63];
        out += base64Alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = byte(i) << 16;
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += base64Alphabet[v >> 18 & 63];
        out += base64Alphabet[v >> 12 & 63];
        out += base64Alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

bool base64Decode(std::string_view text, std::string& out)
{
    if (text.size() % 4 != 0) {
        return false;
    }
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (std::size_t k = 0; k < base64Alphabet.size(); ++k) {
            t[static_cast<unsigned char>(base64Alphabet[k])] = static_cast<int>(k);
        }
        return t;
    }();
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string result;
    result.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        unsigned v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const bool padSlot = last && k >= 4 - padding;
            if (padSlot) {
                if (c != '=') {
                    return false;
                }
                v <<= 6;
                continue;
            }
            const int d = table[static_cast<unsigned char>(c)];
            if (d < 0) {
                return false;
            }
            v = v << 6 | static_cast<unsigned>(d);
        }
        result += static_cast<char>(v >> 16 & 0xFF);
        if (!(last && padding == 2)) {
            result += static_cast<char>(v >> 8 & 0xFF);
        }
        if (!(last && padding >= 1)) {
            result += static_cast<char>(v & 0xFF);
        }
        // Bits beyond the last byte must be zero, or two texts would mean one value.
        if (last && ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0))) {
            return false;
        }
    }
    out = std::move(result);
    return true;
}

} // namespace lw
