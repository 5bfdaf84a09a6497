// The permission helper under the offscreen platform: the drag card (one at a time, closed by its
// test, by Done and placed against a given screen area), links the desktop must never get, and the
// notifications check against a private session bus where a test server owns the name or not,
// no bus at all, and a bus that never answers.

#include "host/app/gui/permission_helper.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw {
namespace {

QList<QWidget*> openCards()
{
    QList<QWidget*> cards;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "dragCard" && w->isVisible()) {
            cards << w;
        }
    }
    return cards;
}

QString labelText(const QWidget& root, const QString& name)
{
    const auto* label = root.findChild<QLabel*>(name);
    return label ? label->text() : QString();
}

TEST(DragCard, OneCardAndOneTimerClosedAtTheTickAfterItsTestTurnsTrue)
{
    PermissionHelperSetup setup;
    setup.availableArea = [] { return std::optional<QRect>(QRect(100, 50, 1000, 700)); };
    PermissionHelper helper(setup);
    int firstTests = 0;
    helper.showDragCard("Full Disk Access", std::nullopt, [&] {
        ++firstTests;
        return false;
    });
    bool granted = false;
    helper.showDragCard("Screen & System Audio Recording",
                        QString("If Lanternwick is already in the list, switch it on. macOS may ask to reopen the app."),
                        [&] { return granted; });
    QTest::qWait(20); // the first card's timer and panel are deleted later
    ASSERT_EQ(openCards().size(), 1);
    EXPECT_EQ(helper.findChildren<QTimer*>().size(), 1);
    QWidget* card = openCards().first();
    EXPECT_EQ(card, helper.dragCard());
    EXPECT_EQ(labelText(*card, "dragTitle"), "Screen & System Audio Recording");
    EXPECT_EQ(labelText(*card, "dragNote"),
              "If Lanternwick is already in the list, switch it on. macOS may ask to reopen the app.");
    EXPECT_EQ(card->findChild<QLabel*>("dragIcon")->toolTip(), "Drag into the list");

    // 20 in from the right, 40 above the bottom of the area, in Qt's top-left coordinates.
    EXPECT_EQ(card->pos(), QPoint(100 + 1000 - 350, 50 + 700 - 40 - 150));
    EXPECT_EQ(card->size(), QSize(330, 150));
    const Qt::WindowFlags flags = card->windowFlags();
    EXPECT_EQ(card->windowType(), Qt::Tool);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(card->testAttribute(Qt::WA_ShowWithoutActivating));

    QTest::qWait(1100);
    EXPECT_EQ(openCards().size(), 1) << "a test answering false keeps the card";
    granted = true;
    EXPECT_TRUE(QTest::qWaitFor([] { return openCards().isEmpty(); }, 2500));
    EXPECT_EQ(helper.dragCard(), nullptr);
    QTest::qWait(20);
    EXPECT_TRUE(helper.findChildren<QTimer*>().isEmpty());
    EXPECT_EQ(firstTests, 0) << "the replaced card's test never runs";
}

