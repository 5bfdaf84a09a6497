#include "host/app/onboarding/permissions.h"

#include "platform/defaults.h"
#include "platform/login_item.h"
#include "platform/screen.h"

#include <cstdlib>
#include <exception>

namespace lw {

std::string notificationsLink(std::string_view bundleIdentifier)
{
    return "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=" + std::string(bundleIdentifier);
}

bool isSystemSettingsLink(std::string_view url)
{
    constexpr std::string_view scheme = "x-apple.systempreferences:";
    if (url.size() < scheme.size()) {
        return false;
    }
    // URL schemes are case-insensitive.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

bool hasFullDiskAccess()
{
    return true;
}

bool screenRecordingGranted()
{
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0' && screen::displayOpens(display);
}

LoginItemStatus loginItemStatus()
{
    return loginItemEnabled() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
}

void registerLoginItem()
{
    try {
        setLoginItem(true, currentExecutable());
    } catch (const std::exception&) {
        // Dropped: the permissions page's next check shows the entry is still missing.
    }
}

void requestPermission(PermissionKind kind, const PermissionProbes& probes, Defaults& defaults)
{
    switch (kind) {
    case PermissionKind::screenRecording:
        if (!probes.screenRecording()) {
            // Read, then set: the first request is remembered even though no prompt exists here.
            if (!defaults.boolValue(askedScreenKey).value_or(false)) {
                try {
                    defaults.setBool(askedScreenKey, true);
                } catch (const std::exception&) {
                    // Dropped: a request reports nothing.
                }
            }
        }
        break;
    case PermissionKind::openAtLogin: probes.registerLoginItem(); break;
    case PermissionKind::fullDiskAccess:
    case PermissionKind::notifications: break;
    }
}

} // namespace lw
