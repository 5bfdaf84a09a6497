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

std::string callValueText(const Call& call, std::size_t byteBudget)
{
    valuetext::TextSink out(byteBudget);
    std::visit([&](const auto& c) { valuetext::appendCaseValueText(out, c); }, call);
    return out.take();
}

std::string auditText(const Call& call)
{
    std::string text(callName(call));
    // Rendered only a little past the byte cut: the first 160 characters end before it, or the
    // cut decides; the few bytes more show whether the cut falls inside a code point. A 48 MiB
    // message never becomes 48 MiB of text per call.
    const std::string values = callValueText(call, auditValueTextMaxBytes + 8);
    if (!values.empty()) {
        text += ' ';
        text += prefixBytes(prefixCharacters(values, auditValueTextLimit), auditValueTextMaxBytes);
    }
    return text;
}

} // namespace lw
