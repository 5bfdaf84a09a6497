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

std::optional<std::string> unknownArgument(std::span<const std::string_view> arguments)
{
    if (arguments.empty() || hookEvent(arguments)) {
        return std::nullopt;
    }
    // Without an event, "--hook" can only be the last argument, which starts the host as if absent.
    const auto unknown = std::find_if(arguments.begin() + 1, arguments.end(), [](std::string_view argument) {
        return argument != "--pair" && argument != "--hook";
    });
    if (unknown == arguments.end()) {
        return std::nullopt;
    }
    return std::string(*unknown);
}

} // namespace lw
