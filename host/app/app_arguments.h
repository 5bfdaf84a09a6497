#pragma once

// What the command line asks of the one executable: the agent's hook client, the terminal
// pairing window, or the host.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lw {

// The event name after the first "--hook" (the scan starts at the program's own path), or
// nothing: "--hook" as the last argument starts the host as if it were absent. Whatever
// follows the first "--hook" is the event, even "--hook" itself.
std::optional<std::string> hookEvent(std::span<const std::string_view> arguments);

// True when an argument equals "--pair" and no hook event was asked for.
bool wantsPairing(std::span<const std::string_view> arguments);

// How many arguments from `at` on are one of Qt's own (with one dash or two): 2 for one with its
// value ("-session <id>", which a session manager restarts the app with, "-display :1",
// "--platform xcb"), 1 for a switch ("-reverse") or a joined value ("-style=fusion"), 0 for
// anything else, and for one that lacks its value.
std::size_t qtArgumentLength(std::span<const std::string_view> arguments, std::size_t at);

// The first argument after the program's path that is neither "--pair", a trailing "--hook" nor
// one of Qt's own (which the windowed app hands to Qt; the headless host ignores them), when no
// hook event was asked for; the host then prints usageLine and exits with status 2 instead of
// starting.
std::optional<std::string> unknownArgument(std::span<const std::string_view> arguments);

inline constexpr std::string_view usageLine = "Usage: Lanternwick [--pair] | Lanternwick --hook <event>";

} // namespace lw
