// The Lanternwick program itself, started headless over private home, data and config folders:
// it listens, serves a paired phone (the lw-phone driver in its own process), refuses a phone
// that asks to pair since nobody is there to answer, and ends cleanly on SIGTERM.
//
// The headless host shows no pairing invite, so the phone is paired the way a previous run of
// the app would have left it: the device in devices.json and the host identity in the keychain
// folder, written here through the host's own store before the program starts.

#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/identity.h"
#include "kit/link/keychain.h"
#include "kit/wire/message.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/support/phone_state.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sys/wait.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the life of the object (the keychain reads $XDG_DATA_HOME
// itself).
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) {
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

nettest::ProgramResult lwPhone(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), LW_PHONE_PATH);
    return nettest::runProgram(arguments, {}, 60s);
}

// The first line of a program's output.
std::string firstLine(const std::string& output)
{
    return output.substr(0, output.find('\n'));
}

class LanternwickAppTest : public ::testing::Test
{
protected:
    LanternwickAppTest()
        : m_dataVariable("XDG_DATA_HOME", (m_temp / "data").string()),
          m_configVariable("XDG_CONFIG_HOME", (m_temp / "config").string()),
          m_paths(m_temp / "data", m_temp / "config")
    {
    }

    ~LanternwickAppTest() override
    {
        if (m_pid > 0) {
            nettest::stopProgram(m_pid);
        }
    }

    // Stores `device` as a paired phone and returns the host identity's public key, as a
    // previous run of the app would have left them.
    Data pairBeforehand(const Identity& device, const std::string& name)
    {
        // Away access off: the program would otherwise dial the built-in relay on the internet.
        Defaults(m_temp / "config" / "Lanternwick" / "defaults.json").setBool("awayAccess", false);
        return Queue::main().sync([&] {
            const Defaults defaults(m_temp / "config" / "Lanternwick" / "defaults.json");
            const AuditLog audit(appFolder());
            HostStore store(appFolder(), std::string(Keychain::hostService), defaults, audit);
            EXPECT_FALSE(store.lastError()) << *store.lastError();
            store.addDevice(device.publicKey(), name, "lw-phone");
            return store.identity().publicKey();
        });
    }

    std::filesystem::path appFolder() const { return m_temp / "data" / "Lanternwick"; }
    std::filesystem::path log() const { return m_temp / "lanternwick.log"; }

    // Starts the program and returns the port it reports, 0 when none within the deadline.
    std::uint16_t start()
    {
        const nettest::Environment environment = {
            {"HOME", (m_temp / "home").string()},
            {"XDG_DATA_HOME", (m_temp / "data").string()},
            {"XDG_CONFIG_HOME", (m_temp / "config").string()},
            // No bus: the program cannot reach an Avahi daemon, so it advertises nothing on the
            // network around this machine.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (m_temp / "no-system-bus").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_temp / "no-session-bus").string()},
        };
        std::filesystem::create_directories(m_temp / "home");
        m_pid = nettest::startProgram({LW_APP_PATH}, environment, log());
        const std::regex listening("Lanternwick: listening on port ([0-9]+)\n");
        std::uint16_t port = 0;
        nettest::waitUntil(
            [&] {
                std::smatch match;
                const std::string text = readLog();
                if (std::regex_search(text, match, listening)) {
                    port = static_cast<std::uint16_t>(std::stoi(match[1].str()));
                    return true;
                }
                return !nettest::isRunning(m_pid);
            },
            30s);
        return port;
    }

    std::string readLog() const
    {
        return std::filesystem::exists(log()) ? nettest::readText(log()) : std::string();
    }

    // SIGTERM, then the exit status within the deadline; -1 when it did not end by itself.
    int terminate()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        const bool ended =
            nettest::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10s);
        if (!ended) {
            return -1;
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    test::TempFolder m_temp;
    ScopedVariable m_dataVariable;
    ScopedVariable m_configVariable;
    PathsOverride m_paths;
    pid_t m_pid = -1;
};

TEST_F(LanternwickAppTest, ServesAPairedPhoneAndStopsOnSigterm)
{
    const Identity device = Identity::generate();
    const Data hostKey = pairBeforehand(device, "Smoke Phone");
    PairedDevice host;
    host.key = hostKey;

    const std::uint16_t port = start();
    ASSERT_NE(port, 0) << readLog();

    const auto state = m_temp / "phone.json";
    const auto raw = device.rawRepresentation();
    test::savePhoneState(state, test::PhoneState{Data(raw.bytes().begin(), raw.bytes().end()), "Smoke Phone",
                                                 hostKey, host.id(), "127.0.0.1", port, std::nullopt});
    const auto hello =
        lwPhone({"call", "--state", state.string(), "--json", encodeCall(CallCase::Hello{"Smoke Phone"})});
    ASSERT_EQ(hello.exitCode, 0) << hello.output << readLog();
    const Reply reply = decodeReply(firstLine(hello.output));
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Hello>(reply)) << hello.output;
    const HostInfo& info = std::get<ReplyCase::Hello>(reply)._0;
    EXPECT_EQ(info.hostId, host.id());
    EXPECT_EQ(info.version, LW_VERSION);
    EXPECT_FALSE(info.readOnly);
    EXPECT_FALSE(info.relay) << "away access is off";

    // A phone that asks to pair is refused: a headless host has nobody to ask.
    const auto asked = lwPhone({"ask", "--host", "127.0.0.1", "--port", std::to_string(port), "--host-key",
                                base64url(hostKey), "--state", (m_temp / "asker.json").string()});
    EXPECT_EQ(asked.exitCode, 1) << asked.output;

    EXPECT_EQ(terminate(), 0) << readLog();
    EXPECT_EQ(readLog(), "Lanternwick: listening on port " + std::to_string(port) + "\n")
        << "the program reported a problem";

    // The paired phone is still stored, the one that asked is not, and since nobody was asked
    // no pairing answer is on record.
    const auto stored = Queue::main().sync([&] {
        const Defaults defaults(m_temp / "config" / "Lanternwick" / "defaults.json");
        const AuditLog audit(appFolder());
        const HostStore store(appFolder(), std::string(Keychain::hostService), defaults, audit);
        return std::pair(store.devices(), audit.recentAudit(10));
    });
    ASSERT_EQ(stored.first.size(), 1u);
    EXPECT_EQ(stored.first[0].name, "Smoke Phone");
    ASSERT_EQ(stored.second.size(), 1u);
    EXPECT_NE(stored.second[0].find("\tpaired\t"), std::string::npos);
}

} // namespace
} // namespace lw
