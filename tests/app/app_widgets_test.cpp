// The tray's panel, the app shell without a tray and the pairing question, under the offscreen
// platform with a real host state over temporary folders.

#include "host/app/desktop_entry.h"
#include "host/app/gui/app_shell.h"
#include "host/app/gui/icons.h"
#include "host/app/gui/menu_panel.h"
#include "host/app/gui/message_box_prompter.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "platform/login_item.h"
#include "platform/paths.h"
#include "tests/app/device_change.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lw {
namespace {

// The host state as the app holds it: made on the GUI thread, which is the main queue here.
class WidgetTest : public ::testing::Test
{
protected:
    WidgetTest()
    {
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        store = std::make_unique<HostStore>(temp / "app", std::string(Keychain::hostService), defaults, audit, sources);
    }
    ~WidgetTest() override { QApplication::closeAllWindows(); }

    void addDevice(std::uint8_t keyByte, std::string name, std::string platform)
    {
        test::awaitDeviceChange([&](auto done) {
            store->addDevice(Data(32, keyByte), std::move(name), std::move(platform), done);
        });
    }

    test::TempFolder temp;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
};

Run run(std::string id, Run::State state)
{
    Run r;
    r.id = std::move(id);
    r.title = "Run " + r.id;
    r.state = state;
    r.updated = Date{1000};
    return r;
}

QStringList texts(const QWidget& root, const QString& objectName)
{
    QStringList out;
    for (const QLabel* label : root.findChildren<QLabel*>(objectName)) {
        out << label->text();
    }
    return out;
}

TEST_F(WidgetTest, PanelListsTheFirstSixUnfinishedRunsAndRedrawsOnlyOnChange)
{
    auto copy = std::make_shared<std::vector<lw::Run>>();
    for (int i = 0; i < 7; ++i) {
        copy->push_back(run(std::to_string(i), Run::State::working));
    }
    (*copy)[0].state = Run::State::needsYou;
    MenuPanelSetup setup;
    setup.store = store.get();
    setup.computerName = "Studio";
    setup.runs = [&] { return std::shared_ptr<const std::vector<lw::Run>>(copy); };
    setup.now = [] { return Date{1000 + 120}; };
    MenuPanel panel(setup);
    QSignalSpy redrawn(&panel, &MenuPanel::runsRedrawn);
    panel.show();
    EXPECT_TRUE(panel.refreshTimer().isActive());
    EXPECT_EQ(panel.findChildren<QWidget*>("runRow").size(), 6);
    EXPECT_EQ(texts(panel, "runCaption").first(), "needs you");
    EXPECT_EQ(texts(panel, "runCaption").last(), "2m");
    EXPECT_EQ(redrawn.count(), 1);

    panel.refreshRuns(); // the same runs: nothing redrawn
    EXPECT_EQ(redrawn.count(), 1);

    (*copy)[1].state = Run::State::done;
    (*copy)[2].state = Run::State::failed;
    panel.refreshRuns();
    EXPECT_EQ(redrawn.count(), 2);
    const QStringList titles = texts(panel, "runTitle");
    EXPECT_EQ(titles.size(), 6); // the seventh moves up
    EXPECT_FALSE(titles.contains("Run 1"));
    EXPECT_TRUE(titles.contains("Run 2"));
    EXPECT_TRUE(titles.contains("Run 6"));

    copy->clear();
    panel.refreshRuns();
    EXPECT_FALSE(panel.findChild<QWidget*>("agents")->isVisible());
    panel.hide();
    EXPECT_FALSE(panel.refreshTimer().isActive());
}

TEST_F(WidgetTest, PanelShowsDevicesAsPlainTextAndFollowsTheStore)
{
    MenuPanelSetup setup;
    setup.store = store.get();
    setup.computerName = "Studio";
    MenuPanel panel(setup);
    panel.show();
    EXPECT_EQ(texts(panel, "status"), QStringList{"Ready \u00B7 0 paired"});
    EXPECT_EQ(texts(panel, "noDevices"), QStringList{"No device paired yet"});
    EXPECT_FALSE(panel.findChild<QWidget*>("agents")->isVisible());

    addDevice(1, "<b>x</b>", "iPadOS");
    addDevice(2, "Watch", "watchOS");
    EXPECT_TRUE(texts(panel, "noDevices").isEmpty());
    const auto names = panel.findChildren<QLabel*>("deviceName");
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(names[0]->text(), "<b>x</b>");
    EXPECT_EQ(names[0]->textFormat(), Qt::PlainText);
    EXPECT_NE(panel.findChild<QLabel*>("ipad"), nullptr);
    EXPECT_NE(panel.findChild<QLabel*>("applewatch"), nullptr);

    store->adjustConnected(store->devices()[0].id(), 1);
    EXPECT_EQ(texts(panel, "status"), QStringList{"1 device connected"});
    EXPECT_TRUE(texts(panel, "deviceCaption").contains("Connected"));
    store->setLastError(std::string("Can't accept connections: <in use>"));
    EXPECT_EQ(texts(panel, "status"), QStringList{"Can't accept connections: <in use>"});
}

// Without the advertisement the host serves on: its line sits under the status, which still
// says who is connected.
TEST_F(WidgetTest, TheAdvertisementsFailureHasALineOfItsOwnUnderTheStatus)
{
    addDevice(1, "Ada", "iOS");
    addDevice(2, "Tab", "iPadOS");
    MenuPanelSetup setup;
    setup.store = store.get();
    setup.computerName = "Studio";
    MenuPanel panel(setup);
    panel.show();
    const std::string avahi = "Phones on this network can't find this Mac: Avahi isn't running.";
    const struct
    {
        bool advertisementFails;
        int connected;
        const char* status;
    } rows[] = {
        {false, 0, "Ready \u00B7 2 paired"}, {true, 0, "Ready \u00B7 2 paired"}, {true, 1, "1 device connected"},
        {true, 2, "2 devices connected"},    {false, 2, "2 devices connected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.advertisementFails ? "advertisement failing, " : "advertised, ") +
                     std::to_string(row.connected) + " connected");
        store->setAdvertisementError(row.advertisementFails ? std::optional(avahi) : std::nullopt);
        for (std::size_t i = 0; i < store->devices().size(); ++i) {
            const bool wanted = static_cast<int>(i) < row.connected;
            const std::string id = store->devices()[i].id();
            if (wanted != store->connected().contains(id)) {
                store->adjustConnected(id, wanted ? 1 : -1);
            }
        }
        EXPECT_EQ(texts(panel, "status"), QStringList{row.status});
        const auto* line = panel.findChild<QLabel*>("advertisementError");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->isVisible(), row.advertisementFails);
        if (row.advertisementFails) {
            EXPECT_EQ(line->text().toStdString(), avahi);
            EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "the sentence is cut";
        }
    }
    // The host's own error still takes the status line, beside the advertisement's.
    store->setAdvertisementError(avahi);
    store->setLastError(std::string("Can't accept connections: in use"));
    EXPECT_EQ(texts(panel, "status"), QStringList{"Can't accept connections: in use"});
    EXPECT_TRUE(panel.findChild<QLabel*>("advertisementError")->isVisible());
}

