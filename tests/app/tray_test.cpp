// The tray as a desktop sees it: the app shell on the X platform of an Xvfb server of the test's
// own, with a private session bus on which a stand-in tray host (tests/support/tray_watcher)
// owns org.kde.StatusNotifierWatcher. The item's properties are read, and Activate called, over
// a second connection to that bus, as a desktop's tray would.
//
// Qt decides once per process whether there is a tray, while the application object is made, so
// each case makes its own QApplication after setting up its desktop: one case per process (ctest
// runs each on its own).

#include "host/app/gui/app_shell.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "tests/app/device_change.h"
#include "tests/support/process.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace lw {
namespace {

using namespace std::chrono_literals;

int g_argc = 1;
char g_program[] = "lw_tray_tests";
char* g_argv[] = {g_program, nullptr};
bool g_applicationMade = false;

// One case's desktop: the X server, the bus, the tray host when asked for, then the application
// on them, and the host state the shell reads.
class TrayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!nettest::haveProgram("Xvfb") || !test::SessionBus::available()) {
            GTEST_SKIP() << "Xvfb and dbus-daemon are not installed (scripts/setup installs them)";
        }
        if (g_applicationMade) {
            GTEST_SKIP() << "one case per process: run it on its own (ctest does)";
        }
        display = std::make_unique<test::Xvfb>();
        ASSERT_FALSE(display->display().empty()) << display->log();
        bus = std::make_unique<test::SessionBus>(temp.path());
    }

    void startWatcher()
    {
        watcher = nettest::startProgram({LW_TRAY_WATCHER_PATH}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}},
                                        temp / "watcher.log");
        ASSERT_TRUE(nettest::waitUntil([&] { return watcherSaid("ready"); }, 20s)) << watcherLog();
    }

    // After the desktop is set up: the application on it.
    void makeApplication()
    {
        qputenv("DISPLAY", QByteArray::fromStdString(display->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus->address()));
        g_applicationMade = true;
        app = std::make_unique<QApplication>(g_argc, g_argv);
        QApplication::setApplicationName(QStringLiteral("Lanternwick"));
        QApplication::setQuitOnLastWindowClosed(false);
        Queue::setMainBackend([](std::function<void()> work) {
            QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
        });
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        store = std::make_unique<HostStore>(temp / "app", std::string(Keychain::hostService), defaults, audit, sources);
        defaults.setBool("onboarded", true);
    }

    std::unique_ptr<AppShell> makeShell()
    {
        AppShellSetup setup;
        setup.store = store.get();
        setup.defaults = &defaults;
        setup.computerName = "Studio";
        return std::make_unique<AppShell>(std::move(setup));
    }

    void TearDown() override
    {
        if (app) {
            QApplication::closeAllWindows();
        }
        nettest::stopProgram(watcher);
    }

    std::string watcherLog() const
    {
        return std::filesystem::exists(temp / "watcher.log") ? nettest::readText(temp / "watcher.log") : std::string();
    }
    bool watcherSaid(const std::string& line) const { return watcherLog().find(line + "\n") != std::string::npos; }

    // The bus name the item registered from, or empty.
    std::string registeredItem() const
    {
        const std::string log = watcherLog();
        const auto at = log.find("registered ");
        if (at == std::string::npos) {
            return {};
        }
        const auto end = log.find('\n', at);
        return log.substr(at + 11, end - at - 11);
    }

    test::TempFolder temp;
    std::unique_ptr<test::Xvfb> display;
    std::unique_ptr<test::SessionBus> bus;
    pid_t watcher = -1;
    std::unique_ptr<QApplication> app;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
};

// A tray host's view of the item: its properties read and its methods called over a connection
// of its own, without blocking the app's thread, which answers them.
class ItemProbe
{
public:
    ItemProbe(const std::string& address, std::string service)
        : m_bus(QDBusConnection::connectToBus(QString::fromStdString(address), "tray-probe")),
          m_service(QString::fromStdString(service))
    {
    }
    ~ItemProbe() { QDBusConnection::disconnectFromBus("tray-probe"); }

    // The reply's first argument, or an invalid variant when none came.
    QVariant call(const QString& interface, const QString& method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(m_service, "/StatusNotifierItem", interface, method);
        message.setArguments(arguments);
        QDBusPendingCallWatcher pending(m_bus.asyncCall(message, 10000));
        if (!QTest::qWaitFor([&] { return pending.isFinished(); }, 15000) || pending.isError()) {
            ADD_FAILURE() << method.toStdString() << ": " << pending.error().message().toStdString();
            return {};
        }
        const QList<QVariant> reply = pending.reply().arguments();
        return reply.isEmpty() ? QVariant(true) : reply.first();
    }

    QVariant property(const QString& name)
    {
        const QVariant value = call("org.freedesktop.DBus.Properties", "Get", {"org.kde.StatusNotifierItem", name});
        return value.canConvert<QDBusVariant>() ? value.value<QDBusVariant>().variant() : value;
    }

