#pragma once

// Two private network namespaces joined by a veth pair, each with its own system bus and
// avahi-daemon, for testing Bonjour advertisement and discovery for real without a single
// multicast packet leaving the machine: the daemons see only their namespace's interfaces,
// whose addresses exist nowhere else. The "host" side is the one this test process's Avahi
// clients talk to; the "phone" side is reached with the avahi-utils programs.
//
// Everything started is stopped by its recorded pid and the namespaces deleted when the
// sandbox goes, also when the test fails; namespaces left by a crashed test process are
// swept on the next start.

#include "tests/support/process.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace lw::nettest {

class AvahiSandbox
{
public:
    enum class Side
    {
        host,
        phone
    };

    // Why this machine cannot run the sandbox (not root, a program missing), if it cannot.
    static std::optional<std::string> unavailable();

    // The system bus address of this process's Avahi clients: the host side's bus, at a
    // path fixed for the life of the process, because libdbus reads DBUS_SYSTEM_BUS_ADDRESS
    // only once. Set in the environment on the first call; until a sandbox starts the host
    // side, no bus listens there (which is how a test sees "no daemon").
    static std::string hostBusAddress();

    // Makes the namespaces and the link between them, with nothing running yet. Nothing
    // (and `whyNot` set) when that fails.
    static std::unique_ptr<AvahiSandbox> make(std::string& whyNot);
    ~AvahiSandbox();

    AvahiSandbox(const AvahiSandbox&) = delete;
    AvahiSandbox& operator=(const AvahiSandbox&) = delete;

    // Starts the side's bus and daemon and waits until the daemon is up. False on failure
    // (see log()).
    bool start(Side side);
    // Stops the side's daemon (its bus stays up), as when the daemon is restarted.
    void stopDaemon(Side side);

    std::string busAddress(Side side) const;
    Environment environment(Side side) const { return {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress(side)}}; }
    std::string hostName(Side side) const;
    std::string address(Side side) const;
    std::string log(Side side) const;
    // A file in the side's private folder (for the logs of programs a test starts).
    std::filesystem::path file(Side side, const std::string& name) const
    {
        return this->side(side).dir / name;
    }

private:
    struct Namespace
    {
        std::string name;
        std::string interface;
        std::string address;
        std::string hostName;
        std::filesystem::path dir;
        pid_t bus = -1;
        pid_t daemon = -1;
    };

    AvahiSandbox() = default;
    Namespace& side(Side which) { return which == Side::host ? m_host : m_phone; }
    const Namespace& side(Side which) const { return which == Side::host ? m_host : m_phone; }

    std::unique_ptr<ScratchDir> m_dir;
    Namespace m_host;
    Namespace m_phone;
    bool m_hostCreated = false;
    bool m_phoneCreated = false;
};

} // namespace lw::nettest