QStringList buttonTitles(const QWidget& root)
{
    QStringList out;
    for (const QPushButton* button : root.findChildren<QPushButton*>()) {
        out << button->text();
    }
    return out;
}

TEST_F(WidgetTest, WithoutATrayThePanelIsATitledWindowAndReopenBringsItBack)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // offscreen has none
    std::vector<Presence> presence;
    std::vector<std::string> started;
    AppShellSetup setup;
    setup.store = store.get();
    setup.defaults = &defaults;
    setup.computerName = "Studio";
    setup.startServer = [&] { started.push_back("server"); };
    setup.startRelay = [&] { started.push_back("relay"); };
    setup.presence = [&](Presence p) { presence.push_back(p); };
    bool quit = false;
    setup.quit = [&] { quit = true; };
    AppShell shell(setup);
    shell.start();
    EXPECT_EQ(started, (std::vector<std::string>{"server", "relay"}));
    EXPECT_FALSE(shell.hasTray());
    ASSERT_TRUE(shell.panel()->isVisible());
    EXPECT_EQ(shell.panel()->windowTitle(), "Lanternwick");
    EXPECT_TRUE(buttonTitles(*shell.panel()).contains("Finish Setup\u2026"));
    EXPECT_FALSE(buttonTitles(*shell.panel()).contains("Check for Updates\u2026"));

    // Not onboarded: the welcome window about 0.3 s later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.router().window("welcome") && shell.router().window("welcome")->isVisible(); }, 3000));
    EXPECT_EQ(shell.router().window("welcome")->windowTitle(), "Welcome to Lanternwick");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !presence.empty() && presence.back() == Presence::regular; }, 3000));

    // Closing every titled window: an accessory again, the setter called once per change.
    shell.router().window("welcome")->close();
    shell.panel()->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return presence.back() == Presence::accessory; }, 3000));
    EXPECT_EQ(presence, (std::vector<Presence>{Presence::regular, Presence::accessory}));

    // A second launch while onboarded: settings and the panel's window.
    defaults.setBool("onboarded", true);
    shell.reopen();
    ASSERT_NE(shell.router().window("settings"), nullptr);
    EXPECT_TRUE(shell.router().window("settings")->isVisible());
    EXPECT_TRUE(shell.panel()->isVisible());

    // A tool window alone never counts.
    shell.router().window("settings")->close();
    shell.panel()->close();
    QWidget card(nullptr, Qt::Tool);
    card.show();
    QTest::qWait(50);
    EXPECT_EQ(presence.back(), Presence::accessory);

    shell.act(FooterAction::pairDevice);
    EXPECT_TRUE(store->pairing().has_value());
    EXPECT_EQ(shell.router().window("pair")->windowTitle(), "Pair a Device");
    shell.act(FooterAction::quit);
    EXPECT_TRUE(quit);
}