TEST(DragCard, DoneClosesTheCardAndClosingNoCardDoesNothing)
{
    PermissionHelperSetup setup;
    setup.availableArea = [] { return std::optional<QRect>(); };
    PermissionHelper helper(setup);
    helper.closeDragCard();
    helper.showDragCard("Full Disk Access", std::nullopt, [] { return false; });
    ASSERT_NE(helper.dragCard(), nullptr);
    EXPECT_EQ(helper.dragCard()->pos(), QPoint(0, 0)) << "no screen: the origin";
    EXPECT_EQ(helper.dragCard()->findChild<QLabel*>("dragNote"), nullptr);
    QPushButton* done = nullptr;
    for (auto* button : helper.dragCard()->findChildren<QPushButton*>()) {
        if (button->text() == "Done") {
            done = button;
        }
    }
    ASSERT_NE(done, nullptr);
    QTest::mouseClick(done, Qt::LeftButton);
    EXPECT_EQ(helper.dragCard(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([] { return openCards().isEmpty(); }, 1000));
    QTest::qWait(20);
    EXPECT_TRUE(helper.findChildren<QTimer*>().isEmpty());
}

TEST(PermissionHelper, SystemSettingsLinksAndNonsenseNeverReachTheDesktop)
{
    QStringList opened;
    PermissionHelperSetup setup;
    setup.openUrl = [&](const QString& url) { opened << url; };
    PermissionHelper helper(setup);
    helper.openSettings("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles");
    helper.openSettings("x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=");
    helper.openSettings("");
    helper.openSettings("not a link at all");
    helper.openSettings("https://lanternwick.app");
    EXPECT_EQ(opened, QStringList{"https://lanternwick.app"});
}

// A private session bus for one case; ctest runs each case in its own process, and Qt joins the
// session bus once per process.
class SessionBus
{
public:
    SessionBus()
    {
        if (!nettest::haveProgram("dbus-daemon")) {
            return;
        }
        address = "unix:path=" + (temp / "bus").string();
        m_daemon = nettest::startProgram(
            {"dbus-daemon", "--session", "--address=" + address, "--nofork", "--print-pid"}, {}, temp / "daemon.log");
        if (!QTest::qWaitFor([&] { return std::filesystem::exists(temp / "bus"); }, 10000)) {
            address.clear();
        }
    }
    ~SessionBus()
    {
        if (m_server > 0) {
            nettest::stopProgram(m_server);
        }
        if (m_daemon > 0) {
            nettest::stopProgram(m_daemon);
        }
    }

    bool ownNotifications()
    {
        m_server = nettest::startProgram({LW_NOTIFICATION_SERVER_PATH}, {{"DBUS_SESSION_BUS_ADDRESS", address}},
                                         temp / "server.log");
        return QTest::qWaitFor([&] { return test::readFile(temp / "server.log").find("ready") != std::string::npos; },
                               10000);
    }

    test::TempFolder temp;
    std::string address;

private:
    pid_t m_daemon = -1;
    pid_t m_server = -1;
};

enum class Bus
{
    unset,
    missing,
    unowned,
    owned,
};

struct BusCase
{
    const char* name;
    Bus bus;
    bool authorized;
};

class NotificationsCheck : public ::testing::TestWithParam<BusCase>
{
};

TEST_P(NotificationsCheck, AnswersWhetherANotificationServerOwnsTheName)
{
    const BusCase& c = GetParam();
    std::optional<SessionBus> bus;
    std::optional<test::ScopedVariable> address;
    // Without an address libdbus would try to start a bus for an X display.
    test::ScopedVariable display("DISPLAY", std::nullopt);
    switch (c.bus) {
    case Bus::unset: address.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt); break;
    case Bus::missing: address.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/lw-bus"); break;
    case Bus::unowned:
    case Bus::owned:
        bus.emplace();
        if (bus->address.empty()) {
            GTEST_SKIP() << "dbus-daemon is not installed or did not start";
        }
        if (c.bus == Bus::owned) {
            ASSERT_TRUE(bus->ownNotifications());
        }
        address.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address);
        break;
    }
    PermissionHelper helper({});
    std::vector<bool> answers;
    helper.notificationsAuthorized([&](bool authorized) { answers.push_back(authorized); });
    helper.notificationsAuthorized([&](bool authorized) { answers.push_back(authorized); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 10000));
    EXPECT_EQ(answers, (std::vector<bool>{c.authorized, c.authorized}));
    // Once joined, later checks ask the same bus again.
    helper.notificationsAuthorized([&](bool authorized) { answers.push_back(authorized); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 3; }, 10000));
    EXPECT_EQ(answers.back(), c.authorized);
}

INSTANTIATE_TEST_SUITE_P(Buses, NotificationsCheck,
                         ::testing::Values(BusCase{"NoAddress", Bus::unset, false},
                                           BusCase{"NoBusAtTheAddress", Bus::missing, false},
                                           BusCase{"NobodyOwnsTheName", Bus::unowned, false},
                                           BusCase{"ATestServerOwnsTheName", Bus::owned, true}),
                         [](const ::testing::TestParamInfo<BusCase>& row) { return std::string(row.param.name); });

TEST(NotificationsCheckOnABusThatNeverAnswers, TheGuiThreadKeepsRunningAndNothingIsAuthorized)
{
    // A socket that takes connections into its backlog and never reads them.
    test::TempFolder temp;
    const std::string path = (temp / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    test::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);

    PermissionHelper helper({});
    std::vector<bool> answers;
    helper.notificationsAuthorized([&](bool authorized) { answers.push_back(authorized); });
    helper.notificationsAuthorized([&](bool authorized) { answers.push_back(authorized); });
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 20; }, 5000)) << "the GUI thread was held";
    EXPECT_TRUE(std::find(answers.begin(), answers.end(), true) == answers.end());
    ::close(listener);
}

} // namespace
} // namespace lw
