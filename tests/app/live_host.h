#pragma once

// The real host inside the widget tests' process: a HostContext over temporary data and config
// folders, listening on 127.0.0.1 on a free port without advertising, away access off, whose
// main queue is the Qt event loop as in the app. Invites name 127.0.0.1, so the phone's
// command-line stand-in (lw-phone), run as its own process, reaches it. Make it on the GUI thread.

#include "host/server/host_context.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

class LiveHost
{
public:
    LiveHost();
    ~LiveHost();
    LiveHost(const LiveHost&) = delete;
    LiveHost& operator=(const LiveHost&) = delete;

    HostContext& context() { return *m_context; }
    HostStore& store() { return *m_context->store; }
    const TempFolder& temp() const { return m_temp; }

    // Spins the event loop until the listener has its port; false after 10 s.
    bool waitForPort();

    // Runs lw-phone with these arguments to its end while the event loop keeps serving the host
    // (the host answers a phone from its main queue). Standard output and error together.
    nettest::ProgramResult phone(std::vector<std::string> arguments,
                                 std::chrono::milliseconds timeout = std::chrono::seconds{30});
    // Starts lw-phone in the background; stopped at the end if still running.
    pid_t startPhone(std::vector<std::string> arguments, const std::string& logName);

private:
    TempFolder m_temp;
    std::unique_ptr<PathsOverride> m_paths;
    std::unique_ptr<HostContext> m_context;
    std::vector<pid_t> m_started;
    int m_runs = 0;
};

} // namespace lw::test
