// The tray's panel, the app shell without a tray and the pairing question, under the offscreen
// platform with a real host state over temporary folders.

#include "host/app/gui/app_shell.h"
#include "host/app/gui/menu_panel.h"
#include "host/app/gui/message_box_prompter.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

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
        store->addDevice(Data(32, keyByte), std::move(name), std::move(platform));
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

} // namespace
} // namespace lw