    // The icon as pixel data, a(iiay): every size's width, height and ARGB bytes, joined.
    QByteArray iconPixels()
    {
        const QVariant value = property("IconPixmap");
        QByteArray all;
        if (!value.canConvert<QDBusArgument>()) {
            return all;
        }
        const QDBusArgument argument = value.value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
            all += QByteArray::number(width) + "x" + QByteArray::number(height) + ":" + bytes;
        }
        argument.endArray();
        return all;
    }

    // The tooltip's title, from (sa(iiay)ss).
    QString toolTipTitle()
    {
        const QVariant value = property("ToolTip");
        if (!value.canConvert<QDBusArgument>()) {
            return {};
        }
        const QDBusArgument argument = value.value<QDBusArgument>();
        QString icon;
        QString title;
        argument.beginStructure();
        argument >> icon;
        argument.beginArray();
        while (!argument.atEnd()) {
            int width = 0;
            int height = 0;
            QByteArray bytes;
            argument.beginStructure();
            argument >> width >> height >> bytes;
            argument.endStructure();
        }
        argument.endArray();
        argument >> title;
        argument.endStructure();
        return title;
    }

private:
    QDBusConnection m_bus;
    QString m_service;
};

TEST_F(TrayTest, TheItemRegistersWithItsTitleAndIconWhichFollowsConnectionsAndActivateTogglesThePanel)
{
    startWatcher();
    makeApplication();
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable()) << "Qt did not find the tray host";
    const auto shell = makeShell();
    shell->start();
    ASSERT_TRUE(shell->hasTray());
    EXPECT_FALSE(shell->panel()->isVisible()) << "with a tray the panel waits for a click";

    ASSERT_TRUE(QTest::qWaitFor([&] { return !registeredItem().empty(); }, 20000)) << watcherLog();
    ItemProbe item(bus->address(), registeredItem());
    EXPECT_EQ(item.property("Title").toString(), "Lanternwick");
    EXPECT_EQ(item.toolTipTitle(), "Lanternwick");
    const QByteArray idle = item.iconPixels();
    ASSERT_FALSE(idle.isEmpty()) << "no icon: the SVG plugin did not draw it";
    EXPECT_EQ(shell->tray()->property("symbol").toString(), "macmini");

    // A phone connects: the filled icon; it hangs up: the outline again.
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), "Ann's phone", "iOS", done); });
    const std::string id = store->devices()[0].id();
    store->adjustConnected(id, 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return item.iconPixels() != idle; }, 10000));
    EXPECT_EQ(shell->tray()->property("symbol").toString(), "macmini.fill");
    store->adjustConnected(id, -1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return item.iconPixels() == idle; }, 10000));

    // A click in the desktop's tray: the panel under the icon, a second click hides it.
    item.call("org.kde.StatusNotifierItem", "Activate", {10, 10});
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->panel()->isVisible(); }, 10000));
    item.call("org.kde.StatusNotifierItem", "Activate", {10, 10});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell->panel()->isVisible(); }, 10000));
}

// The icon in an XEmbed tray (trayer) whose panel is `panel`, drawn by an app whose palette is
// `palette`: a few dozen of its pixels stand out from the panel by a clear step of
// lightness. The cases pair a dark panel with a light palette and the other way round, as a
// desktop does whose panel and windows differ: the app cannot know the panel's colour.
class TrayContrastTest : public TrayTest
{
protected:
    void expectVisibleOn(QColor panel, const QPalette& palette)
    {
        if (!nettest::haveProgram("trayer") || !nettest::haveProgram("xdotool")) {
            GTEST_SKIP() << "trayer and xdotool are not installed (scripts/setup installs them)";
        }
        char tint[16];
        std::snprintf(tint, sizeof tint, "0x%06x", panel.rgb() & 0xffffff);
        trayer = nettest::startProgram({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                        "--height", "28", "--transparent", "true", "--alpha", "0", "--tint", tint},
                                       {{"DISPLAY", display->display()}}, temp / "trayer.log");
        makeApplication();
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
        QApplication::setPalette(palette);
        const auto shell = makeShell();
        shell->start();
        ASSERT_TRUE(shell->hasTray());
        QRect icon;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                icon = shell->tray()->geometry();
                return icon.width() >= 16;
            },
            20000));
        QTest::qWait(300); // embedded and drawn
        // The tray's panel as the X server shows it (trayer sizes it to the icons it holds).
        const auto found = nettest::runProgram(
            {"xdotool", "search", "--name", "^panel$", "getwindowgeometry", "--shell"}, {{"DISPLAY", display->display()}});
        std::map<std::string, int> geometry;
        std::istringstream lines(found.output);
        for (std::string line; std::getline(lines, line);) {
            if (const auto equals = line.find('='); equals != std::string::npos) {
                geometry[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
            }
        }
        ASSERT_GE(geometry["WIDTH"], 16) << found.output;
        const QImage shot = QGuiApplication::primaryScreen()
                                ->grabWindow(0, geometry["X"], geometry["Y"], geometry["WIDTH"], geometry["HEIGHT"])
                                .toImage();
        if (const char* folder = std::getenv("LW_GRAB_FOLDER")) {
            shot.save(QStringLiteral("%1/tray-on-%2.png").arg(QString::fromUtf8(folder), panel.name().mid(1)));
        }
        int standing = 0;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                if (std::abs(qGray(shot.pixel(x, y)) - qGray(panel.rgb())) >= 100) {
                    ++standing;
                }
            }
        }
        EXPECT_GE(standing, 40) << "the icon is barely visible on the panel " << panel.name().toStdString();
    }

    void TearDown() override
    {
        TrayTest::TearDown();
        nettest::stopProgram(trayer);
    }

    pid_t trayer = -1;
};

