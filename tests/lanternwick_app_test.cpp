// The Lanternwick program itself, started headless over private home, data and config folders:
// it listens, serves a paired phone (the lw-phone driver in its own process), refuses a phone
// that asks to pair since nobody is there to answer, and ends cleanly on SIGTERM.
//
// The headless host shows no pairing invite, so the phone is paired the way a previous run of
// the app would have left it: the device in devices.json and the host identity in the keychain
// folder, written here through the host's own store before the program starts.

#include "host/app/app_arguments.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/identity.h"
#include "kit/link/keychain.h"
#include "kit/link/pairing_invite.h"
#include "kit/wire/message.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/support/lw_phone_run.h"
#include "tests/support/phone_state.h"
#include "tests/support/process.h"
#include "tests/support/qr_scan.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace lw {
namespace {

using test::ScopedVariable;

using namespace std::chrono_literals;


using test::lwPhone;

constexpr std::string_view hintLine = "No display: run Lanternwick --pair to pair a phone.\n";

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

    nettest::Environment environment() const
    {
        nettest::Environment environment{
            {"HOME", (m_temp / "home").string()},
            {"XDG_DATA_HOME", (m_temp / "data").string()},
            {"XDG_CONFIG_HOME", (m_temp / "config").string()},
            // No bus: the program cannot reach an Avahi daemon, so it advertises nothing on the
            // network around this machine.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (m_temp / "no-system-bus").string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_temp / "no-session-bus").string()},
        };
        environment.insert(environment.end(), m_display.begin(), m_display.end());
        return environment;
    }

    // Starts the program with these arguments, its output going to `logFile`.
    pid_t launch(const std::vector<std::string>& arguments, const std::filesystem::path& logFile)
    {
        std::filesystem::create_directories(m_temp / "home");
        std::vector<std::string> argv{LW_APP_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return nettest::startProgram(argv, environment(), logFile);
    }

    // Starts the program and returns the port it reports, 0 when none within the deadline.
    std::uint16_t start(const std::vector<std::string>& arguments = {})
    {
        m_pid = launch(arguments, log());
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
        const int status = exitStatus(m_pid, 10s);
        if (status != -1) {
            m_pid = -1;
        }
        return status;
    }

    // The program's exit status (128 + the signal when one ended it), -1 when it has not ended
    // within the deadline.
    static int exitStatus(pid_t pid, std::chrono::milliseconds timeout)
    {
        int status = 0;
        const bool ended = nettest::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
        if (!ended) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    test::TempFolder m_temp;
    ScopedVariable m_dataVariable;
    ScopedVariable m_configVariable;
    PathsOverride m_paths;
    pid_t m_pid = -1;
    // Added to every launch: a display for the windowed app.
    nettest::Environment m_display;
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
    // The tests' system bus reaches no Avahi daemon, which the host says (once) and serves on.
    const std::string log = readLog();
    std::string others;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line != "Lanternwick: Phones on this network can't find this Mac: Avahi isn't running.") {
            others += line + "\n";
        }
    }
    EXPECT_EQ(others, std::string(hintLine) + "Lanternwick: listening on port " + std::to_string(port) + "\n")
        << "the program reported a problem: " << log;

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

// What a `--pair` run printed: the invite URL on its own line and the QR code above it, read
// back by a scanner.
struct ShownInvite
{
    std::string url;
    std::string scanned;
};

class LanternwickPairTest : public LanternwickAppTest
{
protected:
    LanternwickPairTest()
    {
        // Away access off: the program would otherwise dial the built-in relay on the internet.
        Defaults(m_temp / "config" / "Lanternwick" / "defaults.json").setBool("awayAccess", false);
    }

    ~LanternwickPairTest() override
    {
        for (const pid_t pid : m_others) {
            nettest::stopProgram(pid);
        }
    }

    pid_t launchOther(const std::vector<std::string>& arguments, const std::filesystem::path& logFile)
    {
        const pid_t pid = launch(arguments, logFile);
        m_others.push_back(pid);
        return pid;
    }

    static std::string read(const std::filesystem::path& file)
    {
        return std::filesystem::exists(file) ? nettest::readText(file) : std::string();
    }

