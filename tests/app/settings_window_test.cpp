// The settings window under the offscreen platform, over a real host state, real user defaults,
// the real autostart entry and Claude Code's real settings file, all in temporary folders.

#include "host/agents/hooks/hook_settings.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/settings_window.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "kit/wire/message.h"
#include "platform/defaults.h"
#include "platform/login_item.h"
#include "platform/paths.h"
#include "tests/app/live_host.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace lw {
namespace {

// The text a label was given; one that shortens itself to its width keeps it whole too.
QString wholeText(const QLabel* label)
{
    const auto* elided = dynamic_cast<const ElidedLabel*>(label);
    return elided ? elided->fullText() : label->text();
}

constexpr double march1 = 1740819907; // 2025-03-01T09:05:07Z

class SettingsWindowTest : public ::testing::Test
{
protected:
    SettingsWindowTest()
    {
        // Before anything looks for programs: the search list is made once, from $HOME.
        ::setenv("HOME", temp.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", (temp / "claude").c_str(), 1);
        paths = std::make_unique<PathsOverride>(temp / "data", temp / "config");
        ClaudeHooks::Options options;
        options.executable = "/opt/Lanternwick/Lanternwick";
        options.lockFile = temp / "claude.lock";
        hooks = std::make_shared<ClaudeHooks>(options);
    }
    ~SettingsWindowTest() override
    {
        window.reset();
        if (store) {
            store->removeObserver(observer);
        }
    }

    HostStore& makeStore()
    {
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        sources.clock = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1740819907 + 3600));
        };
        store = std::make_unique<HostStore>(folder(), std::string(Keychain::hostService), defaults, audit,
                                            sources);
        HostStore::DeviceHooks deviceHooks;
        deviceHooks.disconnect = [this](const std::string&) { ++disconnects; };
        store->setDeviceHooks(deviceHooks);
        observer = store->addObserver([this](HostStore::Field field) {
            if (field == HostStore::Field::devices) {
                ++deviceChanges;
            }
        });
        return *store;
    }

    SettingsWindow& open(int tab = 0)
    {
        if (!store) {
            makeStore();
        }
        if (!window) {
            SettingsWindowSetup setup;
            setup.store = store.get();
            setup.defaults = &defaults;
            setup.hooks = hooks;
            setup.now = [] { return Date{march1 + 86400 * 2}; };
            setup.dates = {"en_US", "UTC"};
            window = std::make_unique<SettingsWindow>(setup);
        }
        window->tabs()->setCurrentIndex(tab);
        window->show();
        return *window;
    }

    // Waits for the hook status the window reads on the blocking pool.
    void waitForHooks(int count = 1)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return hookReads && hookReads->count() >= count; }, 10000));
    }
    void watchHooks() { hookReads = std::make_unique<QSignalSpy>(window.get(), &SettingsWindow::hooksRead); }

    std::filesystem::path folder() const { return temp / "data" / "Lanternwick"; }

    QStringList deviceTexts(const char* objectName) const
    {
        QStringList out;
        for (const QLabel* label : window->deviceList()->findChildren<QLabel*>(objectName)) {
            out << wholeText(label);
        }
        return out;
    }

    QStringList activityTexts(const char* objectName) const
    {
        QStringList out;
        for (const QWidget* entry : window->activityList()->findChildren<QWidget*>("entry")) {
            const QLabel* label = entry->findChild<QLabel*>(objectName);
            out << (label->isVisibleTo(entry) ? wholeText(label) : QString());
        }
        return out;
    }

    test::TempFolder temp;
    std::unique_ptr<PathsOverride> paths;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "data" / "Lanternwick"};
    std::shared_ptr<ClaudeHooks> hooks;
    std::unique_ptr<HostStore> store;
    HostStore::ObserverId observer = 0;
    int disconnects = 0;
    int deviceChanges = 0;
    std::unique_ptr<SettingsWindow> window;
    std::unique_ptr<QSignalSpy> hookReads;
};

