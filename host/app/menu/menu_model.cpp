#include "host/app/menu/menu_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>

namespace lw {

std::string relativeAge(Date date, Date now)
{
    const double seconds = std::trunc(now.seconds - date.seconds);
    // A date in the far past or future must not overflow the conversion.
    const std::int64_t age = std::isfinite(seconds) ? static_cast<std::int64_t>(std::clamp(seconds, -1e15, 1e15)) : 0;
    if (age < 60) {
        return "now";
    }
    if (age <= 3599) {
        return std::to_string(age / 60) + "m";
    }
    if (age > 86399) {
        return std::to_string(age / 86400) + "d";
    }
    return std::to_string(age / 3600) + "h";
}

std::string statusLine(const std::optional<std::string>& lastError, std::size_t connectedDevices,
                       std::size_t pairedDevices)
{
    if (lastError) {
        return *lastError;
    }
    if (connectedDevices > 0) {
        return std::to_string(connectedDevices) + (connectedDevices == 1 ? " device" : " devices") + " connected";
    }
    return "Ready \u00B7 " + std::to_string(pairedDevices) + " paired";
}

std::string_view deviceSymbol(std::string_view platform)
{
    std::string lower(platform);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("ipad") != std::string::npos) {
        return "ipad";
    }
    if (lower.find("watch") != std::string::npos) {
        return "applewatch";
    }
    return "iphone";
}

std::vector<Run> unfinishedRuns(const std::vector<Run>& sorted)
{
    std::vector<Run> runs;
    std::copy_if(sorted.begin(), sorted.end(), std::back_inserter(runs),
                 [](const Run& run) { return run.state != Run::State::done; });
    return runs;
}

bool refreshRuns(std::vector<Run>& shown, const std::vector<Run>& sorted)
{
    auto runs = unfinishedRuns(sorted);
    if (runs == shown) {
        return false;
    }
    shown = std::move(runs);
    return true;
}

std::vector<FooterItem> footerItems(const FooterState& state)
{
    std::vector<FooterItem> items;
    if (!state.onboarded) {
        items.push_back({FooterAction::finishSetup, "Finish Setup\u2026"});
    }
    items.push_back({FooterAction::pairDevice, "Pair a Device\u2026"});
    if (state.updater && state.update) {
        items.push_back({FooterAction::installUpdate, state.update->busy
                                                          ? "Installing " + state.update->version + "\u2026"
                                                          : "Install Update (" + state.update->version + ")"});
    }
    items.push_back({FooterAction::settings, "Settings\u2026"});
    items.push_back({FooterAction::setupGuide, "Setup Guide"});
    items.push_back({FooterAction::website, "lanternwick.app"});
    if (state.updater) {
        items.push_back({FooterAction::checkForUpdates, "Check for Updates\u2026"});
    }
    items.push_back({FooterAction::quit, "Quit Lanternwick"});
    return items;
}

} // namespace lw
