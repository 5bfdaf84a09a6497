#pragma once

// Power actions: sleep, restart, shut down, lock, display sleep through pmset and osascript,
// and keep-awake through one long-running caffeinate process. On a host without those programs
// each action answers the runner's "<name> is not installed", and keep-awake the launch error.
//
// Thread-safety: any thread, many at once. The keep-awake process is one handle under a mutex,
// so concurrent keep-awake calls leave exactly one process.

#include "host/machine/machine_services.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace lw {

class Power final : public PowerControl
{
public:
    struct Options
    {
        // Started by absolute path with the single argument "-dimsu".
        std::string keepAwakeProgram = "/usr/bin/caffeinate";
        std::chrono::milliseconds timeout = std::chrono::seconds{30};
    };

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

    Options m_options;
    std::mutex m_lock;
    std::shared_ptr<Process> m_keepAwake; // under m_lock
};

} // namespace lw
