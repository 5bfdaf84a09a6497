// The pairing window under the offscreen platform: with a real host state over temporary
// folders and a clock the test moves, then end to end with a real host on 127.0.0.1 and the
// phone's command-line stand-in pairing through the code read off the screen.

#include "host/app/gui/pair_window.h"
#include "host/app/gui/qr_widget.h"
#include "host/app/pairing/pair_watch.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "tests/app/device_change.h"
#include "tests/app/live_host.h"
#include "tests/app/qr_grab.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>
#include <net/if.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

class PairWindowTest : public ::testing::Test
{
protected:
    explicit PairWindowTest(std::string keychainService = std::string(Keychain::hostService))
    {
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] {
            LanInterfaces lan;
            lan.interfaces = std::vector{InterfaceAddress{"eth0", AF_INET, IFF_UP, "192.168.1.20"}};
            return lan;
        };
        sources.clock = [this] { return now; };
        store =
            std::make_unique<HostStore>(temp / "app", std::move(keychainService), defaults, audit, sources);
        pairingChanges = 0;
        observer = store->addObserver([this](HostStore::Field field) {
            if (field == HostStore::Field::pairing) {
                ++pairingChanges;
            }
        });
    }
    ~PairWindowTest() override
    {
        window.reset();
        store->removeObserver(observer);
    }

    PairWindow& open()
    {
        if (!window) {
            window = std::make_unique<PairWindow>(*store, [this] { return now; });
        }
        window->show();
        return *window;
    }

    void addDevice(std::uint8_t keyByte)
    {
        test::awaitDeviceChange([&](auto done) {
            store->addDevice(Data(32, keyByte), "Phone " + std::to_string(keyByte), "iOS", done);
        });
    }

    static bool shows(const QWidget* widget) { return widget->isVisibleTo(widget->window()); }

    std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(1740819907s);
    test::TempFolder temp;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
    HostStore::ObserverId observer = 0;
    int pairingChanges = 0;
    std::unique_ptr<PairWindow> window;
};

TEST_F(PairWindowTest, OpeningMakesAnInviteOnlyWhenNoneIsHeld)
{
    PairWindow& w = open();
    ASSERT_TRUE(store->pairing());
    EXPECT_EQ(pairingChanges, 1);
    EXPECT_EQ(w.windowTitle(), "Pair a Device");
    EXPECT_EQ(w.width(), PairWindow::windowWidth);
    EXPECT_TRUE(shows(w.codeCard()));
    EXPECT_FALSE(shows(w.badge()));
    EXPECT_EQ(w.code()->text().toStdString(), store->pairing()->url());
    EXPECT_EQ(w.code()->accessibleName(), "Pairing code");
    EXPECT_EQ(w.countdown()->text(), "Expires in 10:00");

    // Closed with its close button: nothing is cleared; opened again: the same invite.
    const Data token = store->pairing()->token;
    w.close();
    EXPECT_TRUE(store->pairing());
    open();
    EXPECT_EQ(store->pairing()->token, token);
    EXPECT_EQ(pairingChanges, 1);
}

TEST_F(PairWindowTest, AnExpiredInviteStaysOnScreenUntilANewCode)
{
    store->startPairing();
    const Data token = store->pairing()->token;
    now += 601s;
    PairWindow& w = open();
    EXPECT_EQ(store->pairing()->token, token);
    EXPECT_TRUE(shows(w.codeCard()));
    EXPECT_EQ(w.countdown()->text(), "Expired");

    QTest::mouseClick(w.newCodeButton(), Qt::LeftButton);
    EXPECT_NE(store->pairing()->token, token);
    EXPECT_EQ(w.code()->text().toStdString(), store->pairing()->url());
    EXPECT_EQ(w.countdown()->text(), "Expires in 10:00");
}

TEST_F(PairWindowTest, TheCountdownFollowsTheClockEverySecond)
{
    PairWindow& w = open();
    now += 535s;
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.countdown()->text() == "Expires in 1:05"; }, 3000));
    // An invite whose expiry is unknown shows no countdown.
    store->setPairingExpires(std::nullopt);
    EXPECT_FALSE(shows(w.countdown()));
    EXPECT_TRUE(shows(w.codeCard()));
}

