#include "kit/wire/call.h"

#include "kit/wire/value_text.h"
#include "platform/text.h"

namespace lw {

bool operator==(const Call& a, const Call& b)
{
    return valueEqual(a, b);
}

std::string_view callName(const Call& call)
{
    return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::wire; }, call);
}

std::string callValueText(const Call& call)
{
    return std::visit([](const auto& c) { return valuetext::caseValueText(c); }, call);
}

std::string auditText(const Call& call)
{
    std::string text(callName(call));
    const std::string values = callValueText(call);
    if (!values.empty()) {
        text += ' ';
        std::string head = prefixCharacters(values, auditValueTextLimit);
        if (head.size() > auditValueTextMaxBytes) {
            // Back to the start of a code point, so the cut text stays valid UTF-8.
            std::size_t end = auditValueTextMaxBytes;
            while (end > 0 && (static_cast<unsigned char>(head[end]) & 0xC0) == 0x80) {
                --end;
            }
            head.resize(end);
        }
        text += head;
    }
    return text;
}

} // namespace lw
