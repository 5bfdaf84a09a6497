#include "host/app/app_arguments.h"

#include <algorithm>
#include <iterator>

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

std::size_t qtArgumentLength(std::span<const std::string_view> arguments, std::size_t at)
{
    std::string_view argument = arguments[at];
    if (argument.size() < 2 || argument[0] != '-') {
        return 0;
    }
    if (argument[1] == '-') {
        argument.remove_prefix(1); // Qt reads "--platform" as "-platform"
    }
    argument.remove_prefix(1);
    // Qt's own (the application's, the X platform's and the QML debugger's), each with the value
    // that follows it.
    static constexpr std::string_view withValue[] = {
        "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
        "title",    "qwindowicon",        "icon",          "session", "style",          "stylesheet", "display",
        "name",     "visual",             "qmljsdebugger",
    };
    static constexpr std::string_view alone[] = {"reverse", "testability", "widgetcount", "nograb",
                                                  "dograb",  "qdevel",      "qdebug"};
    static constexpr std::string_view joined[] = {"style=", "stylesheet=", "qmljsdebugger="};
    if (std::find(std::begin(withValue), std::end(withValue), argument) != std::end(withValue)) {
        // Without its value Qt would not take it either.
        return at + 1 < arguments.size() ? 2 : 0;
    }
    if (std::find(std::begin(alone), std::end(alone), argument) != std::end(alone)) {
        return 1;
    }
    for (const std::string_view prefix : joined) {
        if (argument.starts_with(prefix)) {
            return 1;
        }
    }
    return 0;
}

std::optional<std::string> unknownArgument(std::span<const std::string_view> arguments)
{
    if (arguments.empty() || hookEvent(arguments)) {
        return std::nullopt;
    }
    for (std::size_t at = 1; at < arguments.size();) {
        // Without an event, "--hook" can only be the last argument, which starts the host as if
        // absent.
        if (arguments[at] == "--pair" || arguments[at] == "--hook") {
            ++at;
        } else if (const std::size_t taken = qtArgumentLength(arguments, at)) {
            at += taken;
        } else {
            return std::string(arguments[at]);
        }
    }
    return std::nullopt;
}

} // namespace lw
