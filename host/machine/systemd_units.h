#pragma once

// The user's services on a Linux host: systemd units stand for the per-user launchd domain. The
// user's own manager (`systemctl --user`) gives the rows; `includeSystem` adds the system
// manager's. Units are listed from `list-units` with their state from one `show`, and the user's
// unit files the manager has not loaded (those in the home folder) are added the way launchd's
// unloaded LaunchAgents are. start, stop and restart run `systemctl [--user] <action> <unit>`
// and answer with systemctl's own text on failure.
//
// Without a user manager (a container, a session without one) the listing holds the user's
// unloaded unit files only, and an action answers systemctl's sentence.
//
// Thread-safety: no state but the options, fixed when made; any thread, many at once.

#include "host/machine/machine_services.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The names in `systemctl list-units --output=json` (the "unit" of each object) or
// `systemctl list-unit-files --output=json` (the "unit_file"), in systemctl's order. Text that is
// not a JSON array gives none; an element without a string name is skipped.
std::vector<std::string> readUnitNames(std::string_view json);
std::vector<std::string> readUnitFileNames(std::string_view json);

// One unit's block of `systemctl show -p Id,MainPID,ExecMainStatus,
// ExecMainStartTimestampMonotonic,FragmentPath,ActiveState`.
struct UnitState
{
    std::string id;
    std::optional<std::int32_t> mainPid;        // absent when 0 or unreadable
    std::optional<std::int32_t> execMainStatus; // absent until the unit's main process has run
    std::string fragmentPath;                   // the unit file; empty when there is none
    std::string activeState;
    friend bool operator==(const UnitState&, const UnitState&) = default;
};

// The blocks of `systemctl show` output (Key=Value lines, blocks separated by blank lines),
// those with an Id. Keys come in systemd's own order, not the order asked, so each is read by name.
std::vector<UnitState> readUnitStates(std::string_view output);

// The properties the listing asks `systemctl show` for.
inline constexpr std::string_view unitStateProperties =
    "Id,MainPID,ExecMainStatus,ExecMainStartTimestampMonotonic,FragmentPath,ActiveState";

// The answer to a label that isn't a service's name (isServiceName).
inline constexpr std::string_view notAServiceName = "That isn't a service name.";

// Whether a label names one service unit and nothing else: "<name>.service", at most 255 bytes,
// of letters, digits and ":", "_", ".", "@" and "-" only, not beginning with "-" (an option to
// systemctl) or "@". systemctl reads "*", "?", "[" as a pattern over every loaded unit (`stop *`
// stops them all) and takes any unit type (exit.target, reboot.target), so neither may pass;
// "\" escapes are refused with them.
bool isServiceName(std::string_view label);

class SystemdUnits final : public ServiceControl
{
public:
    struct Options
    {
        // The home folder; absent: expandPath("~") at each call.
        std::optional<std::string> home;
        // $XDG_CONFIG_HOME and $XDG_DATA_HOME as the host sees them; absent: read from the
        // environment at each call. Empty or relative values count as unset, as systemd has it.
        std::optional<std::string> configHome;
        std::optional<std::string> dataHome;
        std::chrono::milliseconds listTimeout = std::chrono::seconds{10};
        std::chrono::milliseconds showTimeout = std::chrono::seconds{10};
        std::chrono::milliseconds changeTimeout = std::chrono::seconds{30};
    };

    SystemdUnits();
    explicit SystemdUnits(Options options);

    std::vector<ServiceRow> listServices(bool includeSystem) override;
    // The user's manager when it knows the unit, else the system's.
    Reply serviceControl(const std::string& label, ServiceAction action) override;

    // Where the user's own unit files live, by systemd's own rule: $XDG_CONFIG_HOME/systemd/user
    // (default <home>/.config/…), then $XDG_DATA_HOME/systemd/user (default
    // <home>/.local/share/…).
    std::vector<std::string> userUnitFolders() const;

private:
    std::string home() const;

    Options m_options;
};

} // namespace lw
