#pragma once

// The privacy permissions the host benefits from, as this desktop has them. On a Mac the user
// grants each in System Settings; here:
//  - Full Disk Access has no counterpart: files follow the account's own permissions, so it
//    counts as granted and there is nothing to ask;
//  - Screen Recording is whether the X11 display opens (the screen picture's own probe); there is
//    no prompt and no list to add the app to, so a request only records that it was asked;
//  - Notifications is whether a notification server owns org.freedesktop.Notifications on the
//    session bus; it needs the bus, so the windowed app asks it (host/app/gui/permission_helper.h).
//    There is nothing to request: without a server the app can do nothing about it;
//  - Open at login is the autostart entry (platform/login_item.h); nothing ever waits for the
//    user's approval, so the status is enabled or not registered.
//
// Thread-safety: plain functions and values; the checks may run on any thread.

#include <functional>
#include <string>
#include <string_view>

namespace lw {

class Defaults;

enum class PermissionKind
{
    fullDiskAccess,
    screenRecording,
    notifications,
    openAtLogin,
};

enum class LoginItemStatus
{
    notRegistered,
    enabled,
    // Kept for the rows' "Approve…" wording; the autostart entry never waits for approval.
    requiresApproval,
};

// Set true the first time Screen Recording is requested while it is not granted; never set back.
inline constexpr std::string_view askedScreenKey = "askedScreen";

// The System Settings links of a Mac. They are never handed to the desktop (xdg-open would only
// show an error), see isSystemSettingsLink.
inline constexpr std::string_view fullDiskAccessLink =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles";
inline constexpr std::string_view screenRecordingLink =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_ScreenCapture";
// The Notifications pane for the app with this bundle identifier ("?id=" alone without one).
std::string notificationsLink(std::string_view bundleIdentifier);
bool isSystemSettingsLink(std::string_view url);

// Always true: there is no privacy database to be kept out of.
bool hasFullDiskAccess();
// Whether the display named by DISPLAY opens; false when DISPLAY is unset or empty.
bool screenRecordingGranted();
// The autostart entry: enabled when it exists and is not switched off.
LoginItemStatus loginItemStatus();
// Writes the autostart entry for the running executable; an error is dropped (the caller's next
// check shows the outcome).
void registerLoginItem();

// The checks and the login item's registration the requests and the onboarding window use;
// tests put fakes in their place.
struct PermissionProbes
{
    std::function<bool()> screenRecording = screenRecordingGranted;
    std::function<bool()> fullDiskAccess = hasFullDiskAccess;
    std::function<LoginItemStatus()> loginItem = loginItemStatus;
    std::function<void()> registerLoginItem = lw::registerLoginItem;
};

// Asks for a permission and returns at once; nothing is reported back. Screen Recording: when the
// check fails, `askedScreen` is set true (a granted check leaves it alone); open at login: the
// entry is written. The other two have nothing to ask here. A defaults file that cannot be written
// is dropped like every other failure of a request.
void requestPermission(PermissionKind kind, const PermissionProbes& probes, Defaults& defaults);

} // namespace lw
