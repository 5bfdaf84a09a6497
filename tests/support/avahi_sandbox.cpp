#include "tests/support/avahi_sandbox.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <signal.h>
#include <sstream>
#include <unistd.h>

namespace lw::nettest {

namespace {

constexpr auto daemonStartTimeout = std::chrono::seconds{15};

std::filesystem::path processDir()
{
    return std::filesystem::path("/tmp") / ("lwk-mdns-" + std::to_string(::getpid()));
}

std::string prefixOfThisProcess()
{
    return "lwkt" + std::to_string(::getpid()) + "-";
}

bool ip(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto result = runProgram(argv, {}, std::chrono::seconds{20});
    if (output != nullptr) {
        *output = result.output;
    }
    return result.exitCode == 0;
}

// Deletes namespaces that test processes which no longer exist left behind, with whatever
// still runs inside them.
void sweepStaleNamespaces()
{
    std::string list;
    if (!ip({"netns", "list"}, &list)) {
        return;
    }
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind("lwkt", 0) != 0) {
            continue;
        }
        const auto dash = name.find('-');
        const pid_t owner = static_cast<pid_t>(std::atol(name.substr(4, dash - 4).c_str()));
        if (owner <= 0 || ::kill(owner, 0) == 0 || errno != ESRCH) {
            continue;
        }
        std::string pids;
        ip({"netns", "pids", name}, &pids);
        std::istringstream each(pids);
        pid_t pid = 0;
        while (each >> pid) {
            ::kill(pid, SIGKILL);
        }
        ip({"netns", "delete", name});
    }
}

std::string busConfig(const std::filesystem::path& dir)
{
    // The stock system bus configuration, with its own socket and pid file and without
    // switching to the messagebus user.
    std::string text = readText("/usr/share/dbus-1/system.conf");
    const auto replaceElement = [&text](const std::string& tag, const std::string& value) {
        const auto open = text.find("<" + tag + ">");
        const auto close = text.find("</" + tag + ">");
        if (open != std::string::npos && close != std::string::npos) {
            text.replace(open, close + tag.size() + 3 - open,
                         value.empty() ? "" : "<" + tag + ">" + value + "</" + tag + ">");
        }
    };
    replaceElement("listen", "unix:path=" + (dir / "bus").string());
    replaceElement("pidfile", (dir / "bus.pid").string());
    replaceElement("user", "");
    const std::string include = "<includedir>system.d</includedir>";
    if (const auto at = text.find(include); at != std::string::npos) {
        text.replace(at, include.size(), "<includedir>/usr/share/dbus-1/system.d</includedir>");
    }
    return text;
}

} // namespace

std::optional<std::string> AvahiSandbox::unavailable()
{
    if (::geteuid() != 0) {
        return "making network namespaces needs root";
    }
    for (const char* program :
         {"ip", "dbus-daemon", "avahi-daemon", "avahi-publish", "avahi-browse", "sh", "mount"}) {
        if (!haveProgram(program)) {
            return std::string("the program ") + program + " is not installed";
        }
    }
    if (!std::filesystem::exists("/usr/share/dbus-1/system.conf")) {
        return "the D-Bus system bus configuration is missing";
    }
    return std::nullopt;
}

std::string AvahiSandbox::hostBusAddress()
{
    static const std::string address = [] {
        const std::string value = "unix:path=" + (processDir() / "host" / "bus").string();
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", value.c_str(), 1);
        return value;
    }();
    return address;
}

