// Output decoding and the text a failed command shows the user.

#include "host/machine/shell.h"
#include "platform/text.h"

#include <cstddef>
#include <utf8proc.h>

namespace lw {

namespace {

// A failure text reaches the phone as one line of an alert; the rest of a long error is noise.
constexpr std::size_t replyCharacterLimit = 400;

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

} // namespace

std::optional<std::string> Shell::replyText(const Result& result)
{
    if (result.status == 0) {
        return std::nullopt;
    }
    // The choice is made on the untrimmed texts: an error stream holding only a line break still
    // wins over the output.
    std::string text = toValidUtf8(result.err.empty() ? result.out : result.err);
    return prefixCharacters(trimmed(text), replyCharacterLimit);
}

} // namespace lw
