#include "tests/support/session_bus.h"

#include "tests/support/process.h"

#include <stdexcept>

namespace lw::test {

using namespace std::chrono_literals;

bool SessionBus::available()
{
    return nettest::haveProgram("dbus-daemon");
}

SessionBus::SessionBus(const std::filesystem::path& folder)
{
    const auto socket = folder / "session-bus";
    m_address = "unix:path=" + socket.string();
    m_pid = nettest::startProgram({"dbus-daemon", "--session", "--address=" + m_address, "--nofork", "--print-pid"},
                                  {}, folder / "session-bus.log");
    if (!nettest::waitUntil([&] { return std::filesystem::exists(socket) || !nettest::isRunning(m_pid); }, 20s) ||
        !std::filesystem::exists(socket)) {
        nettest::stopProgram(m_pid);
        throw std::runtime_error("dbus-daemon did not start: " + nettest::readText(folder / "session-bus.log"));
    }
}

SessionBus::~SessionBus()
{
    nettest::stopProgram(m_pid);
}

} // namespace lw::test
