#pragma once
// The software updates waiting on the machine: the system's own updates and the Homebrew packages
// that are out of date. The system's updates are those softwareupdate offers where it exists (a
// Mac), else the package updates apt has waiting (`apt list --upgradable`). Homebrew is found in
// the runner's folders, which hold Homebrew on Linux's too. It only looks; nothing is installed
// from here.
//
// Thread-safety: the readers are pure functions; CommandUpdates may be asked from many threads at
// once.

#include "host/machine/machine_services.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// time. Neither status nor error text counts: a missing program, a failure or a time-out gives
// whatever output there was, usually none.
//
// One check runs at a time: every caller who asks while it runs gets its answer, and the answer
// is reused for `reuseFor` after it was made, since a check costs several processes for seconds
// and the waiting updates change slowly. Without this, phones asking at once each started apt
// and brew of their own and filled the pool that carries every phone's calls.
class CommandUpdates : public SoftwareUpdates
{
public:
    struct Options
    {
        std::chrono::steady_clock::duration reuseFor = std::chrono::minutes{1};
        // The clock the reuse is measured on; tests move it by hand.
        std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    };

    CommandUpdates();
    explicit CommandUpdates(Options options);

    // Blocks its calling (pool) thread until the answer is there.
    UpdatesInfo checkUpdates() override;
    // The caller that starts a check runs it on its own thread; those who join it return at once.
    void checkUpdatesThen(std::function<void(UpdatesInfo)> done) override;

private:
    // Runs both commands; blocks until both have ended.
    static UpdatesInfo runCheck();

    Options m_options;
    std::mutex m_lock;
    // The last answer and when it was made; absent until a check has finished.
    std::optional<std::pair<UpdatesInfo, std::chrono::steady_clock::time_point>> m_answer;
    // Whether a check runs now, and who waits for it.
    bool m_running = false;
    std::vector<std::function<void(UpdatesInfo)>> m_waiting;
};

} // namespace lw
