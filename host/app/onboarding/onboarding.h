#pragma once

// What the onboarding window shows, without widgets: its four steps and their sidebar marks, the
// texts of its pages, the permission and agent rows as the current state makes them, the bottom
// bar, the pairing page's line for the last paired device, the window's colours, and finishing.
//
// The texts are the product's own words (Mac, iPhone, App Store included), except three that
// would be false here because nothing asks for permissions on this desktop: the permissions
// page's introduction loses its first sentence, the Files row says why there is no setting, and
// the Restart row says only that there is nothing to do.
//
// Thread-safety: pure functions and constants; finish() on the main queue (the host state's).

#include "host/app/onboarding/permissions.h"
#include "kit/model/device.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class Defaults;
class HostStore;

namespace onboarding {

inline constexpr std::string_view windowTitle = "Welcome to Lanternwick";
inline constexpr int windowWidth = 780;
inline constexpr int windowHeight = 560;

struct Step
{
    std::string_view icon;
    std::string_view title;
};
inline constexpr std::array<Step, 4> steps{{
    {"hand.wave.fill", "Welcome"},
    {"lock.shield.fill", "Permissions"},
    {"checklist", "Agents"},
    {"iphone.gen3", "Pair iPhone"},
}};
inline constexpr int pageCount = static_cast<int>(steps.size());
inline constexpr int pairPage = pageCount - 1;

// Where a step stands against the page shown.
enum class StepPlace
{
    before,
    current,
    after,
};
StepPlace stepPlace(int step, int page);
// "✓" for a step before the page shown (whether or not anything was done there), else its number.
std::string stepMark(int step, int page);

inline constexpr std::string_view sidebarTitle = "Lanternwick";
inline constexpr std::string_view sidebarHint = "You can open this guide again from the menu bar: Setup Guide.";

// Page 0.
inline constexpr std::string_view welcomeTitle = "This Mac, from your iPhone";
inline constexpr std::string_view welcomeIntro =
    "Lanternwick stays in the menu bar and lets your iPhone and iPad see and run this Mac, from the couch or from "
    "anywhere. Setup takes about two minutes.";
struct Feature
{
    std::string_view icon;
    std::string_view title;
    std::string_view text;
};
inline constexpr std::array<Feature, 4> features{{
    {"gauge.with.dots.needle.67percent", "The machine",
     "Health, processes, services, Docker, ports, power, files and the screen."},
    {"terminal.fill", "Terminal and tmux", "Real terminals and your tmux sessions, with a proper keyboard."},
    {"checklist", "Coding agents", "Claude Code and Codex runs: every step, and approvals when they need you."},
    {"lock.fill", "Private by design",
     "End-to-end encrypted. Only devices you pair here can connect, and you can remove them any time."},
}};

// Page 1.
inline constexpr std::string_view permissionsTitle = "Permissions";
inline constexpr std::string_view permissionsIntro =
    "All are optional: skip what you don't need, the app says later if a feature needs it.";
inline constexpr std::string_view grantedText = "On";
// Under the Notifications row once the check found no notification service: there is nothing
// to allow on Linux, only a service to start.
inline constexpr std::string_view noNotificationService = "No notification service is running on this desktop.";

// The permissions as the page last read them.
struct PermissionState
{
    bool screenOK = false;
    bool filesOK = false;
    bool notifOK = false;
    bool loginOK = false;
    bool loginNeedsApproval = false;
    // The notifications check has answered in this showing.
    bool notifKnown = false;
};

struct PermissionRow
{
    std::string icon;
    std::string title;
    std::string why;
    // A caption under `why`.
    std::optional<std::string> note;
    // True: granted ("On"); false: not granted; absent: nothing to grant.
    std::optional<bool> done;
    // The button's title while not granted; absent: no button.
    std::optional<std::string> action;
    // What the button asks for.
    std::optional<PermissionKind> kind;

    bool operator==(const PermissionRow&) const = default;
};
// The five rows: Open at login, Files, Screen Recording, Notifications, Restart and shut down.
std::vector<PermissionRow> permissionRows(const PermissionState& state);

// Page 2.
inline constexpr std::string_view agentsTitle = "Your coding agents";
inline constexpr std::string_view agentsIntro =
    "Lanternwick reads the agents' own session logs, so your phone shows real steps, diffs and questions. To approve "
    "from your phone, Claude Code needs a small hook.";
inline constexpr std::string_view tmuxLine =
    "Agents running in tmux can also be answered right in their terminal from your phone, with or without hooks.";
inline constexpr std::string_view notFoundText = "Not found on this Mac.";
inline constexpr std::string_view connectTitle = "Connect";

struct AgentRow
{
    std::string name;
    bool installed = false;
    bool connected = false;
    // "minus.circle" (not installed), "checkmark.circle.fill" (connected) or "circle".
    std::string symbol;
    // The text under the name: the agent's detail when installed, else notFoundText.
    std::string detail;
    // The button's title; only for an installed agent that has one.
    std::optional<std::string> action;

    bool operator==(const AgentRow&) const = default;
};
// Claude Code, then Codex, from hookStatus()'s answer (a missing key counts as false).
std::vector<AgentRow> agentRows(const std::map<std::string, bool>& hooks);

// Page 3.
inline constexpr std::string_view pairTitle = "Pair your iPhone";
inline constexpr std::array<std::string_view, 3> pairSteps{
    "Install Lanternwick from the App Store.",
    "Open it and tap this Mac in the list, or Scan Pairing Code.",
    "Click Allow here, or point the camera at the code.",
};
inline constexpr std::string_view wifiLine =
    "Same Wi-Fi the first time. The code works once and expires in 10 minutes.";
inline constexpr std::string_view appStoreTitle = "No iPhone app yet?";
inline constexpr std::string_view appStoreText =
    "Scan this with the iPhone camera to get Lanternwick on the App Store. It's a download link, not the pairing "
    "code.";
// There is no store entry to point at: the small code leads to the product's web site.
inline constexpr std::string_view appStoreCode = "https://lanternwick.app";
inline constexpr std::string_view pairingCodeCaption = "Pairing code";
inline constexpr std::string_view newCodeTitle = "New Code";
// "<name> is paired" for the last device in the list; absent while there is none. A long name
// is shortened on screen, never this tail.
inline constexpr std::string_view pairedTail = " is paired";
std::optional<std::string> pairedLine(const std::vector<PairedDevice>& devices);

// The bar under the page.
struct BottomBar
{
    bool back = false;
    // "Continue", "Done" or "Finish Later"; the default button.
    std::string forward;
    // True when `forward` finishes the guide.
    bool finishes = false;

    bool operator==(const BottomBar&) const = default;
};
BottomBar bottomBar(int page, bool hasDevices);

// Ends the guide: `onboarded` = true, then the invite is withdrawn (`pairing`, `pairingExpires`).
// A defaults file that cannot be written leaves the guide to open again at the next start; the
// invite is withdrawn all the same.
void finish(Defaults& defaults, HostStore& store);

// Red, green and blue from 0 to 1.
struct Colour
{
    double red = 0;
    double green = 0;
    double blue = 0;

    bool operator==(const Colour&) const = default;
};
struct Colours
{
    Colour background;
    Colour sidebar;
    Colour text;

    bool operator==(const Colours&) const = default;
};
Colours colours(bool dark);
// Dark when the window colour's lightness (0 to 255) is below 128.
bool isDark(int windowLightness);

} // namespace onboarding
} // namespace lw
