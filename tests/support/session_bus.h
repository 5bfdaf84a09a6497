#pragma once

// A private session bus for tests: dbus-daemon on a socket in the test's folder, stopped by its
// pid when the object goes, and dying with the test process. The constructor throws
// std::runtime_error when the daemon does not come up.

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace lw::test {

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