    // Waits for the invite in a `--pair` run's output; empty when none came.
    ShownInvite shownInvite(const std::filesystem::path& logFile)
    {
        const std::regex urlLine("(^|\n)(lanternwick://pair\\?[^\n]*)\n[\\s\\S]*Expires in ");
        ShownInvite shown;
        nettest::waitUntil(
            [&] {
                std::smatch match;
                const std::string text = read(logFile);
                if (std::regex_search(text, match, urlLine)) {
                    shown.url = match[2].str();
                    if (const auto matrix = test::readQrText(test::qrBlock(text))) {
                        shown.scanned = test::scanQr(*matrix, m_temp / "shown.png");
                    }
                    return true;
                }
                return false;
            },
            30s);
        return shown;
    }

    nettest::ProgramResult pairPhone(const std::string& url, const std::string& state)
    {
        return lwPhone({"pair", "--url", url, "--state", (m_temp / state).string(), "--name", "Terminal Phone"});
    }

    std::vector<PairedDevice> storedDevices()
    {
        return Queue::main().sync([&] {
            const Defaults defaults(m_temp / "config" / "Lanternwick" / "defaults.json");
            const AuditLog audit(appFolder());
            const HostStore store(appFolder(), std::string(Keychain::hostService), defaults, audit);
            return store.devices();
        });
    }

    bool logHas(const std::filesystem::path& file, const std::string& text)
    {
        return nettest::waitUntil([&] { return read(file).find(text) != std::string::npos; }, 30s);
    }

