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
        text += prefixBytes(prefixCharacters(values, auditValueTextLimit), auditValueTextMaxBytes);
    }
    return text;
}

} // namespace lw