TEST_F(SettingsWindowTest, HasItsTitleSizeAndTabs)
{
    SettingsWindow& w = open();
    EXPECT_EQ(w.windowTitle(), "Lanternwick Settings");
    EXPECT_EQ(w.size(), QSize(520, 400));
    ASSERT_EQ(w.tabs()->count(), 3);
    EXPECT_EQ(w.tabs()->tabText(0), "General");
    EXPECT_EQ(w.tabs()->tabText(1), "Devices");
    EXPECT_EQ(w.tabs()->tabText(2), "Activity");
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(w.tabs()->tabIcon(i).isNull()) << i; // the SVG plugin draws the symbols
    }
}

TEST_F(SettingsWindowTest, ThePickerShowsTheStoredWaitAndOnlyAChoiceWritesIt)
{
    struct Case
    {
        std::optional<double> stored;
        int index;
    };
    for (const Case& c : {Case{60, 0}, Case{300, 1}, Case{900, 2}, Case{120, -1}, Case{std::nullopt, 1}}) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
        if (c.stored) {
            defaults.setDouble(approvalWaitKey, *c.stored);
        } else {
            defaults.remove(approvalWaitKey);
        }
        window.reset();
        SettingsWindow& w = open(1);
        w.tabs()->setCurrentIndex(0); // the General tab comes on screen
        EXPECT_EQ(w.approvalWait()->currentIndex(), c.index);
        // Showing it wrote nothing: a value the picker does not offer stays.
        EXPECT_EQ(Defaults(temp / "defaults.json").doubleValue(approvalWaitKey), c.stored);
    }

    SettingsWindow& w = open();
    ASSERT_EQ(w.approvalWait()->count(), 3);
    EXPECT_EQ(w.approvalWait()->itemText(0), "Ask in the terminal after 1 minute");
    EXPECT_EQ(w.approvalWait()->itemText(1), "Ask in the terminal after 5 minutes");
    EXPECT_EQ(w.approvalWait()->itemText(2), "Ask in the terminal after 15 minutes");
    // The user picks the last choice with the keyboard.
    w.approvalWait()->setFocus();
    QTest::keyClick(w.approvalWait(), Qt::Key_Up);
    EXPECT_EQ(w.approvalWait()->currentIndex(), 0);
    EXPECT_EQ(Defaults(temp / "defaults.json").doubleValue(approvalWaitKey), 60);
    emit w.approvalWait()->activated(2);
    EXPECT_EQ(Defaults(temp / "defaults.json").doubleValue(approvalWaitKey), 900);
}

TEST_F(SettingsWindowTest, OpenAtLoginWritesTheAutostartEntryForThisProgram)
{
    SettingsWindow& w = open();
    EXPECT_FALSE(w.openAtLogin()->isChecked());
    QTest::mouseClick(w.openAtLogin(), Qt::LeftButton);
    EXPECT_EQ(store->lastError(), std::nullopt);
    EXPECT_TRUE(w.openAtLogin()->isChecked());
    ASSERT_TRUE(std::filesystem::exists(loginItemFile()));
    EXPECT_NE(test::readFile(loginItemFile()).find(desktopExecValue(currentExecutable().string())),
              std::string::npos);

    // Switched off elsewhere: the next showing reads it again.
    w.hide();
    setLoginItem(false, currentExecutable());
    w.show();
    EXPECT_FALSE(w.openAtLogin()->isChecked());
    QTest::mouseClick(w.openAtLogin(), Qt::LeftButton);
    QTest::mouseClick(w.openAtLogin(), Qt::LeftButton);
    EXPECT_FALSE(w.openAtLogin()->isChecked());
    EXPECT_FALSE(std::filesystem::exists(loginItemFile()));
    EXPECT_FALSE(store->lastError());
}

TEST_F(SettingsWindowTest, AnAutostartFolderThatCannotBeWrittenLeavesTheSwitchOffAndTellsTheMenu)
{
    // A file where the autostart folder should be.
    temp.write("config/autostart", "not a folder");
    SettingsWindow& w = open();
    QTest::mouseClick(w.openAtLogin(), Qt::LeftButton);
    EXPECT_FALSE(w.openAtLogin()->isChecked());
    ASSERT_TRUE(store->lastError());
    EXPECT_EQ(store->lastError()->rfind("Couldn't change Open at Login: ", 0), 0u);
}

