#include "kit/wire/value_text.h"

#include "platform/text.h"
#include "platform/utf8.h"

namespace lw::valuetext {
namespace {

void appendCodePointEscape(std::string& out, unsigned codePoint)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = hex[codePoint & 15];
        codePoint >>= 4;
    } while (codePoint != 0);
    out += "\\u{";
    while (n > 0) {
        out += digits[--n];
    }
    out += '}';
}

} // namespace

void appendQuoted(std::string& out, std::string_view text)
{
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = toValidUtf8(text);
        text = repaired;
    }
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            appendCodePointEscape(out, c);
            continue;
        }
        // The text is valid UTF-8 here, so C1 controls (U+0080 to U+009F) are
        // exactly C2 80 to C2 9F, and the line and paragraph separators (U+2028,
        // U+2029) E2 80 A8 and E2 80 A9: each would break a log line in some reader.
        const auto next = [&](std::size_t k) {
            return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
        };
        if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            appendCodePointEscape(out, next(1));
            i += 1;
            continue;
        }
        if (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            appendCodePointEscape(out, 0x2000u + (next(2) - 0x80u));
            i += 2;
            continue;
        }
        out += static_cast<char>(c);
    }
    out += '"';
}

} // namespace lw::valuetext
