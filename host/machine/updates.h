#pragma once
// The software updates waiting on the machine: the system updates softwareupdate offers and the
// Homebrew packages that are out of date. It only looks; nothing is installed from here.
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

// SoftwareUpdates over brew and softwareupdate, run at the same time; blocks its calling (pool)
// thread until both have ended. Neither status nor error text counts: a missing program (both,
// on Linux), a failure or a time-out gives whatever output there was, usually none.
class CommandUpdates : public SoftwareUpdates
{
public:
    UpdatesInfo checkUpdates() override;
};

} // namespace lw
