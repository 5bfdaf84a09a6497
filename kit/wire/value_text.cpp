#include "kit/wire/value_text.h"

#include "platform/text.h"
#include "platform/utf8.h"

#include <algorithm>

namespace lw::valuetext {
namespace {

void appendCodePointEscape(TextSink& out, unsigned codePoint)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    char text[12] = {'\\', 'u', '{'};
    char digits[8];
    int n = 0;
    do {
        digits[n++] = hex[codePoint & 15];
        codePoint >>= 4;
    } while (codePoint != 0);
    std::size_t length = 3;
    while (n > 0) {
        text[length++] = digits[--n];
    }
    text[length++] = '}';
    // One piece, so a cut never splits an escape.
    out += std::string_view(text, length);
}

// The number of bytes of the UTF-8 sequence that begins with this lead byte.
std::size_t sequenceLength(unsigned char lead)
{
    return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

} // namespace

void appendQuoted(TextSink& out, std::string_view text)
{
    if (out.full()) {
        return;
    }
    // Every byte of the text gives at least one byte of output, so the sink is full before the
    // end of this much of it. The margin keeps the next few characters whole, so a character cut
    // here is never the one the repair below turns into U+FFFD while the sink still takes text.
    constexpr std::size_t margin = 8;
    if (out.room() < text.size() - std::min(text.size(), margin)) {
        text = text.substr(0, out.room() + margin);
    }
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = toValidUtf8(text);
        text = repaired;
    }
    out += '"';
    for (std::size_t i = 0; i < text.size() && !out.full(); ++i) {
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
        // A whole code point as one piece: the text is valid UTF-8 here.
        const std::size_t length = std::min(sequenceLength(c), text.size() - i);
        out += text.substr(i, length);
        i += length - 1;
    }
    out += '"';
}

} // namespace lw::valuetext
