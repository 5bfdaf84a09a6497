#pragma once

// What the settings window shows, without widgets: its texts, the approval-wait choices, the
// Claude Code button, the listening port, a device's detail line and the rows of the activity
// list.
//
// Thread-safety: plain values and pure functions.

#include "host/app/settings/date_text.h"
#include "kit/model/value.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::settingstext {

inline constexpr std::string_view windowTitle = "Lanternwick Settings";
inline constexpr std::string_view general = "General";
inline constexpr std::string_view devices = "Devices";
inline constexpr std::string_view activity = "Activity";
inline constexpr std::string_view openAtLogin = "Open at login";
inline constexpr std::string_view approvalWait = "If nobody answers an approval";
inline constexpr std::string_view claudeCode = "Claude Code";
inline constexpr std::string_view connect = "Connect";
inline constexpr std::string_view disconnect = "Disconnect";
inline constexpr std::string_view listeningOn = "Listening on";
inline constexpr std::string_view macId = "This Mac's ID";
inline constexpr std::string_view noDevices = "No device paired yet. Use Pair a Device\u2026 in the menu.";
inline constexpr std::string_view connected = "Connected";
inline constexpr std::string_view readOnly = "Read-only";
inline constexpr std::string_view remove = "Remove";
inline constexpr std::string_view noActivity = "Actions taken from your devices show up here.";

} // namespace lw::settingstext

namespace lw {

// The user default that holds how long an approval waits for the phone, in seconds.
inline constexpr std::string_view approvalWaitKey = "approvalWaitSeconds";
// What the picker shows while the default is missing.
inline constexpr double defaultApprovalWait = 300;

struct WaitChoice
{
    double seconds;
    std::string_view title;
};

inline constexpr std::array<WaitChoice, 3> waitChoices{{
    {60, "Ask in the terminal after 1 minute"},
    {300, "Ask in the terminal after 5 minutes"},
    {900, "Ask in the terminal after 15 minutes"},
}};

// The picker's selection for the stored value: missing reads as the default; any value not on
// offer selects nothing (-1) and is left as it is.
int waitChoiceIndex(std::optional<double> stored);

struct ClaudeButton
{
    enum class Action
    {
        connect,
        disconnect,
    };
    Action action;
    std::string_view title;
    bool enabled;

    bool operator==(const ClaudeButton&) const = default;
};

// From `hookStatus()`; a missing key counts as false. Disconnect while our hooks are in the
// settings, whether or not Claude Code is found; else Connect, only when it is installed.
ClaudeButton claudeButton(const std::map<std::string, bool>& hooks);

// "port <n>", or "—" before the listener has one.
std::string listeningText(std::optional<std::uint16_t> port);

// "<platform> · paired <date>", then " · last seen <relative>" when the device was seen.
std::string deviceDetail(const std::string& platform, Date paired, std::optional<Date> lastSeen, Date now,
                         const DateStyle& style = {});
// The same line after the platform (" · paired <date>…"): the part a long platform text, which the
// phone chose, must never push out of sight.
std::string deviceDetailTail(Date paired, std::optional<Date> lastSeen, Date now, const DateStyle& style = {});

// The activity list reads this many of the newest audit lines.
inline constexpr std::size_t activityLines = 200;

struct AuditRow
{
    std::string main;    // the action, or the whole line when it has fewer than three fields
    std::string caption; // the time and the device joined with " · "; parts that are missing left out

    bool operator==(const AuditRow&) const = default;
};

// One audit line ("<time>\t<device>\t<action>[\t<detail>]"), split at tabs with empty pieces
// dropped. The detail is not shown; a time that does not read is left out of the caption.
AuditRow auditRow(std::string_view line, const DateStyle& style = {});

} // namespace lw
