#include "host/app/app_arguments.h"

#include <algorithm>

namespace lw {

std::optional<std::string> hookEvent(std::span<const std::string_view> arguments)
{
    const auto hook = std::find(arguments.begin(), arguments.end(), std::string_view("--hook"));
    if (hook == arguments.end() || hook + 1 == arguments.end()) {
        return std::nullopt;
    }
    return std::string(*(hook + 1));
}

bool wantsPairing(std::span<const std::string_view> arguments)
{
    return !hookEvent(arguments) &&
           std::find(arguments.begin(), arguments.end(), std::string_view("--pair")) != arguments.end();
}

} // namespace lw
