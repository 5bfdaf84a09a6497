#pragma once

// A desktop of its own for tests: an X server (Xvfb, which picks a free display number and
// reports it through -displayfd) and a private session bus (dbus-daemon on a socket in the
// test's folder). Both are stopped by their pids when the object goes, and die with the test
// process. Each constructor throws std::runtime_error when its program does not come up.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace lw::test {

class XvfbDisplay
{
public:
    // Whether Xvfb is installed (scripts/setup installs it).
    static bool available();

    explicit XvfbDisplay(const std::filesystem::path& folder);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    // ":<n>", the value for DISPLAY.
    const std::string& name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

class SessionBus
{
public:
    static bool available();

    explicit SessionBus(const std::filesystem::path& folder);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The value for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

} // namespace lw::test