    std::vector<pid_t> m_others;
};

TEST_F(LanternwickPairTest, WithNoHostRunningPairBecomesTheHostAndPairs)
{
    if (!nettest::haveProgram("zbarimg")) {
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    start({"--pair"});
    const ShownInvite shown = shownInvite(log());
    ASSERT_FALSE(shown.url.empty()) << readLog();
    EXPECT_EQ(shown.scanned, shown.url) << "the QR code shows exactly the URL";
    const std::string text = readLog();
    EXPECT_NE(text.find(std::string(hintLine)), std::string::npos);
    EXPECT_NE(text.find("Pair your iPhone or iPad\nOpen Lanternwick on your iPhone or iPad and scan this code. It "
                        "works once and expires in 10 minutes.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find('\r'), std::string::npos) << "no countdown rewriting outside a terminal";

    const auto paired = pairPhone(shown.scanned, "phone.json");
    ASSERT_EQ(paired.exitCode, 0) << paired.output << readLog();
    EXPECT_TRUE(logHas(log(), "\nPaired\n")) << readLog();

    // Still the host: the new phone's calls are answered.
    const auto hello = lwPhone({"call", "--state", (m_temp / "phone.json").string(), "--json",
                                encodeCall(CallCase::Hello{"Terminal Phone"})});
    ASSERT_EQ(hello.exitCode, 0) << hello.output << readLog();
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Hello>(decodeReply(firstLine(hello.output))));
    EXPECT_TRUE(nettest::isRunning(m_pid));
    EXPECT_EQ(terminate(), 0) << readLog();

    const auto devices = storedDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Terminal Phone");
}

TEST_F(LanternwickPairTest, PairAsksTheRunningHost)
{
    ASSERT_NE(start(), 0u) << readLog();
    const auto pairLog = m_temp / "pair.log";
    const pid_t pair = launchOther({"--pair"}, pairLog);
    const ShownInvite shown = shownInvite(pairLog);
    ASSERT_FALSE(shown.url.empty()) << read(pairLog);
    EXPECT_EQ(read(pairLog).find("listening on port"), std::string::npos) << "it did not become a second host";

    const auto paired = pairPhone(shown.url, "phone.json");
    ASSERT_EQ(paired.exitCode, 0) << paired.output << readLog();
    EXPECT_EQ(exitStatus(pair, 30s), 0) << read(pairLog);
    EXPECT_NE(read(pairLog).find("\nPaired\n"), std::string::npos) << read(pairLog);
    ASSERT_EQ(storedDevices().size(), 1u);
}

TEST_F(LanternwickPairTest, ANewCodeOrAnInterruptEndsTheWaitingOne)
{
    ASSERT_NE(start(), 0u) << readLog();
    const auto firstLog = m_temp / "first.log";
    const pid_t first = launchOther({"--pair"}, firstLog);
    const ShownInvite firstCode = shownInvite(firstLog);
    ASSERT_FALSE(firstCode.url.empty()) << read(firstLog);

    // A second code replaces the first, which says so and fails.
    const auto secondLog = m_temp / "second.log";
    const pid_t second = launchOther({"--pair"}, secondLog);
    const ShownInvite secondCode = shownInvite(secondLog);
    ASSERT_FALSE(secondCode.url.empty()) << read(secondLog);
    EXPECT_EQ(exitStatus(first, 30s), 1) << read(firstLog);
    EXPECT_TRUE(read(firstLog).ends_with("\nExpired\n")) << read(firstLog);

    // Interrupted: exit 130, and the code it showed no longer pairs.
    ::kill(second, SIGINT);
    EXPECT_EQ(exitStatus(second, 30s), 130) << read(secondLog);
    const auto refused = pairPhone(secondCode.url, "refused.json");
    EXPECT_EQ(refused.exitCode, 1) << refused.output;

    const auto thirdLog = m_temp / "third.log";
    launchOther({"--pair"}, thirdLog);
    const ShownInvite thirdCode = shownInvite(thirdLog);
    ASSERT_FALSE(thirdCode.url.empty()) << read(thirdLog);
    const auto token = [](const std::string& url) { return PairingInvite::fromUrl(url).value().token; };
    EXPECT_NE(token(thirdCode.url), token(secondCode.url));
    EXPECT_TRUE(storedDevices().empty());
}

TEST_F(LanternwickPairTest, ALaterLaunchHandsOverToTheRunningHost)
{
    ASSERT_NE(start(), 0u) << readLog();
    const auto socket = appFolder() / "instance.sock";
    struct stat before = {};
    ASSERT_EQ(::stat(socket.c_str(), &before), 0);

    const auto again = nettest::runProgram({LW_APP_PATH}, environment(), 30s);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(again.output, "");
    EXPECT_TRUE(nettest::isRunning(m_pid));
    struct stat after = {};
    ASSERT_EQ(::stat(socket.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the second launch left the first one's socket alone";
    EXPECT_EQ(readLog().find("listening on port", readLog().find("listening on port") + 1), std::string::npos);
}

TEST_F(LanternwickPairTest, AKilledHostsSocketIsReplacedAndTwoAtOnceMakeOneHost)
{
    ASSERT_NE(start(), 0u) << readLog();
    ::kill(m_pid, SIGKILL);
    EXPECT_EQ(exitStatus(m_pid, 10s), 128 + SIGKILL);
    m_pid = -1;
    ASSERT_TRUE(std::filesystem::exists(appFolder() / "instance.sock")) << "left behind";

    const auto logA = m_temp / "a.log";
    const auto logB = m_temp / "b.log";
    const pid_t a = launchOther({}, logA);
    const pid_t b = launchOther({}, logB);
    // Exactly one hands over and exits 0; the other stays the host.
    pid_t host = -1;
    ASSERT_TRUE(nettest::waitUntil(
        [&] {
            int status = 0;
            for (const pid_t pid : {a, b}) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                    host = pid == a ? b : a;
                    return true;
                }
            }
            return false;
        },
        30s));
    const auto hostLog = host == a ? logA : logB;
    EXPECT_TRUE(logHas(hostLog, "listening on port")) << read(hostLog);
    EXPECT_TRUE(nettest::isRunning(host));
    const auto again = nettest::runProgram({LW_APP_PATH}, environment(), 30s);
    EXPECT_EQ(again.exitCode, 0) << again.output;
}

TEST_F(LanternwickAppTest, TheHookClientRunsBeforeAnyWindowOrInstanceAndExits)
{
    // Nothing serves these displays: a window toolkit made before the hook client would abort.
    struct Case
    {
        const char* name;
        std::vector<std::string> variables;
    };
    const Case cases[] = {
        {"no display", {}},
        {"a display nobody serves", {"DISPLAY=:59999"}},
        {"the X platform asked for by name", {"QT_QPA_PLATFORM=xcb", "DISPLAY=:59999"}},
        {"the offscreen platform", {"QT_QPA_PLATFORM=offscreen"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"};
        argv.insert(argv.end(), c.variables.begin(), c.variables.end());
        argv.insert(argv.end(), {LW_APP_PATH, "--hook", "Stop"});
        const auto result = nettest::runProgram(argv, environment(), 60s);
        EXPECT_EQ(result.exitCode, 0) << c.name << ": " << result.output;
        EXPECT_EQ(result.output, "") << c.name;
        EXPECT_FALSE(std::filesystem::exists(appFolder() / "instance.lock")) << c.name << ": it took the instance lock";
    }
}

TEST_F(LanternwickAppTest, AnUnknownArgumentPrintsTheUsageAndStartsNothing)
{
    for (const char* argument : {"--help", "--piar"}) {
        SCOPED_TRACE(argument);
        const auto result = nettest::runProgram({LW_APP_PATH, argument}, environment(), 30s);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, "Lanternwick: unknown argument \"" + std::string(argument) + "\".\n" +
                                     std::string(usageLine) + "\n");
        EXPECT_FALSE(std::filesystem::exists(appFolder() / "instance.lock")) << "it took the instance lock";
    }
}

// Whether a mapped window with exactly this title is on the display.
bool windowShown(const std::string& display, const std::string& title)
{
    const auto found = nettest::runProgram({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"},
                                           {{"DISPLAY", display}}, 10s);
    return found.exitCode == 0;
}

TEST_F(LanternwickPairTest, ASecondLaunchBringsTheWindowedHostsSettingsForward)
{
    if (!nettest::haveProgram("Xvfb") || !nettest::haveProgram("xdotool")) {
        GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/setup installs them)";
    }
    const test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    const std::string& display = xvfb.display();
    m_display = {{"DISPLAY", display}, {"QT_QPA_PLATFORM", "xcb"}};
    Defaults(m_temp / "config" / "Lanternwick" / "defaults.json").setBool("onboarded", true);

    // No session bus, so no tray: the panel opens as the window "Lanternwick".
    m_pid = launch({}, log());
    ASSERT_TRUE(nettest::waitUntil([&] { return windowShown(display, "Lanternwick"); }, 60s)) << readLog();
    ASSERT_TRUE(std::filesystem::exists(appFolder() / "instance.sock"));
    EXPECT_FALSE(windowShown(display, "Lanternwick Settings"));
    EXPECT_FALSE(windowShown(display, "Welcome to Lanternwick")) << "setup is finished";

    const auto again = nettest::runProgram({LW_APP_PATH}, environment(), 60s);
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(again.output, "");
    EXPECT_TRUE(nettest::waitUntil([&] { return windowShown(display, "Lanternwick Settings"); }, 30s))
        << readLog();
    EXPECT_TRUE(nettest::isRunning(m_pid));
}

// A session manager restarts the app with Qt's "-session <id>": the host starts, without and with
// a display (where Qt takes the argument).
TEST_F(LanternwickAppTest, ASessionManagersRestartArgumentsStartTheHost)
{
    const std::vector<std::string> restart{"-session", "10d3a6c1e2f4_1734000000"};
    EXPECT_NE(start(restart), 0) << readLog();
    EXPECT_EQ(terminate(), 0) << readLog();
    EXPECT_EQ(readLog().find("Usage"), std::string::npos) << readLog();

    if (!nettest::haveProgram("Xvfb") || !nettest::haveProgram("xdotool")) {
        GTEST_SKIP() << "Xvfb and xdotool are not installed (scripts/setup installs them)";
    }
    const test::Xvfb xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << xvfb.log();
    m_display = {{"DISPLAY", xvfb.display()}, {"QT_QPA_PLATFORM", "xcb"}};
    Defaults(m_temp / "config" / "Lanternwick" / "defaults.json").setBool("onboarded", true);
    std::vector<std::string> windowed = restart;
    windowed.insert(windowed.end(), {"-reverse", "--style=fusion"});
    m_pid = launch(windowed, log());
    // No session bus, so no tray: the panel opens as the window "Lanternwick".
    EXPECT_TRUE(nettest::waitUntil([&] { return windowShown(xvfb.display(), "Lanternwick"); }, 60s)) << readLog();
    EXPECT_TRUE(nettest::isRunning(m_pid));
}

} // namespace
} // namespace lw