TEST_F(SettingsWindowTest, ListeningOnAndThisMacsId)
{
    SettingsWindow& w = open();
    EXPECT_EQ(w.listeningOn()->text(), "\u2014");
    store->setPort(47100);
    EXPECT_EQ(w.listeningOn()->text(), "port 47100");
    EXPECT_EQ(w.macId()->text().toStdString(), store->identity().id());
    EXPECT_EQ(w.macId()->text().size(), 20);
    EXPECT_TRUE(w.macId()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST_F(SettingsWindowTest, WithoutClaudeConnectIsDisabledAndOurHooksCanStillBeRemoved)
{
    SettingsWindow& w = open();
    watchHooks();
    waitForHooks();
    EXPECT_EQ(w.claudeButton()->text(), "Connect");
    EXPECT_FALSE(w.claudeButton()->isEnabled());

    // Our hooks in the settings file, Claude Code nowhere to be found.
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Ok>(hooks->installHooks(AgentKind::claude)));
    window.reset();
    SettingsWindow& again = open();
    watchHooks();
    waitForHooks();
    EXPECT_EQ(again.claudeButton()->text(), "Disconnect");
    EXPECT_TRUE(again.claudeButton()->isEnabled());
    QTest::mouseClick(again.claudeButton(), Qt::LeftButton);
    waitForHooks(2);
    EXPECT_EQ(again.claudeButton()->text(), "Connect");
    EXPECT_FALSE(again.claudeButton()->isEnabled());
    EXPECT_EQ(test::readFile(temp / "claude" / "settings.json").find("--hook"), std::string::npos);
}

TEST_F(SettingsWindowTest, WithClaudeInstalledConnectWritesTheHooks)
{
    temp.write(".local/bin/claude", "#!/bin/sh\nexit 0\n");
    ::chmod((temp / ".local" / "bin" / "claude").c_str(), 0755);
    SettingsWindow& w = open();
    watchHooks();
    waitForHooks();
    EXPECT_EQ(w.claudeButton()->text(), "Connect");
    ASSERT_TRUE(w.claudeButton()->isEnabled());
    QTest::mouseClick(w.claudeButton(), Qt::LeftButton);
    waitForHooks(2);
    EXPECT_EQ(w.claudeButton()->text(), "Disconnect");
    const std::string written = test::readFile(temp / "claude" / "settings.json");
    EXPECT_NE(written.find("/opt/Lanternwick/Lanternwick"), std::string::npos) << written;
    EXPECT_NE(written.find("--hook Stop"), std::string::npos) << written;
}

TEST_F(SettingsWindowTest, AnInvalidClaudeSettingsFileLeavesConnectAsItWas)
{
    temp.write(".local/bin/claude", "#!/bin/sh\nexit 0\n");
    ::chmod((temp / ".local" / "bin" / "claude").c_str(), 0755);
    temp.write("claude/settings.json", "{ not json");
    SettingsWindow& w = open();
    watchHooks();
    waitForHooks();
    QTest::mouseClick(w.claudeButton(), Qt::LeftButton);
    waitForHooks(2);
    EXPECT_EQ(w.claudeButton()->text(), "Connect");
    EXPECT_TRUE(w.claudeButton()->isEnabled());
    EXPECT_EQ(test::readFile(temp / "claude" / "settings.json"), "{ not json");
}

TEST_F(SettingsWindowTest, DevicesShowTheirStateAndOnlyClicksChangeThem)
{
    // One device never seen since pairing, one seen; names from phones are text, not markup.
    temp.write(
        "data/Lanternwick/devices.json",
        R"([{"key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=","name":"<b>Ada</b>","platform":"iOS",)"
        R"("paired":1740819907,"readOnly":false},)"
        R"({"key":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=","name":"Tab","platform":"iPadOS",)"
        R"("paired":1740819907,"lastSeen":1740906307,"readOnly":true}])");
    makeStore();
    ASSERT_EQ(store->devices().size(), 2u);
    const std::string ada = store->devices()[0].id();
    SettingsWindow& w = open(1);
    EXPECT_FALSE(w.noDevices()->isVisibleTo(&w));
    EXPECT_EQ(deviceTexts("name"), (QStringList{"<b>Ada</b>", "Tab"}));
    for (const QLabel* label : w.deviceList()->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(deviceTexts("detail"),
              (QStringList{"iOS \u00b7 paired Mar 1, 2025",
                           "iPadOS \u00b7 paired Mar 1, 2025 \u00b7 last seen yesterday"}));
    const auto readOnlyBoxes = [&] { return w.deviceList()->findChildren<QCheckBox*>(); };
    ASSERT_EQ(readOnlyBoxes().size(), 2);
    EXPECT_FALSE(readOnlyBoxes()[0]->isChecked());
    EXPECT_TRUE(readOnlyBoxes()[1]->isChecked());

    // "Connected" follows the open connections, and those redraws call nothing.
    EXPECT_TRUE(deviceTexts("connected").isEmpty());
    store->adjustConnected(ada, 1);
    EXPECT_EQ(deviceTexts("connected"), QStringList{"Connected"});
    store->adjustConnected(ada, -1);
    EXPECT_TRUE(deviceTexts("connected").isEmpty());
    EXPECT_EQ(disconnects, 0);

    // One click: one call, which saves the flag and drops the device's connections.
    QTest::mouseClick(readOnlyBoxes()[0], Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return disconnects == 1; }, 10000)) << "once the flag is on disk";
    EXPECT_TRUE(store->devices()[0].readOnly);
    QApplication::processEvents();
    EXPECT_TRUE(readOnlyBoxes()[0]->isChecked());
    EXPECT_EQ(disconnects, 1);

    // Remove, at once: the row goes and the audit log says so.
    const auto removeButtons = w.deviceList()->findChildren<QPushButton*>();
    ASSERT_EQ(removeButtons.size(), 2);
    EXPECT_EQ(removeButtons[0]->text(), "Remove");
    QTest::mouseClick(removeButtons[0], Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->devices().size() == 1u; }, 10000));
    ASSERT_EQ(store->devices().size(), 1u);
    EXPECT_EQ(deviceTexts("name"), QStringList{"Tab"});
    EXPECT_NE(store->recentAudit(1).front().find("\tremoved"), std::string::npos);

    // A change that can't be saved doesn't happen, and the box shows so (a folder stands where
    // the device list is written).
    std::filesystem::remove(folder() / "devices.json");
    temp.write("data/Lanternwick/devices.json/keep", "");
    ASSERT_TRUE(readOnlyBoxes()[0]->isChecked()); // Tab's, read-only
    QTest::mouseClick(readOnlyBoxes()[0], Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store->lastError().has_value(); }, 10000));
    QApplication::processEvents();
    EXPECT_TRUE(store->devices()[0].readOnly);
    EXPECT_TRUE(readOnlyBoxes()[0]->isChecked());
    ASSERT_TRUE(store->lastError());
    EXPECT_EQ(store->lastError()->rfind("Couldn't save the paired devices: ", 0), 0u) << *store->lastError();
}

