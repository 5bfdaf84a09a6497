#pragma once
// The software updates waiting on the machine: the system's own updates and the Homebrew packages
// that are out of date. The system's updates are those softwareupdate offers where it exists (a
// Mac), else the package updates apt has waiting (`apt list --upgradable`). Homebrew is found in
// the runner's folders, which hold Homebrew on Linux's too. It only looks; nothing is installed
// from here.
//
// Thread-safety: pure functions; CommandUpdates may run on many threads at once.

#include "host/machine/machine_services.h"

#include <string>
#include <string_view>
#include <vector>

namespace lw {

// `brew outdated --quiet`: every non-empty line, unchanged (not trimmed).
std::vector<std::string> readOutdatedBrew(std::string_view output);

// `softwareupdate -l`: for each line holding "Title: " (the first, case-sensitive), the text after
// it up to the first ",", or the whole rest without one.
std::vector<std::string> readSystemUpdateTitles(std::string_view output);

// `apt list --upgradable` (standard output only): each line "name/suite version arch [...]" gives
// "<name> <version>"; the "Listing..." line, lines without "/" and lines without a version add
// nothing.
std::vector<std::string> readAptUpgradable(std::string_view output);

// SoftwareUpdates over brew and the system's updater (softwareupdate, else apt), run at the same
// time; blocks its calling (pool) thread until both have ended. Neither status nor error text
// counts: a missing program, a failure or a time-out gives whatever output there was, usually none.
class CommandUpdates : public SoftwareUpdates
{
public:
    UpdatesInfo checkUpdates() override;
};

} // namespace lw