TEST_F(WidgetTest, PrompterAnswersAllowAndEscapeAndShowsPlainText)
{
    MessageBoxPrompter prompter;
    const PromptText text = pairingPromptText("<b>Ann</b>", "iOS", "012345");
    std::vector<bool> answers;
    prompter.show(text, [&](bool allowed) { answers.push_back(allowed); });
    QMessageBox* box = prompter.box();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text().toStdString(), text.message);
    EXPECT_TRUE(box->informativeText().contains("012 345"));
    // The app's own icon, where a bare message box would show a warning sign.
    ASSERT_FALSE(QApplication::windowIcon().isNull());
    EXPECT_EQ(box->iconPixmap().toImage(), QApplication::windowIcon().pixmap(64, 64).toImage());
    QPushButton* allow = nullptr;
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == "Allow") {
            allow = qobject_cast<QPushButton*>(button);
        }
    }
    ASSERT_NE(allow, nullptr);
    EXPECT_EQ(box->defaultButton(), allow);
    QTest::mouseClick(allow, Qt::LeftButton);
    EXPECT_EQ(answers, std::vector<bool>{true});

    prompter.show(text, [&](bool allowed) { answers.push_back(allowed); });
    ASSERT_NE(prompter.box(), nullptr);
    QTest::keyClick(prompter.box(), Qt::Key_Escape);
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));

    // Taken off screen after a time-out: no answer from the box.
    prompter.show(text, [&](bool allowed) { answers.push_back(allowed); });
    QPointer<QMessageBox> third = prompter.box();
    prompter.dismiss();
    EXPECT_TRUE(QTest::qWaitFor([&] { return third.isNull() || !third->isVisible(); }, 2000));
    EXPECT_EQ(answers.size(), 2u);
}

// The notifications name the desktop entry "Lanternwick": it is installed beside the app's icon,
// as the icon is, and starts the running program.
TEST_F(WidgetTest, TheDesktopEntryTheNotificationsNameLiesBesideTheIcon)
{
    PathsOverride paths(temp / "data", temp / "config");
    const std::filesystem::path program = "/opt/my apps/Lanternwick.app/Lanternwick";
    ASSERT_TRUE(installAppDesktopFile(program));
    const auto file = appDesktopFile();
    EXPECT_EQ(file, temp / "data" / "applications" / "Lanternwick.desktop");
    EXPECT_EQ(file.stem().string(), QGuiApplication::desktopFileName().toStdString());
    EXPECT_EQ(appIconFile().parent_path().parent_path().parent_path().parent_path().parent_path(), file.parent_path().parent_path())
        << "the entry and the icon share the data home";
    EXPECT_EQ(test::readFile(file), appMenuEntry(program));
    for (const char* line : {"Icon=lanternwick\n", "Categories=Network;RemoteAccess;\n", "Comment="}) {
        EXPECT_NE(test::readFile(file).find(line), std::string::npos) << line;
    }
    struct stat info{};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u) << "the desktop reads it";

    // The same program again: left as it is; another path: rewritten.
    const auto inode = info.st_ino;
    ASSERT_TRUE(installAppDesktopFile(program));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);
    ASSERT_TRUE(installAppDesktopFile("/usr/local/bin/Lanternwick"));
    EXPECT_EQ(test::readFile(file), appMenuEntry("/usr/local/bin/Lanternwick"));

    // A data home that cannot hold the folder: false, nothing thrown.
    temp.write("blocked", "a file where the folder would go");
    PathsOverride blocked(temp / "blocked", temp / "config");
    EXPECT_FALSE(installAppDesktopFile(program));
}

