#pragma once

// Power actions: sleep, restart, shut down, lock, display sleep and keep-awake. On a Mac they go
// through pmset and osascript, and keep-awake is one long-running caffeinate process. On Linux,
// which has none of those, systemd and logind do the same work: `systemctl suspend`, `reboot`
// and `poweroff`, `loginctl lock-session`, the X display's DPMS "off" level for display sleep, and
// one long-running `systemd-inhibit ... sleep infinity` held exactly as caffeinate is. A program
// that is missing answers the runner's "<name> is not installed"; a failing one its own text.
//
// Thread-safety: any thread, many at once. The keep-awake process is one handle under a mutex,
// so concurrent keep-awake calls leave exactly one process.

#include "host/machine/machine_services.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lw {

// Which programs carry out the actions.
enum class PowerTools
{
    macOS,   // pmset, osascript, caffeinate
    systemd, // systemctl, loginctl, systemd-inhibit, DPMS
};

// macOS where pmset is installed, else systemd.
PowerTools hostPowerTools();

// The answer to display sleep where no X11 display is reachable.
inline constexpr std::string_view noDisplayToSleep = "There's no X11 display to put to sleep.";
// The answer to display sleep on an X11 display without DPMS.
inline constexpr std::string_view displayCannotSleep = "This X11 display can't be put to sleep.";

class Power final : public PowerControl
{
public:
    struct Options
    {
        PowerTools tools = PowerTools::macOS;
        // macOS: started by absolute path with the single argument "-dimsu". With systemd the
        // keep-awake program is systemd-inhibit, looked up in the runner's folders at each call.
        std::string keepAwakeProgram = "/usr/bin/caffeinate";
        std::chrono::milliseconds timeout = std::chrono::seconds{30};
        // The X display whose monitors display sleep switches off (systemd): the one the screen
        // picture uses, read at each call; empty means none.
        std::function<std::string()> display;
    };

    // The tools of this host (hostPowerTools()).
    Power();
    explicit Power(Options options);
    ~Power() override;

    Reply powerAction(PowerAction action) override;

    // The keep-awake process's pid while one is held and still running, else 0. For tests.
    int keepAwakePid();

private:
    struct Process;

    Reply keepAwake();
    Reply letSleep();
    Reply displayOff();

    Options m_options;
    std::mutex m_lock;
    std::shared_ptr<Process> m_keepAwake; // under m_lock
};

} // namespace lw
