#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace lw {
namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `at`, or 0 when the bytes there are
// ill-formed; `consumed` is then the length of the maximal ill-formed subpart (at least 1).
std::size_t sequenceLength(std::string_view text, std::size_t at, std::size_t& consumed)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    consumed = 1;
    if (lead < 0x80)
        return 1;

    std::size_t length = 0;
    std::uint8_t secondLow = 0x80;
    std::uint8_t secondHigh = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            secondLow = 0xA0; // overlong below U+0800
        if (lead == 0xED)
            secondHigh = 0x9F; // surrogates U+D800..U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            secondLow = 0x90; // overlong below U+10000
        if (lead == 0xF4)
            secondHigh = 0x8F; // above U+10FFFF
    } else {
        return 0; // continuation byte, C0, C1 or F5..FF as a lead
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= text.size()) {
            consumed = i;
            return 0;
        }
        const std::uint8_t b = byte(at + i);
        const std::uint8_t low = i == 1 ? secondLow : 0x80;
        const std::uint8_t high = i == 1 ? secondHigh : 0xBF;
        if (b < low || b > high) {
            consumed = i;
            return 0;
        }
    }
    consumed = length;
    return length;
}

} // namespace

bool isValidUtf8(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t consumed = 0;
        if (sequenceLength(text, at, consumed) == 0)
            return false;
        at += consumed;
    }
    return true;
}

std::string toValidUtf8(std::string_view text)
{
    if (isValidUtf8(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t consumed = 0;
        if (sequenceLength(text, at, consumed) == 0) {
            out += replacementCharacter;
        } else {
            out.append(text.substr(at, consumed));
        }
        at += consumed;
    }
    return out;
}

std::string_view prefixBytes(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes) {
        return text;
    }
    // Step back over continuation bytes to the start of the code point the limit falls in.
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

} // namespace lw