// The entry is the user's too: lines they added or changed stay, and only an Exec or Icon line
// that is out of date is rewritten, in its place.
TEST_F(WidgetTest, TheDesktopEntryKeepsTheUsersLinesAndMendsOnlyExecAndIcon)
{
    PathsOverride paths(temp / "data", temp / "config");
    const std::filesystem::path program = "/opt/Lanternwick.app/Lanternwick";
    const std::string exec = "Exec=\"/opt/Lanternwick.app/Lanternwick\"\n";
    const std::string mine = "[Desktop Entry]\nType=Application\nName=Lantern\nNoDisplay=true\n";
    const struct
    {
        const char* name;
        std::string before;
        std::string after; // empty: left as it was, not written
    } rows[] = {
        {"up to date with a line the user added", mine + "Icon=lanternwick\n" + exec, ""},
        {"the app moved: Exec rewritten in its place",
         mine + "Exec=\"/home/ann/Downloads/Lanternwick.app/Lanternwick\" --x\nIcon=lanternwick\n# mine\n",
         mine + exec + "Icon=lanternwick\n# mine\n"},
        {"another icon, spaces around \"=\"", mine + "Icon = other\n" + exec, mine + "Icon=lanternwick\n" + exec},
        {"no Exec or Icon: added to the entry's group, not the action's",
         mine + "\n[Desktop Action new]\nExec=other\n",
         mine + "Icon=lanternwick\n" + exec + "\n[Desktop Action new]\nExec=other\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        temp.write("data/applications/Lanternwick.desktop", row.before);
        const auto file = appDesktopFile();
        struct stat before{};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ASSERT_TRUE(installAppDesktopFile(program));
        EXPECT_EQ(test::readFile(file), row.after.empty() ? row.before : row.after);
        struct stat after{};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino == before.st_ino, row.after.empty()) << "written only when out of date";
    }

    // A file that is no entry at all: kept beside it, and a fresh entry takes its place.
    temp.write("data/applications/Lanternwick.desktop", "not an entry");
    ASSERT_TRUE(installAppDesktopFile(program));
    EXPECT_EQ(test::readFile(appDesktopFile()), appMenuEntry(program));
    EXPECT_EQ(test::readFile(temp / "data" / "applications" / "Lanternwick.desktop.bad"), "not an entry");
}

// A full disk mid-write leaves no empty icon behind: the next start with room writes it whole.
TEST_F(WidgetTest, TheIconIsNeverLeftShortOnAFullDisk)
{
    const test::SmallFileSystem disk;
    if (disk.mountError()) {
        GTEST_SKIP() << *disk.mountError();
    }
    PathsOverride paths(disk.path() / "data", disk.path() / "config");
    std::filesystem::create_directories(appIconFile().parent_path());
    const auto filler = disk.fill();
    EXPECT_FALSE(installAppIcon());
    EXPECT_FALSE(std::filesystem::exists(appIconFile())) << "a short icon was named";
    EXPECT_TRUE(std::filesystem::is_empty(appIconFile().parent_path())) << "a temporary file was left";

    std::filesystem::remove(filler);
    ASSERT_TRUE(installAppIcon());
    QFile bundled(QStringLiteral(":/icons/lanternwick.svg"));
    ASSERT_TRUE(bundled.open(QIODevice::ReadOnly));
    EXPECT_EQ(test::readFile(appIconFile()), bundled.readAll().toStdString());
}

std::vector<std::string> g_messagesSeen;

void recordMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // The offscreen platform's own notes on the box it shows are not the desktop's.
    if (!message.startsWith(QLatin1String("This plugin does not support"))) {
        g_messagesSeen.push_back(message.toStdString());
    }
}

// With no web browser on the desktop the app's own box says so, and Qt's line on stderr (the X
// platform's, written here by the opener as Qt writes it) does not come as well.
TEST_F(WidgetTest, WithNoBrowserTheWebSiteItemShowsTheAppsBoxAlone)
{
    AppShellSetup setup;
    setup.store = store.get();
    setup.defaults = &defaults;
    setup.computerName = "Studio";
    QStringList opened;
    setup.openUrl = [&](const QString& url) {
        opened << url;
        qWarning("Unable to detect a web browser to launch '%s'", qPrintable(url));
        qWarning("another line of the desktop's");
        return false;
    };
    AppShell shell(setup);
    g_messagesSeen.clear();
    const QtMessageHandler before = qInstallMessageHandler(recordMessage);
    shell.act(FooterAction::website);
    qWarning("a later line");
    shell.act(FooterAction::website);
    qInstallMessageHandler(before);
    EXPECT_EQ(opened, QStringList({"https://lanternwick.app", "https://lanternwick.app"}));
    EXPECT_EQ(g_messagesSeen,
              (std::vector<std::string>{"another line of the desktop's", "a later line", "another line of the desktop's"}));
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "noBrowser" && widget->isVisible()) {
            box = qobject_cast<QMessageBox*>(widget);
        }
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Couldn't open https://lanternwick.app: this desktop has no web browser set up to open it.");
}

} // namespace
} // namespace lw