TEST_F(TrayContrastTest, TheIconOfALightPaletteStandsOutOnADarkPanel)
{
    expectVisibleOn(QColor(0x20, 0x20, 0x20), QPalette(QColor(0xef, 0xef, 0xef)));
}

TEST_F(TrayContrastTest, TheIconOfADarkPaletteStandsOutOnALightPanel)
{
    QPalette dark(QColor(0x30, 0x30, 0x30));
    dark.setColor(QPalette::Window, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    expectVisibleOn(QColor(0xf0, 0xf0, 0xf0), dark);
}

TEST_F(TrayTest, WithNoTrayHostThePanelIsAWindowAtStartAndOnReopen)
{
    makeApplication();
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    const auto shell = makeShell();
    shell->start();
    EXPECT_FALSE(shell->hasTray());
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->panel()->isVisible(); }, 5000));
    EXPECT_EQ(shell->panel()->windowTitle(), "Lanternwick");
    shell->panel()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shell->panel()->isVisible(); }, 5000));
    shell->reopen();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->panel()->isVisible(); }, 5000));
}

// The desktop's free area, as a window manager or a taskbar sets it: Qt reads the screen's
// available geometry from it.
bool setWorkArea(const test::Xvfb& display, const QRect& area)
{
    const auto set = nettest::runProgram({"xprop", "-display", display.display(), "-root", "-f", "_NET_WORKAREA", "32c",
                                          "-set", "_NET_WORKAREA",
                                          QStringLiteral("%1, %2, %3, %4")
                                              .arg(area.x())
                                              .arg(area.y())
                                              .arg(area.width())
                                              .arg(area.height())
                                              .toStdString()},
                                         {}, 20s);
    return set.exitCode == 0 &&
           QTest::qWaitFor([&] { return QGuiApplication::primaryScreen()->availableGeometry() == area; }, 10000);
}

TEST_F(TrayTest, ThePanelWindowComesBackOnScreenWhenTheScreensFreeAreaShrinks)
{
    if (!nettest::haveProgram("xprop")) {
        GTEST_SKIP() << "xprop is not installed (scripts/setup installs it)";
    }
    makeApplication();
    const auto shell = makeShell();
    shell->start();
    ASSERT_FALSE(shell->hasTray());
    MenuPanel* panel = shell->panel();
    const auto inside = [&](const QRect& area) {
        return QTest::qWaitFor([&] { return panel->isVisible() && area.contains(panel->frameGeometry()); }, 10000);
    };
    // First placed at the top right of the whole screen.
    const QRect whole(0, 0, 1280, 800);
    ASSERT_TRUE(inside(whole));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->frameGeometry().right() > 1024; }, 10000))
        << panel->frameGeometry().x();

    // A smaller screen while it shows: moved inside.
    const QRect laptop(0, 0, 1024, 640);
    ASSERT_TRUE(setWorkArea(*display, laptop));
    EXPECT_TRUE(inside(laptop)) << panel->frameGeometry().x() << "," << panel->frameGeometry().y();

    // Smaller again while it is closed: inside when a later launch brings it back.
    panel->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 5000));
    const QRect small(0, 40, 800, 560);
    ASSERT_TRUE(setWorkArea(*display, small));
    shell->reopen();
    EXPECT_TRUE(inside(small)) << panel->frameGeometry().x() << "," << panel->frameGeometry().y();

    // Moved by the user where the screen still holds it: left there when the area changes again.
    const QPoint chosen(40, 60);
    panel->move(chosen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->frameGeometry().topLeft() == chosen; }, 5000));
    ASSERT_TRUE(setWorkArea(*display, laptop));
    bool settled = false; // queued after any placing the change asked for
    QTimer::singleShot(0, [&] { settled = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return settled; }, 5000));
    EXPECT_EQ(panel->frameGeometry().topLeft(), chosen);
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
