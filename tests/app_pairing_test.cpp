// The terminal pairing window's parts without the program: the argument scan, the countdown
// text, the lines between instance and terminal, the QR code as text (decoded by a real
// scanner), the invite watch over a real host state, and the single-instance socket over real
// files and sockets.

#include "host/app/app_arguments.h"
#include "host/app/instance_guard.h"
#include "host/app/pairing/expiry_text.h"
#include "host/app/pairing/pair_lines.h"
#include "host/app/pairing/pair_watch.h"
#include "host/app/pairing/qr_code.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/handshake.h"
#include "kit/link/identity.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/support/qr_scan.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

template <class F>
auto onMain(F&& fn)
{
    return Queue::main().sync(std::forward<F>(fn));
}

TEST(AppArguments, HookEventPairingAndUnknownArgumentsFromTheWholeCommandLine)
{
    struct Case
    {
        const char* name;
        std::vector<std::string_view> arguments;
        std::optional<std::string> event;
        bool pair;
        std::optional<std::string> unknown;
    };
    const Case cases[] = {
        {"nothing", {}, std::nullopt, false, std::nullopt},
        {"only the program", {"p"}, std::nullopt, false, std::nullopt},
        {"hook last", {"p", "--hook"}, std::nullopt, false, std::nullopt},
        {"hook with event", {"p", "--hook", "Stop"}, "Stop", false, std::nullopt},
        {"hook twice", {"p", "--hook", "--hook"}, "--hook", false, std::nullopt},
        {"first hook counts", {"p", "x", "--hook", "A", "--hook", "B"}, "A", false, std::nullopt},
        {"program path is scanned", {"--hook", "Stop"}, "Stop", false, std::nullopt},
        {"pair", {"p", "--pair"}, std::nullopt, true, std::nullopt},
        {"pair after another word", {"p", "x", "--pair"}, std::nullopt, true, "x"},
        {"hook wins over pair", {"p", "--pair", "--hook", "Stop"}, "Stop", false, std::nullopt},
        {"pair with a trailing hook", {"p", "--pair", "--hook"}, std::nullopt, true, std::nullopt},
        {"help", {"p", "--help"}, std::nullopt, false, "--help"},
        {"a typo", {"p", "--piar"}, std::nullopt, false, "--piar"},
        {"pair twice", {"p", "--pair", "--pair"}, std::nullopt, true, std::nullopt},
        {"an empty argument", {"p", ""}, std::nullopt, false, ""},
        {"a session manager's restart", {"p", "-session", "10d3a_1734"}, std::nullopt, false, std::nullopt},
        {"Qt's own, with one dash or two, values apart or joined",
         {"p", "--platform", "xcb", "-display", ":1", "-reverse", "-style=fusion", "--nograb", "-name", "lw"},
         std::nullopt, false, std::nullopt},
        {"pair among Qt's own", {"p", "-session", "x", "--pair"}, std::nullopt, true, std::nullopt},
        {"Qt's value is not read as an argument", {"p", "-qwindowtitle", "--help"}, std::nullopt, false,
         std::nullopt},
        {"one of Qt's without its value", {"p", "-session"}, std::nullopt, false, "-session"},
        {"an unknown one after Qt's", {"p", "-session", "x", "--sesion", "y"}, std::nullopt, false, "--sesion"},
        {"a lone dash", {"p", "-"}, std::nullopt, false, "-"},
        {"Qt's name with a value joined where Qt takes none", {"p", "-session=x"}, std::nullopt, false,
         "-session=x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hookEvent(c.arguments), c.event);
        EXPECT_EQ(wantsPairing(c.arguments), c.pair);
        EXPECT_EQ(unknownArgument(c.arguments), c.unknown);
    }
}

TEST(ExpiryText, WholeSecondsCutTowardZero)
{
    const auto expires = std::chrono::system_clock::time_point(1740819907s);
    struct Case
    {
        std::chrono::milliseconds left;
        const char* text;
    };
    const Case cases[] = {
        {600000ms, "Expires in 10:00"}, {65000ms, "Expires in 1:05"}, {59900ms, "Expires in 0:59"},
        {1000ms, "Expires in 0:01"},    {500ms, "Expired"},           {-3000ms, "Expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(expiryText(expires, expires - c.left), c.text);
    }
}

TEST(PairLines, ReadsTheFourFormsAndRefusesEverythingElse)
{
    const std::string url = "lanternwick://pair?n=Studio&k=abc&t=def&a=10.0.0.2:47100";
    struct Good
    {
        std::string text;
        PairLine line;
    };
    const Good good[] = {
        {"invite 600000 " + url, pairline::Invite{600000, url}},
        {"invite 0 " + url, pairline::Invite{0, url}},
        {"paired", pairline::Paired{}},
        {"expired", pairline::Expired{}},
        {"error Couldn't make a pairing code: no entropy", pairline::Error{"Couldn't make a pairing code: no entropy"}},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.text);
        EXPECT_EQ(readPairLine(g.text), g.line);
        EXPECT_EQ(writePairLine(g.line), g.text);
    }
    const std::string bad[] = {
        "",
        "Paired",
        "paired ",
        "expired\r",
        "reopen",
        "invite",
        "invite 600000",
        "invite 600000 ",
        "invite -1 " + url,
        "invite +5 " + url,
        "invite 0600 " + url,
        "invite 1e3 " + url,
        "invite 86400001 " + url,
        "invite 99999999999999999999999 " + url,
        "invite 600000 " + url + " extra",
        "invite 600000 " + url + "\x01",
        "error ",
        "error a\tb",
        "invite 600000 " + std::string(maxPairLineSize, 'u'),
    };
    for (const std::string& b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(readPairLine(b));
    }
    EXPECT_THROW(writePairLine(pairline::Invite{1, "has space"}), std::invalid_argument);
    EXPECT_THROW(writePairLine(pairline::Error{"two\nlines"}), std::invalid_argument);
}

TEST(QrCode, BothTextFormsScanAsTheText)
{
    if (!nettest::haveProgram("zbarimg")) {
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    // A usual invite's length: two addresses and the relay.
    const std::string url = "lanternwick://pair?n=Studio%20Mac&k=" + std::string(43, 'K') + "&t=" + std::string(43, 'T') +
                            "&a=192.168.1.20:47100,10.8.0.3:47100&r=https://relay.lanternwick.app";
    const auto matrix = qrMatrix(url);
    ASSERT_TRUE(matrix);
    test::TempFolder temp;
    for (const bool colours : {false, true}) {
        SCOPED_TRACE(colours ? "ANSI colours" : "plain");
        const std::string text = renderQrText(*matrix, colours);
        EXPECT_EQ(text.find('\x1b') != std::string::npos, colours);
        const auto read = test::readQrText(text);
        ASSERT_TRUE(read) << text;
        // The quiet zone is white on every side.
        const std::size_t side = matrix->size + 2 * qrQuietZone;
        ASSERT_EQ(read->size, side + side % 2) << "two module rows per line";
        for (std::size_t row = 0; row < matrix->size; ++row) {
            for (std::size_t column = 0; column < matrix->size; ++column) {
                ASSERT_EQ(read->at(row + qrQuietZone, column + qrQuietZone), matrix->at(row, column));
            }
        }
        EXPECT_EQ(test::scanQr(*read, temp / "code.png"), url);
    }
}

TEST(QrCode, TooLongForOneSymbolGivesNone)
{
    EXPECT_TRUE(qrMatrix(std::string(2331, 'x')));
    EXPECT_FALSE(qrMatrix(std::string(2332, 'x')));
    EXPECT_FALSE(qrMatrix(std::string(3000, 'x')));
}

// The invite watch over a real host state on the main queue, with the lines it sends recorded.
class PairWatchTest : public ::testing::Test
{
protected:
    PairWatchTest() : m_paths(m_temp / "data", m_temp / "config")
    {
        if (const char* old = std::getenv("XDG_DATA_HOME")) {
            m_oldDataHome = old;
        }
        ::setenv("XDG_DATA_HOME", (m_temp / "data").c_str(), 1);
        onMain([&] {
            HostStoreSources sources;
            sources.clock = [this] { return std::chrono::system_clock::now() + m_wallShift.load(); };
            sources.computerName = [] { return std::string("Studio"); };
            sources.interfaces = [] {
                LanInterfaces lan;
                lan.interfaces = {InterfaceAddress{"eth0", AF_INET, IFF_UP, "192.168.1.20"}};
                return lan;
            };
            sources.writeDevices = [this](const std::filesystem::path& path, std::string_view bytes) {
                if (m_diskFull) {
                    throw FileError("Couldn't write " + path.string() + ": No space left on device.",
                                    std::make_error_code(std::errc::no_space_on_device));
                }
                writeFileAtomically(path, bytes, 0600);
            };
            m_store = std::make_unique<HostStore>(appFolderPath(), std::string(Keychain::hostService), m_defaults,
                                                  m_audit, sources);
            m_store->setPort(47123);
        });
    }
    ~PairWatchTest() override
    {
        onMain([&] {
            m_watch.reset();
            m_store.reset();
        });
        if (m_oldDataHome) {
            ::setenv("XDG_DATA_HOME", m_oldDataHome->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    void startWatch(PairWatch::Options options = {})
    {
        onMain([&] {
            m_watch = PairWatch::start(
                *m_store, [this](const PairLine& line) { m_lines.push_back(line); }, [this] { ++m_finished; },
                options);
        });
    }

    // The invite the watch handed out.
    pairline::Invite invite()
    {
        return onMain([&] {
            EXPECT_EQ(m_lines.size(), 1u);
            return m_lines.empty() ? pairline::Invite{} : std::get<pairline::Invite>(m_lines.front());
        });
    }

    std::vector<PairLine> lines()
    {
        return onMain([&] { return m_lines; });
    }

    test::TempFolder m_temp;
    PathsOverride m_paths;
    std::optional<std::string> m_oldDataHome;
    Defaults m_defaults{m_temp / "config" / "Lanternwick" / "defaults.json"};
    AuditLog m_audit{m_temp / "data" / "Lanternwick"};
    std::unique_ptr<HostStore> m_store;       // main queue
    std::shared_ptr<PairWatch> m_watch;       // main queue
    std::vector<PairLine> m_lines;            // main queue
    int m_finished = 0;                       // main queue
    std::atomic<bool> m_diskFull = false;     // devices.json can't be written
    // How far the host's wall clock has been set forward.
    std::atomic<std::chrono::system_clock::duration> m_wallShift{std::chrono::system_clock::duration::zero()};

    // The lines sent once there are `count`, or after a generous deadline.
    std::vector<PairLine> linesOnce(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (lines().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return lines();
    }
};

TEST_F(PairWatchTest, HandsOutAFreshInviteAndReportsTheDeviceAdded)
{
    const auto earlier = onMain([&] {
        m_defaults.setBool("awayAccess", false);
        m_store->startPairing();
        return m_store->pairing()->token;
    });
    startWatch();
    const pairline::Invite handed = invite();
    const auto current = onMain([&] { return *m_store->pairing(); });
    EXPECT_NE(current.token, earlier) << "always a fresh invite";
    EXPECT_EQ(handed.url, current.url());
    EXPECT_GT(handed.millisecondsLeft, 590000u);
    EXPECT_LE(handed.millisecondsLeft, 600000u);
    EXPECT_NE(handed.url.find("%3A47123"), std::string::npos) << handed.url;

    // Unrelated changes report nothing.
    onMain([&] {
        m_store->adjustConnected("someone", +1);
        m_store->setLastError("Something else went wrong.");
    });
    EXPECT_EQ(lines().size(), 1u);

    onMain([&] { m_store->addDevice(Data(32, 7), "Phone", "iOS"); });
    m_store->waitForDeviceWrites();
    EXPECT_EQ(lines(), (std::vector<PairLine>{handed, pairline::Paired{}}));
    EXPECT_EQ(onMain([&] { return m_finished; }), 1);
}

TEST_F(PairWatchTest, AnInviteUsedByAPhoneIsNotReportedExpiredBeforeItsDeviceIsAdded)
{
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "the device can't be saved" : "the device is saved");
        onMain([&] { m_lines.clear(); });
        m_diskFull = full;
        startWatch();
        const pairline::Invite handed = invite();
        const Identity phone = Identity::generate();
        onMain([&] {
            const auto invite = *m_store->pairing();
            Handshake::ClientHello hello;
            hello.v = Handshake::version;
            hello.deviceKey = phone.publicKey();
            hello.eph = Data(32, 3);
            hello.hostId = m_store->identity().id();
            hello.pairProof = Handshake::pairProof(invite.token, hello.deviceKey, hello.eph);
            ASSERT_TRUE(m_store->consumeInvite(hello));
        });
        EXPECT_EQ(lines().size(), 1u) << "the phone is still finishing its handshake";
        onMain([&] { m_store->addDevice(phone.publicKey(), "Phone", "iOS"); });
        m_store->waitForDeviceWrites();
        // Never "Paired" for a pairing that would be gone at the next start.
        const PairLine last =
            full ? PairLine(pairline::Error{"Couldn't save the paired devices: No space left on device"})
                 : PairLine(pairline::Paired{});
        EXPECT_EQ(lines(), (std::vector<PairLine>{handed, last}));
    }
}

TEST_F(PairWatchTest, ReplacedWithdrawnOrRunOutIsExpired)
{
    struct Case
    {
        const char* name;
        std::function<void(HostStore&)> end;
    };
    const Case cases[] = {
        {"replaced by a new code", [](HostStore& store) { store.startPairing(); }},
        {"withdrawn", [](HostStore& store) { store.clearPairing(); }},
        {"run out", [](HostStore& store) { store.setPairingExpires(std::chrono::system_clock::now() - 1s); }},
        // Nothing in the store changes, but it refuses the code from now on: so must the terminal.
        {"the wall clock set forward past its end", [this](HostStore&) { m_wallShift = 1h; }},
    };
    PairWatch::Options options;
    options.recheck = 20ms;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        onMain([&] { m_lines.clear(); });
        m_wallShift = std::chrono::system_clock::duration::zero();
        startWatch(options);
        const pairline::Invite handed = invite();
        onMain([&] { c.end(*m_store); });
        EXPECT_EQ(linesOnce(2), (std::vector<PairLine>{handed, pairline::Expired{}}));
        // Whatever happens afterwards is not this watch's business.
        onMain([&] { m_store->addDevice(Data(32, 9), "Late", "iOS"); });
        m_store->waitForDeviceWrites();
        EXPECT_EQ(lines().size(), 2u);
    }
}

TEST_F(PairWatchTest, AHungUpTerminalWithdrawsItsInviteOnlyWhileItIsCurrent)
{
    startWatch();
    invite();
    onMain([&] { m_watch->connectionLost(); });
    EXPECT_FALSE(onMain([&] { return m_store->pairing().has_value() || m_store->pairingExpires().has_value(); }));

    onMain([&] { m_lines.clear(); });
    startWatch();
    invite();
    const auto other = onMain([&] {
        // Replaced, say from a window, without this watch noticing yet.
        m_store->startPairing();
        m_watch->connectionLost();
        return m_store->pairing();
    });
    EXPECT_TRUE(other) << "another view's code stays valid";
}

TEST_F(PairWatchTest, WaitsForTheListenersPortBeforeMakingTheInvite)
{
    onMain([&] { m_store->setPort(std::nullopt); });
    PairWatch::Options options;
    options.portWait = 1h;
    startWatch(options);
    EXPECT_TRUE(lines().empty());
    EXPECT_FALSE(onMain([&] { return m_store->pairing().has_value(); }));
    onMain([&] { m_store->setPort(47200); });
    EXPECT_NE(invite().url.find("%3A47200"), std::string::npos);
}

// The single-instance guard over a private app folder.
class InstanceGuardTest : public ::testing::Test
{
protected:
    std::filesystem::path folder() const { return m_temp.path(); }

    // Connects, sends `bytes`, and returns what the instance answered before closing.
    std::string exchange(const std::string& bytes)
    {
        const int fd = connectToInstance(folder());
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        std::string answer;
        char buffer[256];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(fd);
        return answer;
    }

    test::TempFolder m_temp;
};

TEST_F(InstanceGuardTest, OnlyOneHolderOfTheLock)
{
    const auto first = takeInstanceLock(folder());
    ASSERT_TRUE(first);
    EXPECT_FALSE(takeInstanceLock(folder()));
    EXPECT_NE(::fcntl(*first, F_GETFD) & FD_CLOEXEC, 0) << "programs the host starts must not hold it";
    ::close(*first);
    const auto again = takeInstanceLock(folder());
    EXPECT_TRUE(again);
    ::close(*again);
}

TEST_F(InstanceGuardTest, ServesOneWordPerConnectionAndDropsAnythingElse)
{
    // A stale socket file from a killed run is replaced.
    nettest::writeText(instanceSocketPath(folder()), "stale");
    std::promise<void> reopened;
    InstanceServer::Handlers handlers;
    handlers.reopen = [&] { reopened.set_value(); };
    handlers.pair = [](std::shared_ptr<InstanceConnection> connection) {
        connection->send(pairline::Error{"No code today."});
        connection->close();
        return std::function<void()>([] {});
    };
    const auto server = InstanceServer::start(folder(), handlers);

    struct stat info = {};
    ASSERT_EQ(::stat(instanceSocketPath(folder()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string refused[] = {"hello\n", "reopen now\n", std::string(100, 'r') + "\n", "REOPEN\n", "pair"};
    for (const std::string& line : refused) {
        SCOPED_TRACE(line);
        const int fd = connectToInstance(folder());
        ::write(fd, line.data(), line.size());
        // "pair" without its newline is a client that never ends its line: dropped after the
        // time-out, so shut our side for writing to say no more is coming.
        ::shutdown(fd, SHUT_WR);
        char byte = 0;
        // 0, or a reset when the instance closed with the long line still unread.
        EXPECT_LE(::read(fd, &byte, 1), 0) << "closed without an answer";
        ::close(fd);
    }
    EXPECT_EQ(exchange("pair\n"), "error No code today.\n");
    EXPECT_EQ(exchange("reopen\n"), "");
    EXPECT_EQ(reopened.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(InstanceGuardTest, AClientThatNeverSendsIsDropped)
{
    InstanceServer::Handlers handlers;
    handlers.reopen = [] {};
    const auto server = InstanceServer::start(folder(), handlers);
    const int fd = connectToInstance(folder());
    char byte = 0;
    // Blocks until the instance gives up on the line (InstanceServer::lineTimeout).
    EXPECT_EQ(::read(fd, &byte, 1), 0);
    ::close(fd);
}

TEST_F(InstanceGuardTest, NobodyServingIsAClearError)
{
    EXPECT_THROW(connectToInstance(folder(), 100ms), std::system_error);
}

} // namespace
} // namespace lw
