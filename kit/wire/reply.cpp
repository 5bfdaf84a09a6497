#include "kit/wire/reply.h"

namespace lw {

bool operator==(const Reply& a, const Reply& b)
{
    return valueEqual(a, b);
}

std::optional<std::string> errorText(const Reply& reply)
{
    if (const auto* error = std::get_if<ReplyCase::Error>(&reply)) {
        return error->_0;
    }
    return std::nullopt;
}

} // namespace lw