std::unique_ptr<AvahiSandbox> AvahiSandbox::make(std::string& whyNot)
{
    if (auto reason = unavailable()) {
        whyNot = *reason;
        return nullptr;
    }
    sweepStaleNamespaces();
    static std::atomic<int> counter{0};
    const std::string stem = prefixOfThisProcess() + std::to_string(counter++);

    std::unique_ptr<AvahiSandbox> sandbox(new AvahiSandbox());
    sandbox->m_dir = std::make_unique<ScratchDir>(processDir());
    sandbox->m_host = {stem + "h", "lwh", "10.231.0.1", "lwk-sandbox-host", sandbox->m_dir->path() / "host"};
    sandbox->m_phone = {stem + "p", "lwp", "10.231.0.2", "lwk-sandbox-phone",
                        sandbox->m_dir->path() / "phone"};
    std::filesystem::create_directories(sandbox->m_host.dir);
    std::filesystem::create_directories(sandbox->m_phone.dir);

    auto& host = sandbox->m_host;
    auto& phone = sandbox->m_phone;
    sandbox->m_hostCreated = ip({"netns", "add", host.name});
    sandbox->m_phoneCreated = sandbox->m_hostCreated && ip({"netns", "add", phone.name});
    // The veth pair is made inside the host namespace with its other end put straight into
    // the phone namespace: neither end ever exists in the machine's own namespace.
    const bool ok = sandbox->m_phoneCreated && ip({"-n", host.name, "link", "set", "lo", "up"}) &&
                    ip({"-n", phone.name, "link", "set", "lo", "up"}) &&
                    ip({"-n", host.name, "link", "add", host.interface, "type", "veth", "peer", "name",
                        phone.interface, "netns", phone.name}) &&
                    ip({"-n", host.name, "addr", "add", host.address + "/24", "dev", host.interface}) &&
                    ip({"-n", phone.name, "addr", "add", phone.address + "/24", "dev", phone.interface}) &&
                    ip({"-n", host.name, "link", "set", host.interface, "up"}) &&
                    ip({"-n", phone.name, "link", "set", phone.interface, "up"});
    if (!ok) {
        whyNot = "the network namespaces could not be made (ip netns / veth failed)";
        return nullptr; // the destructor removes what was made
    }
    return sandbox;
}

AvahiSandbox::~AvahiSandbox()
{
    for (Namespace* each : {&m_host, &m_phone}) {
        stopProgram(each->daemon);
        stopProgram(each->bus);
        each->daemon = each->bus = -1;
    }
    if (m_phoneCreated) {
        ip({"netns", "delete", m_phone.name});
    }
    if (m_hostCreated) {
        ip({"netns", "delete", m_host.name});
    }
}

bool AvahiSandbox::start(Side which)
{
    Namespace& ns = side(which);
    if (ns.bus < 0) {
        writeText(ns.dir / "bus.conf", busConfig(ns.dir));
        ns.bus = startProgram({"ip", "netns", "exec", ns.name, "dbus-daemon",
                               "--config-file=" + (ns.dir / "bus.conf").string(), "--nofork", "--nosyslog"},
                              {}, ns.dir / "bus.log");
        if (!waitUntil([&] { return std::filesystem::exists(ns.dir / "bus"); }, daemonStartTimeout)) {
            return false;
        }
    }
    stopDaemon(which);
    writeText(ns.dir / "avahi-daemon.conf",
              "[server]\nhost-name=" + ns.hostName +
                  "\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=" + ns.interface +
                  "\nenable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                  "[publish]\npublish-hinfo=no\npublish-workstation=no\n"
                  "[reflector]\nenable-reflector=no\n");
    // avahi-daemon keeps its pid file and socket at a fixed place under /run: a tmpfs mounted
    // there in the mount namespace that `ip netns exec` makes keeps them private.
    ns.daemon = startProgram({"ip", "netns", "exec", ns.name, "sh", "-c",
                              "mount -t tmpfs lwk-run /run && exec avahi-daemon -f " +
                                  (ns.dir / "avahi-daemon.conf").string() +
                                  " --no-drop-root --no-chroot --no-rlimits --no-proc-title --debug"},
                             environment(which), ns.dir / "avahi.log");
    return waitUntil(
               [&] {
                   return readText(ns.dir / "avahi.log").find("Server startup complete") !=
                              std::string::npos ||
                          !isRunning(ns.daemon);
               },
               daemonStartTimeout) &&
           isRunning(ns.daemon);
}

void AvahiSandbox::stopDaemon(Side which)
{
    Namespace& ns = side(which);
    stopProgram(ns.daemon);
    ns.daemon = -1;
}

std::string AvahiSandbox::busAddress(Side which) const
{
    return "unix:path=" + (side(which).dir / "bus").string();
}

std::string AvahiSandbox::hostName(Side which) const
{
    return side(which).hostName + ".local";
}

std::string AvahiSandbox::address(Side which) const
{
    return side(which).address;
}

std::string AvahiSandbox::log(Side which) const
{
    return readText(side(which).dir / "bus.log") + readText(side(which).dir / "avahi.log");
}

} // namespace lw::nettest
