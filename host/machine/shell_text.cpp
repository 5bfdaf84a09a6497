// Output decoding and the text a failed command shows the user.

#include "host/machine/shell.h"

#include <cstddef>
#include <utf8proc.h>

namespace lw {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// A failure text reaches the phone as one line of an alert; the rest of a long error is noise.
constexpr std::size_t replyCharacterLimit = 400;

// The valid range of the second byte after a lead byte (the later ones are always 80..BF), and
// how many continuation bytes follow; zero for a byte that can never start a sequence.
struct Lead
{
    unsigned char low;
    unsigned char high;
    int continuations;
};

Lead leadOf(unsigned char byte)
{
    if (byte >= 0xC2 && byte <= 0xDF) {
        return {0x80, 0xBF, 1};
    }
    if (byte == 0xE0) {
        return {0xA0, 0xBF, 2}; // no overlong forms
    }
    if (byte == 0xED) {
        return {0x80, 0x9F, 2}; // no surrogates
    }
    if (byte >= 0xE1 && byte <= 0xEF) {
        return {0x80, 0xBF, 2};
    }
    if (byte == 0xF0) {
        return {0x90, 0xBF, 3};
    }
    if (byte >= 0xF1 && byte <= 0xF3) {
        return {0x80, 0xBF, 3};
    }
    if (byte == 0xF4) {
        return {0x80, 0x8F, 3}; // nothing above U+10FFFF
    }
    return {0, 0, 0};
}

// Zs, Zl, Zp and the C0/C1 white space: what counts as white space and line breaks at the ends.
bool isTrimmed(utf8proc_int32_t codepoint)
{
    if ((codepoint >= 0x09 && codepoint <= 0x0D) || codepoint == 0x85) {
        return true;
    }
    utf8proc_category_t category = utf8proc_category(codepoint);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

// Decodes the code point starting at `at` of valid UTF-8 text, returning its length.
std::size_t decodeAt(std::string_view text, std::size_t at, utf8proc_int32_t& codepoint)
{
    auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                   static_cast<utf8proc_ssize_t>(text.size() - at), &codepoint);
    return length > 0 ? static_cast<std::size_t>(length) : 1;
}

std::string_view trimmed(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        utf8proc_int32_t codepoint = 0;
        std::size_t length = decodeAt(text, begin, codepoint);
        if (!isTrimmed(codepoint)) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        utf8proc_int32_t codepoint = 0;
        decodeAt(text, start, codepoint);
        if (!isTrimmed(codepoint)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The first `limit` extended grapheme clusters of valid UTF-8 text.
std::string_view firstCharacters(std::string_view text, std::size_t limit)
{
    std::size_t at = 0;
    std::size_t count = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    while (at < text.size()) {
        utf8proc_int32_t codepoint = 0;
        std::size_t length = decodeAt(text, at, codepoint);
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            if (count == limit) {
                return text.substr(0, at);
            }
            ++count;
        }
        previous = codepoint;
        at += length;
    }
    return text;
}

} // namespace

std::string utf8Text(std::string_view bytes)
{
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        auto byte = static_cast<unsigned char>(bytes[at]);
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
            ++at;
            continue;
        }
        Lead lead = leadOf(byte);
        std::size_t next = at + 1;
        int taken = 0;
        while (taken < lead.continuations && next < bytes.size()) {
            auto continuation = static_cast<unsigned char>(bytes[next]);
            unsigned char low = taken == 0 ? lead.low : 0x80;
            unsigned char high = taken == 0 ? lead.high : 0xBF;
            if (continuation < low || continuation > high) {
                break;
            }
            ++next;
            ++taken;
        }
        if (lead.continuations > 0 && taken == lead.continuations) {
            text.append(bytes.substr(at, next - at));
        } else {
            // The lead byte and the continuations that fitted are one maximal invalid subpart; the
            // byte that broke the sequence starts the next one.
            text.append(replacementCharacter);
        }
        at = next;
    }
    return text;
}

std::optional<std::string> Shell::replyText(const Result& result)
{
    if (result.status == 0) {
        return std::nullopt;
    }
    // The choice is made on the untrimmed texts: an error stream holding only a line break still
    // wins over the output.
    std::string text = utf8Text(result.err.empty() ? result.out : result.err);
    return std::string(firstCharacters(trimmed(text), replyCharacterLimit));
}

} // namespace lw
