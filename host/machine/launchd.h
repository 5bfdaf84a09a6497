#pragma once

// The user's launchd jobs: listed from `launchctl list` and the LaunchAgents folders, started,
// stopped and restarted with `launchctl` in the user's graphical domain. On a host without
// launchctl the listing is empty (there are no LaunchAgents folders either) and every change
// answers the runner's "launchctl is not installed".
//
// Thread-safety: no state but the options, fixed when made; any thread, many at once.

#include "host/machine/machine_services.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// One job line of `launchctl list`.
struct LaunchctlJob
{
    std::optional<std::int32_t> pid;
    std::optional<std::int32_t> lastExit;
    std::string label;
    friend bool operator==(const LaunchctlJob&, const LaunchctlJob&) = default;
};

// The job lines of `launchctl list` output: the first non-empty line (the column headings) is
// dropped whatever it says; tab-separated fields, at least three; the pid and the last exit
// status read strictly (launchctl's "-" is absent). Unless `includeSystem`, Apple's own jobs,
// application jobs and anonymous jobs are left out.
std::vector<LaunchctlJob> parseLaunchctlList(std::string_view output, bool includeSystem);

// The "Label" string of an XML property list whose top level is a dictionary; absent for a
// binary plist, a label that is not a string, or text that is not a well-formed plist.
std::optional<std::string> plistLabel(std::string_view text);

// Signed decimal within Int32: an optional "+" or "-", then digits, nothing else.
std::optional<std::int32_t> strictInt32(std::string_view text);

// A listed service and whether it failed, which the row alone may not tell (a systemd unit's
// state is not part of it).
struct ListedService
{
    ServiceRow row;
    bool failed = false;
};

// Whether a row's job has no process and last exited with a status other than 0.
bool exitedBadly(const ServiceRow& row);

// The rows in the order the phone shows them: failed, then running (with a pid), then the rest,
// each group by label in byte order; stable.
std::vector<ServiceRow> orderServices(std::vector<ListedService> listed);

class Launchd final : public ServiceControl
{
public:
    struct Options
    {
        // The home folder; absent: expandPath("~") at each call.
        std::optional<std::string> home;
        // The machine-wide agents folder.
        std::string systemAgents = "/Library/LaunchAgents";
        std::chrono::milliseconds listTimeout = std::chrono::seconds{10};
        std::chrono::milliseconds printTimeout = std::chrono::seconds{10};
        std::chrono::milliseconds changeTimeout = std::chrono::seconds{30};
        std::chrono::milliseconds grace = std::chrono::seconds{2};
    };

    Launchd();
    explicit Launchd(Options options);

    std::vector<ServiceRow> listServices(bool includeSystem) override;
    Reply serviceControl(const std::string& label, ServiceAction action) override;

    // Label -> plist path from the user's LaunchAgents folder, then the machine's (which wins).
    std::map<std::string, std::string> launchAgentPlists() const;

    // "gui/<uid>" of the user the host runs as.
    static const std::string& domain();

private:
    std::string home() const;

    Options m_options;
};

} // namespace lw
