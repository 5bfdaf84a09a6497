#include "tests/support/desktop_session.h"

#include "tests/support/process.h"

#include <stdexcept>

namespace lw::test {

using namespace std::chrono_literals;

bool XvfbDisplay::available()
{
    return nettest::haveProgram("Xvfb");
}

XvfbDisplay::XvfbDisplay(const std::filesystem::path& folder)
{
    // Xvfb writes the display number it took to the given descriptor once it accepts clients.
    const auto number = folder / "xvfb-display";
    m_pid = nettest::startProgram({"sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>\"$1\"",
                                   "sh", number.string()},
                                  {}, folder / "xvfb.log");
    std::string text;
    nettest::waitUntil(
        [&] {
            text = std::filesystem::exists(number) ? nettest::readText(number) : std::string();
            return text.find('\n') != std::string::npos || !nettest::isRunning(m_pid);
        },
        20s);
    const auto end = text.find('\n');
    if (end == std::string::npos || end == 0) {
        nettest::stopProgram(m_pid);
        throw std::runtime_error("Xvfb did not start: " + nettest::readText(folder / "xvfb.log"));
    }
    m_name = ":" + text.substr(0, end);
}

XvfbDisplay::~XvfbDisplay()
{
    nettest::stopProgram(m_pid);
}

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
