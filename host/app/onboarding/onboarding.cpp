#include "host/app/onboarding/onboarding.h"

#include "host/server/host_store.h"
#include "platform/defaults.h"

#include <exception>

namespace lw::onboarding {

StepPlace stepPlace(int step, int page)
{
    if (step < page) {
        return StepPlace::before;
    }
    return step == page ? StepPlace::current : StepPlace::after;
}

std::string stepMark(int step, int page)
{
    return stepPlace(step, page) == StepPlace::before ? std::string("\u2713") : std::to_string(step + 1);
}

std::vector<PermissionRow> permissionRows(const PermissionState& state)
{
    std::vector<PermissionRow> rows;
    rows.push_back({"power", "Open at login", "Keeps the Mac reachable after a restart or a power cut.", std::nullopt,
                    state.loginOK, state.loginNeedsApproval ? "Approve\u2026" : "Turn On",
                    PermissionKind::openAtLogin});
    rows.push_back({"folder.fill", "Files (Full Disk Access)",
                    "To browse Desktop, Documents and Downloads from your phone.",
                    "Linux has no Full Disk Access setting: files follow your account's permissions.", state.filesOK,
                    "Allow\u2026", PermissionKind::fullDiskAccess});
    rows.push_back({"display", "Screen Recording",
                    "Only for \u201CLook at the screen\u201D on your phone. Nothing is recorded or kept.", std::nullopt,
                    state.screenOK, "Allow\u2026", PermissionKind::screenRecording});
    // Nothing asks on Linux: a button would do nothing. Once the check has answered no, the row
    // says what is missing instead.
    rows.push_back({"bell.badge.fill", "Notifications",
                    "An alert on this Mac when an agent needs you and no phone is connected.",
                    state.notifKnown && !state.notifOK ? std::optional<std::string>(noNotificationService)
                                                       : std::nullopt,
                    state.notifOK, std::nullopt, std::nullopt});
    rows.push_back({"arrow.clockwise", "Restart and shut down", "Nothing to do now.", std::nullopt, std::nullopt,
                    std::nullopt, std::nullopt});
    return rows;
}

namespace {

bool flag(const std::map<std::string, bool>& hooks, const char* key)
{
    const auto found = hooks.find(key);
    return found != hooks.end() && found->second;
}

AgentRow agentRow(std::string name, bool installed, bool connected, std::string detail,
                  std::optional<std::string> action)
{
    AgentRow row;
    row.name = std::move(name);
    row.installed = installed;
    row.connected = connected;
    row.symbol = !installed ? "minus.circle" : connected ? "checkmark.circle.fill" : "circle";
    row.detail = installed ? std::move(detail) : std::string(notFoundText);
    if (installed) {
        row.action = std::move(action);
    }
    return row;
}

} // namespace

std::vector<AgentRow> agentRows(const std::map<std::string, bool>& hooks)
{
    const bool claude = flag(hooks, "claude");
    const bool codex = flag(hooks, "codexInstalled");
    std::vector<AgentRow> rows;
    rows.push_back(agentRow("Claude Code", flag(hooks, "claudeInstalled"), claude,
                            claude ? "Approvals from your phone are on."
                                   : "Adds three hooks to ~/.claude/settings.json (a backup is kept; your own hooks "
                                     "stay). The agent only waits for your phone while a device is connected. Skip "
                                     "this on a Mac shared with other people's agents.",
                            claude ? std::nullopt : std::optional<std::string>(connectTitle)));
    rows.push_back(agentRow("Codex", codex, codex, "Read from its session logs. Nothing to install.", std::nullopt));
    return rows;
}

std::optional<std::string> pairedLine(const std::vector<PairedDevice>& devices)
{
    if (devices.empty()) {
        return std::nullopt;
    }
    return devices.back().name + std::string(pairedTail);
}

BottomBar bottomBar(int page, bool hasDevices)
{
    BottomBar bar;
    bar.back = page >= 1;
    if (page < pageCount - 1) {
        bar.forward = "Continue";
    } else {
        bar.forward = hasDevices ? "Done" : "Finish Later";
        bar.finishes = true;
    }
    return bar;
}

void finish(Defaults& defaults, HostStore& store)
{
    try {
        defaults.setBool("onboarded", true);
    } catch (const std::exception&) {
        // The guide opens again at the next start; nothing else is lost.
    }
    store.clearPairing();
}

Colours colours(bool dark)
{
    if (dark) {
        return {{0.11, 0.106, 0.098}, {0.137, 0.133, 0.122}, {0.95, 0.94, 0.92}};
    }
    return {{0.969, 0.961, 0.941}, {0.937, 0.929, 0.906}, {0.11, 0.106, 0.098}};
}

bool isDark(int windowLightness)
{
    return windowLightness < 128;
}

} // namespace lw::onboarding
