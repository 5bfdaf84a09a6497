#pragma once

// What the tray's panel shows, without widgets: the status line under the computer's name, the
// age captions of runs and devices, a device's symbol, the runs it lists and the footer's items.
//
// Thread-safety: pure functions and plain values.

#include "kit/model/run.h"
#include "kit/model/value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The agent hub's published copy of its runs, in run order; read on the main queue without
// waiting on the hub. Null or empty: no runs.
using RunsSource = std::function<std::shared_ptr<const std::vector<Run>>()>;

// The panel lists at most this many unfinished runs.
inline constexpr std::size_t menuRunRows = 6;

// The age of `date` at `now` in whole seconds cut toward zero: below 60 (the future too) "now",
// up to 3,599 "<n>m", above 86,399 "<n>d", else "<n>h".
std::string relativeAge(Date date, Date now);

// The line under the computer's name: the host's last error as it is; else "1 device connected"
// or "<n> devices connected" while devices are connected; else "Ready · <m> paired".
std::string statusLine(const std::optional<std::string>& lastError, std::size_t connectedDevices,
                       std::size_t pairedDevices);

// The icon of a device row from its platform, in any letter case: "ipad", "applewatch" or
// "iphone".
std::string_view deviceSymbol(std::string_view platform);

// The runs the panel keeps from the hub's sorted copy: every run but the finished ones, in order
// (failed runs stay).
std::vector<Run> unfinishedRuns(const std::vector<Run>& sorted);

// Replaces `shown` with the unfinished runs of `sorted` when they differ element by element;
// true when it changed. An equal refresh leaves `shown` untouched, so nothing is redrawn.
bool refreshRuns(std::vector<Run>& shown, const std::vector<Run>& sorted);

enum class FooterAction
{
    finishSetup,
    pairDevice,
    installUpdate,
    settings,
    setupGuide,
    website,
    checkForUpdates,
    quit,
};

struct FooterItem
{
    FooterAction action;
    std::string title;

    bool operator==(const FooterItem&) const = default;
};

// The updater's offer as the footer shows it.
struct UpdateOffer
{
    std::string version;
    bool busy = false;
};

// What the footer reads each time the panel is shown.
struct FooterState
{
    bool onboarded = false;
    // Whether an updater runs in this app; without one its two items are left out.
    bool updater = false;
    std::optional<UpdateOffer> update;
};

// The footer's items in order; a divider goes before `website`.
std::vector<FooterItem> footerItems(const FooterState& state);

inline constexpr std::string_view websiteUrl = "https://lanternwick.app";

} // namespace lw