TEST_F(SettingsWindowTest, NoDevicesShowsHowToPairOne)
{
    SettingsWindow& w = open(1);
    EXPECT_TRUE(w.noDevices()->isVisibleTo(&w));
    EXPECT_EQ(w.noDevices()->text(), "No device paired yet. Use Pair a Device\u2026 in the menu.");
    EXPECT_TRUE(deviceTexts("name").isEmpty());
}

TEST_F(SettingsWindowTest, ActivityShowsTheNewestLinesEvenWhenDamaged)
{
    const std::string when = "Mar 1, 2025, 9:05\u202fAM";
    std::string log;
    for (int i = 0; i < 250; ++i) {
        log += "2025-03-01T09:05:07Z\tMac\taction " + std::to_string(i) + "\n";
    }
    log += "2025-03-01T09:05:07Z\tAda's iPhone\n";            // two fields
    log += "not a date\tAda's iPhone\tscreenshot\n";          // a date that does not read
    log += "2025-03-01T09:05:07Z\t<b>Ada</b>\tkill\tpid 7\n"; // markup and a detail
    makeStore();
    temp.write("data/Lanternwick/audit.log", log);

    SettingsWindow& w = open(2);
    EXPECT_FALSE(w.noActivity()->isVisibleTo(&w));
    const QStringList main = activityTexts("main");
    const QStringList caption = activityTexts("caption");
    ASSERT_EQ(main.size(), 200);
    EXPECT_EQ(main[0], "kill");
    EXPECT_EQ(caption[0], QString::fromStdString(when + " \u00b7 <b>Ada</b>"));
    EXPECT_EQ(main[1], "screenshot");
    EXPECT_EQ(caption[1], "Ada's iPhone");
    EXPECT_EQ(main[2], "2025-03-01T09:05:07Z\tAda's iPhone");
    EXPECT_EQ(caption[2], QString::fromStdString(when + " \u00b7 Ada's iPhone"));
    EXPECT_EQ(main[3], "action 249");
    EXPECT_EQ(main[199], "action 53");
    for (const QLabel* label : w.activityList()->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }

    // Not refreshed while shown; read again when the tab comes back.
    audit.audit("connected", "Tab");
    EXPECT_EQ(activityTexts("main")[0], "kill");
    w.tabs()->setCurrentIndex(0);
    w.tabs()->setCurrentIndex(2);
    EXPECT_EQ(activityTexts("main")[0], "connected");
}