TEST_F(PairWindowTest, DoneWithdrawsTheInviteAndCloses)
{
    struct Case
    {
        const char* name;
        std::function<void(PairWindow&)> press;
    };
    const Case cases[] = {
        {"click", [](PairWindow& w) { QTest::mouseClick(w.doneButton(), Qt::LeftButton); }},
        {"Return", [](PairWindow& w) { QTest::keyClick(&w, Qt::Key_Return); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairWindow& w = open();
        ASSERT_TRUE(store->pairing());
        c.press(w);
        EXPECT_FALSE(store->pairing());
        EXPECT_FALSE(store->pairingExpires());
        EXPECT_FALSE(w.isVisible());
    }
}

TEST_F(PairWindowTest, APairedPhoneShowsTheBadgeAndClosesTheWindowOnlyWhenTheCountGrew)
{
    addDevice(1);
    PairWindow& w = open();

    // A device removed elsewhere: nothing closes.
    test::awaitDeviceChange([&](auto done) { store->removeDevice(store->devices().front().id(), done); });
    QTest::qWait(1500);
    EXPECT_TRUE(w.isVisible());

    // Counted from the devices at the showing's start.
    w.close();
    open();
    QTest::qWait(20);
    const int withCode = w.height();
    addDevice(2);
    EXPECT_FALSE(store->pairing()); // adding a device uses the invite up
    EXPECT_TRUE(shows(w.badge()));
    // "Paired" takes the place of the code and its countdown: the window keeps its height.
    QTest::qWait(20);
    EXPECT_EQ(w.height(), withCode);
    EXPECT_FALSE(shows(w.codeCard()));
    EXPECT_FALSE(shows(w.countdown()));
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 3000));
}

TEST_F(PairWindowTest, AShowingIsNotClosedByTheTimerOfAnEarlierOne)
{
    PairWindow& w = open();
    addDevice(1); // the first showing will close in 1.2 s
    w.close();
    open(); // a new invite, a new showing
    ASSERT_TRUE(store->pairing());
    QTest::qWait(1600);
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(shows(w.codeCard()));
}

// A `Lanternwick --pair` waiting in a terminal holds the invite the instance handed it: the
// window's "New Code" replaces it, and the terminal hears that its code is gone.
TEST_F(PairWindowTest, NewCodeEndsTheInviteATerminalIsWaitingOn)
{
    store->setPort(47100);
    std::vector<PairLine> lines;
    bool finished = false;
    const auto watch = PairWatch::start(
        *store, [&](const PairLine& line) { lines.push_back(line); }, [&] { finished = true; });
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<pairline::Invite>(lines[0]));
    const std::string terminalUrl = std::get<pairline::Invite>(lines[0]).url;

    // The window shows the terminal's invite rather than making its own.
    PairWindow& w = open();
    EXPECT_EQ(w.code()->text().toStdString(), terminalUrl);
    EXPECT_EQ(lines.size(), 1u);

    QTest::mouseClick(w.newCodeButton(), Qt::LeftButton);
    EXPECT_NE(w.code()->text().toStdString(), terminalUrl);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 3000));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<pairline::Expired>(lines[1]));
}

// A store serving a temporary identity makes no invite: the window says why instead of showing
// a "Paired" that never happened.
class PairWindowWithoutIdentityTest : public PairWindowTest
{
protected:
    PairWindowWithoutIdentityTest() : PairWindowTest(brokenService()) {}

    static std::string brokenService()
    {
        static int serial = 0;
        const std::string service =
            "test.pair-window." + std::to_string(::getpid()) + "." + std::to_string(++serial);
        std::filesystem::create_directories(KeychainStore::defaultRoot() / service /
                                            std::string(HostStore::identityAccount));
        return service;
    }
};

TEST_F(PairWindowWithoutIdentityTest, AWindowThatCannotMakeACodeShowsTheReason)
{
    PairWindow& w = open();
    EXPECT_FALSE(store->pairing());
    EXPECT_FALSE(shows(w.badge()));
    EXPECT_FALSE(shows(w.codeCard()));
    EXPECT_TRUE(shows(w.problem()));
    EXPECT_EQ(w.problem()->text(), "Couldn't read the host identity: Is a directory");
}

// The real host on 127.0.0.1 in this process and the phone's stand-in as its own process,
// pairing through the code read off the screen.
TEST(PairWindowEndToEnd, APhoneScanningTheWindowPairsAndTheWindowCloses)
{
    if (!nettest::haveProgram("zbarimg")) {
        GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    }
    test::LiveHost host;
    HostStore& store = host.store();
    ASSERT_TRUE(host.waitForPort());
    PairWindow window(store);
    window.show();
    ASSERT_TRUE(store.pairing());

    const std::string url = test::scanWidget(*window.code(), host.temp() / "code.png");
    EXPECT_EQ(url, store.pairing()->url());

    const pid_t phone = host.startPhone(
        {"pair", "--url", url, "--state", (host.temp() / "phone.json").string(), "--name", "Window Phone"},
        "phone.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.devices().size() == 1; }, 20000))
        << test::readFile(host.temp() / "phone.log");
    EXPECT_EQ(store.devices().front().name, "Window Phone");
    EXPECT_FALSE(store.pairing());
    EXPECT_TRUE(window.badge()->isVisibleTo(&window));
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window.isVisible(); }, 3000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !nettest::isRunning(phone); }, 20000));
}

} // namespace
} // namespace lw
