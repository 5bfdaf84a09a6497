#include "tests/app/live_host.h"

#include "platform/defaults.h"

#include <QTest>
#include <cstdlib>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace lw::test {

LiveHost::LiveHost()
{
    // The keychain reads $XDG_DATA_HOME itself; the other folders follow the override.
    ::setenv("XDG_DATA_HOME", (m_temp / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_temp / "config").c_str(), 1);
    m_paths = std::make_unique<PathsOverride>(m_temp / "data", m_temp / "config");
    HostContext::Options options;
    options.appFolder = m_temp / "data" / "Lanternwick";
    options.defaultsFile = m_temp / "config" / "Lanternwick" / "defaults.json";
    Defaults(*options.defaultsFile).setBool("awayAccess", false);
    options.storeSources.computerName = [] { return std::string("Studio"); };
    options.storeSources.interfaces = [] {
        LanInterfaces lan;
        lan.interfaces = std::vector{InterfaceAddress{"eth0", AF_INET, IFF_UP, "127.0.0.1"}};
        return lan;
    };
    options.server.port = 0;
    options.server.listener.address = "127.0.0.1";
    options.server.advertise = false;
    m_context = std::make_unique<HostContext>(std::move(options));
    m_context->start();
}

LiveHost::~LiveHost()
{
    for (const pid_t pid : m_started) {
        nettest::stopProgram(pid);
    }
    m_context.reset();
}

bool LiveHost::waitForPort()
{
    return QTest::qWaitFor([&] { return store().port().has_value(); }, 10000);
}

nettest::ProgramResult LiveHost::phone(std::vector<std::string> arguments, std::chrono::milliseconds timeout)
{
    const std::filesystem::path log = m_temp / ("phone-" + std::to_string(++m_runs) + ".log");
    arguments.insert(arguments.begin(), LW_PHONE_PATH);
    const pid_t pid = nettest::startProgram(arguments, {}, log);
    nettest::ProgramResult result;
    int status = 0;
    const bool ended = QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                       static_cast<int>(timeout.count()));
    if (!ended) {
        nettest::stopProgram(pid);
    } else if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.output = readFile(log);
    return result;
}

pid_t LiveHost::startPhone(std::vector<std::string> arguments, const std::string& logName)
{
    arguments.insert(arguments.begin(), LW_PHONE_PATH);
    const pid_t pid = nettest::startProgram(arguments, {}, m_temp / logName);
    m_started.push_back(pid);
    return pid;
}

} // namespace lw::test