TEST_F(SettingsWindowTest, AnUnreadableAuditLogShowsTheEmptyText)
{
    makeStore();
    std::filesystem::create_directories(folder() / "audit.log"); // a folder: cannot be read as a file
    SettingsWindow& w = open(2);
    EXPECT_TRUE(w.noActivity()->isVisibleTo(&w));
    EXPECT_EQ(w.noActivity()->text(), "Actions taken from your devices show up here.");
    EXPECT_TRUE(activityTexts("main").isEmpty());
}

// Through the real host: a phone connected with lw-phone loses its rights the moment the user
// says so, and after "Remove" it is a stranger.
TEST(SettingsWindowEndToEnd, ReadOnlyAndRemoveReachTheConnectedPhone)
{
    test::LiveHost host;
    HostStore& store = host.store();
    ASSERT_TRUE(host.waitForPort());
    store.startPairing();
    const std::string state = (host.temp() / "phone.json").string();
    const auto paired =
        host.phone({"pair", "--url", store.pairing()->url(), "--state", state, "--name", "Desk Phone"});
    ASSERT_EQ(paired.exitCode, 0) << paired.output;
    ASSERT_EQ(store.devices().size(), 1u);
    const std::string id = store.devices()[0].id();

    SettingsWindowSetup setup;
    setup.store = &store;
    setup.defaults = host.context().defaults.get();
    SettingsWindow window(setup);
    window.tabs()->setCurrentIndex(1);
    window.show();
    const auto connectedLabels = [&] {
        return window.deviceList()->findChildren<QLabel*>("connected").size();
    };
    EXPECT_EQ(connectedLabels(), 0);

    host.startPhone({"subscribe", "--state", state, "--topics", "machine", "--seconds", "60"},
                    "subscribe.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.connected().contains(id); }, 20000))
        << test::readFile(host.temp() / "subscribe.log");
    EXPECT_EQ(connectedLabels(), 1);

    QTest::mouseClick(window.deviceList()->findChild<QCheckBox*>(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.devices()[0].readOnly; }, 10000));
    // The connection is dropped, so the phone comes back under the new rule.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !store.connected().contains(id); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return connectedLabels() == 0; }, 1000));
    const auto refused =
        host.phone({"call", "--state", state, "--json", encodeCall(CallCase::Interrupt{"run-1"})});
    EXPECT_NE(refused.output.find("This device is read-only."), std::string::npos) << refused.output;

    QTest::mouseClick(window.deviceList()->findChild<QPushButton*>(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.devices().empty(); }, 10000));
    const auto stranger = host.phone({"call", "--state", state, "--json", R"({"machine":{}})"});
    EXPECT_NE(stranger.exitCode, 0) << stranger.output;
    EXPECT_NE(stranger.output.find("This Mac doesn't know this device yet."), std::string::npos) << stranger.output;
}

} // namespace
} // namespace lw
