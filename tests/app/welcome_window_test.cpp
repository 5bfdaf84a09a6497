// The onboarding window under the offscreen platform, with a real host state over temporary
// folders, fake permission probes and a fake hook provider; then with the real Claude Code hook
// code on a temporary settings folder, the real autostart entry, and grabs in both colour schemes.

#include "host/agents/hooks/hook_settings.h"
#include "host/app/gui/permission_helper.h"
#include "host/app/gui/qr_widget.h"
#include "host/app/gui/welcome_window.h"
#include "host/machine/shell.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "platform/login_item.h"
#include "tests/app/device_change.h"
#include "tests/app/qr_grab.h"
#include "tests/app/window_checks.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

class FakeHooks : public AgentHooks
{
public:
    std::map<std::string, bool> hookStatus() override
    {
        std::lock_guard lock(m_mutex);
        return status;
    }
    Reply installHooks(AgentKind) override
    {
        std::lock_guard lock(m_mutex);
        ++installs;
        return installReply;
    }
    void uninstallHooks() override {}
    Reply addAllowRule(const std::string&, const std::optional<std::string>&, const std::string&) override
    {
        return ReplyCase::Ok{};
    }

    std::map<std::string, bool> status;
    Reply installReply = ReplyCase::Ok{};
    int installs = 0;

private:
    std::mutex m_mutex;
};

class WelcomeTest : public ::testing::Test
{
protected:
    WelcomeTest()
    {
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        store = std::make_unique<HostStore>(temp / "app", std::string(Keychain::hostService), defaults, audit, sources);
        PermissionHelperSetup setup;
        setup.defaults = &defaults;
        setup.probes.screenRecording = [this] { return screen; };
        setup.probes.fullDiskAccess = [] { return true; };
        setup.probes.loginItem = [this] { return login; };
        setup.probes.registerLoginItem = [this] { login = LoginItemStatus::enabled; };
        setup.notifications = [this](std::function<void(bool)> answer) { answer(notifications); };
        permissions = std::make_unique<PermissionHelper>(setup);
    }
    ~WelcomeTest() override { QApplication::closeAllWindows(); }

    std::unique_ptr<WelcomeWindow> makeWindow(std::shared_ptr<AgentHooks> agentHooks = nullptr)
    {
        WelcomeWindowSetup setup;
        setup.store = store.get();
        setup.defaults = &defaults;
        setup.hooks = agentHooks ? agentHooks : hooks;
        setup.permissions = permissions.get();
        auto window = std::make_unique<WelcomeWindow>(setup);
        return window;
    }

    test::TempFolder temp;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
    bool screen = false;
    bool notifications = false;
    LoginItemStatus login = LoginItemStatus::notRegistered;
    std::unique_ptr<PermissionHelper> permissions;
    std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
};

// Widgets taken out of the window wait for their deletion: only those still in it count.
template <class T>
QList<T*> shown(const QWidget& root, const QString& name)
{
    QList<T*> out;
    for (T* w : root.findChildren<T*>(name)) {
        if (!w->isHidden()) {
            out << w;
        }
    }
    return out;
}

QStringList shownTexts(const QWidget& root, const QString& name)
{
    QStringList out;
    for (const QLabel* l : shown<QLabel>(root, name)) {
        out << l->text();
    }
    return out;
}

QPushButton* shownButton(const QWidget& root, const QString& text)
{
    for (QPushButton* b : shown<QPushButton>(root, {})) {
        if (b->text() == text && b->isVisibleTo(&root)) {
            return b;
        }
    }
    return nullptr;
}

// The row of a page with this title, by its title label.
QWidget* row(const QWidget& root, const QString& rowName, const QString& titleName, const QString& title)
{
    for (QWidget* r : shown<QWidget>(root, rowName)) {
        if (shownTexts(*r, titleName).contains(title)) {
            return r;
        }
    }
    return nullptr;
}

QString marks(const QWidget& window)
{
    QString out;
    for (int i = 0; i < 4; ++i) {
        out += window.findChild<QWidget*>(QString("step%1").arg(i))->findChild<QLabel*>("stepMark")->text();
    }
    return out;
}

TEST_F(WelcomeTest, ButtonsWalkThePagesAndTheSidebarJumps)
{
    auto window = makeWindow();
    window->show();
    EXPECT_EQ(window->windowTitle(), "Welcome to Lanternwick");
    EXPECT_EQ(window->size(), QSize(780, 560));
    EXPECT_EQ(window->page(), 0);
    EXPECT_EQ(shownButton(*window, "Back"), nullptr);
    ASSERT_NE(shownButton(*window, "Continue"), nullptr);
    EXPECT_EQ(marks(*window), "1234");
    EXPECT_EQ(shownTexts(*window, "sidebarHint"), QStringList{"You can open this guide again from the menu bar: Setup Guide."});

    QTest::mouseClick(shownButton(*window, "Continue"), Qt::LeftButton);
    EXPECT_EQ(window->page(), 1);
    EXPECT_EQ(shownTexts(*window, "permissionsIntro"),
              QStringList{"All are optional: skip what you don't need, the app says later if a feature needs it."});
    QTest::keyClick(window.get(), Qt::Key_Return); // the default button
    EXPECT_EQ(window->page(), 2);
    QTest::mouseClick(shownButton(*window, "Back"), Qt::LeftButton);
    EXPECT_EQ(window->page(), 1);
    EXPECT_EQ(marks(*window), "\u2713" "234");

    // A jump to the last step ticks every step before it, although nothing was done there.
    QTest::mouseClick(window->findChild<QWidget*>("step3"), Qt::LeftButton);
    EXPECT_EQ(window->page(), 3);
    EXPECT_EQ(marks(*window), "\u2713\u2713\u2713" "4");
    EXPECT_EQ(shownButton(*window, "Continue"), nullptr);
    ASSERT_NE(shownButton(*window, "Back"), nullptr);
    ASSERT_NE(shownButton(*window, "Finish Later"), nullptr);

    // A new showing starts again on the first page.
    window->close();
    window->show();
    EXPECT_EQ(window->page(), 0);
    EXPECT_EQ(marks(*window), "1234");
}

TEST_F(WelcomeTest, PairPageMakesAnInviteAndFollowsTheDevices)
{
    auto window = makeWindow();
    window->show();
    EXPECT_FALSE(store->pairing().has_value()) << "no invite before the page shows";
    window->turnPage(3);
    ASSERT_TRUE(store->pairing().has_value());
    const std::string url = store->pairing()->url();
    auto* column = window->findChild<QWidget*>("inviteColumn");
    ASSERT_NE(column, nullptr);
    EXPECT_TRUE(column->isVisible());
    // Both codes scan: the invite's URL and, small, the web site.
    QStringList codes;
    for (QrWidget* code : shown<QrWidget>(*window, "qrCode")) {
        codes << code->text();
    }
    EXPECT_EQ(codes.size(), 2);
    EXPECT_TRUE(codes.contains(QString::fromStdString(url)));
    EXPECT_TRUE(codes.contains("https://lanternwick.app"));
    if (nettest::haveProgram("zbarimg")) {
        QTest::qWait(50); // the layouts settle
        for (QrWidget* code : shown<QrWidget>(*window, "qrCode")) {
            // Four pixels to each one on screen, so the scanner sees whole modules of the small one.
            const QImage image = code->grab().toImage().scaled(code->size() * 4, Qt::IgnoreAspectRatio,
                                                              Qt::FastTransformation);
            EXPECT_EQ(test::scanImage(image, temp / "code.png"), code->text().toStdString());
        }
    }
    EXPECT_TRUE(shownTexts(*window, "pairedText").isEmpty());

    // New Code: another invite.
    QTest::mouseClick(shownButton(*window, "New Code"), Qt::LeftButton);
    ASSERT_TRUE(store->pairing().has_value());
    EXPECT_NE(store->pairing()->url(), url);

    // A phone pairs while the page is shown: its name, "Done", and the invite's column goes.
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), "Ann's iPhone", "iOS", done); });
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 2), "<b>iPad</b>", "iPadOS", done); });
    EXPECT_FALSE(store->pairing().has_value());
    EXPECT_EQ(shownTexts(*window, "pairedText"), QStringList{"<b>iPad</b> is paired"});
    EXPECT_EQ(shown<QLabel>(*window, "pairedText").first()->textFormat(), Qt::PlainText);
    ASSERT_NE(shownButton(*window, "Done"), nullptr);
    EXPECT_EQ(shownButton(*window, "Finish Later"), nullptr);
    EXPECT_FALSE(column->isVisible());

    // Leaving the page and coming back makes a new invite.
    window->turnPage(2);
    window->turnPage(3);
    EXPECT_TRUE(store->pairing().has_value());
    EXPECT_TRUE(column->isVisible());
}

TEST_F(WelcomeTest, AnExpiredInviteIsKept)
{
    store->startPairing();
    const auto invite = store->pairing();
    ASSERT_TRUE(invite.has_value());
    const auto past = std::chrono::system_clock::now() - 1h;
    store->setPairingExpires(past);
    auto window = makeWindow();
    window->show();
    window->turnPage(3);
    EXPECT_EQ(store->pairing()->url(), invite->url());
    EXPECT_EQ(store->pairingExpires(), past);
}

TEST_F(WelcomeTest, FinishEndsTheGuideAndClosingOtherwiseChangesNothing)
{
    auto window = makeWindow();
    window->show();
    window->turnPage(3);
    ASSERT_TRUE(store->pairing().has_value());
    window->close();
    EXPECT_EQ(defaults.boolValue("onboarded"), std::nullopt);
    EXPECT_TRUE(store->pairing().has_value());

    window->show();
    window->turnPage(3);
    QTest::mouseClick(shownButton(*window, "Finish Later"), Qt::LeftButton);
    EXPECT_EQ(defaults.boolValue("onboarded"), true);
    EXPECT_FALSE(store->pairing().has_value());
    EXPECT_FALSE(store->pairingExpires().has_value());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(WelcomeTest, FinishWithUnwritableDefaultsStillWithdrawsTheInvite)
{
    test::writeFile(temp / "blocked", "x");
    Defaults blocked(temp / "blocked" / "defaults.json");
    WelcomeWindowSetup setup;
    setup.store = store.get();
    setup.defaults = &blocked;
    setup.permissions = permissions.get();
    WelcomeWindow window(setup);
    window.show();
    window.turnPage(3);
    window.finish();
    EXPECT_EQ(blocked.boolValue("onboarded"), std::nullopt);
    EXPECT_FALSE(store->pairing().has_value());
    EXPECT_FALSE(window.isVisible());
}

TEST_F(WelcomeTest, PermissionRowsShowOnOnceGrantedAndRequestThroughTheHelper)
{
    auto window = makeWindow();
    window->show();
    window->turnPage(1);
    const QStringList titles = shownTexts(*window, "rowTitle");
    EXPECT_EQ(titles, (QStringList{"Open at login", "Files (Full Disk Access)", "Screen Recording", "Notifications",
                                   "Restart and shut down"}));
    QWidget* files = row(*window, "permissionRow", "rowTitle", "Files (Full Disk Access)");
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(shown<QWidget>(*files, "rowOn").size(), 1);
    EXPECT_EQ(shownTexts(*files, "rowNote"),
              QStringList{"Linux has no Full Disk Access setting: files follow your account's permissions."});
    QWidget* restart = row(*window, "permissionRow", "rowTitle", "Restart and shut down");
    EXPECT_EQ(shownTexts(*restart, "rowWhy"), QStringList{"Nothing to do now."});
    EXPECT_TRUE(shown<QPushButton>(*restart, {}).isEmpty());
    EXPECT_TRUE(shown<QWidget>(*restart, "rowOn").isEmpty());

    // Granted outside the window: "On" at the next refresh.
    QWidget* screenRow = row(*window, "permissionRow", "rowTitle", "Screen Recording");
    ASSERT_NE(shownButton(*screenRow, "Allow\u2026"), nullptr);
    screen = true;
    notifications = true;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QWidget* r = row(*window, "permissionRow", "rowTitle", "Screen Recording");
            return r && shown<QWidget>(*r, "rowOn").size() == 1;
        },
        2500));
    QWidget* notify = row(*window, "permissionRow", "rowTitle", "Notifications");
    EXPECT_EQ(shown<QWidget>(*notify, "rowOn").size(), 1);

    // Turn On registers the login item; the row shows "On".
    QWidget* loginRow = row(*window, "permissionRow", "rowTitle", "Open at login");
    ASSERT_NE(shownButton(*loginRow, "Turn On"), nullptr);
    QTest::mouseClick(shownButton(*loginRow, "Turn On"), Qt::LeftButton);
    EXPECT_EQ(login, LoginItemStatus::enabled);
    loginRow = row(*window, "permissionRow", "rowTitle", "Open at login");
    EXPECT_EQ(shown<QWidget>(*loginRow, "rowOn").size(), 1);

    // A login item waiting for approval asks to approve.
    login = LoginItemStatus::requiresApproval;
    window->refreshPermissions();
    loginRow = row(*window, "permissionRow", "rowTitle", "Open at login");
    EXPECT_NE(shownButton(*loginRow, "Approve\u2026"), nullptr);

    // Asking for Screen Recording without a grant remembers the first request.
    screen = false;
    window->refreshPermissions();
    screenRow = row(*window, "permissionRow", "rowTitle", "Screen Recording");
    QTest::mouseClick(shownButton(*screenRow, "Allow\u2026"), Qt::LeftButton);
    EXPECT_EQ(defaults.boolValue("askedScreen"), true);
    EXPECT_EQ(permissions->dragCard(), nullptr) << "no list to drag into here";
}

TEST_F(WelcomeTest, RefreshRunsOnlyWhileShownAndHidingClosesTheDragCard)
{
    auto window = makeWindow();
    EXPECT_FALSE(window->refreshTimer().isActive());
    window->show();
    EXPECT_TRUE(window->refreshTimer().isActive());
    EXPECT_EQ(window->refreshTimer().interval(), 1500);
    permissions->showDragCard("Full Disk Access", std::nullopt, [] { return false; });
    ASSERT_NE(permissions->dragCard(), nullptr);
    window->hide();
    EXPECT_FALSE(window->refreshTimer().isActive());
    EXPECT_EQ(permissions->dragCard(), nullptr);
}

TEST_F(WelcomeTest, AgentRowsFollowTheHookStatusAndAFailedConnectStaysInRed)
{
    hooks->status = {{"claudeInstalled", true}, {"claude", false}, {"codexInstalled", true}, {"codex", true}};
    hooks->installReply = ReplyCase::Error{"Couldn't write the settings."};
    auto window = makeWindow();
    QSignalSpy read(window.get(), &WelcomeWindow::hooksRead);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 1; }, 5000));
    window->turnPage(2);
    QWidget* claude = row(*window, "agentRow", "agentName", "Claude Code");
    ASSERT_NE(claude, nullptr);
    QWidget* codex = row(*window, "agentRow", "agentName", "Codex");
    EXPECT_EQ(shownTexts(*codex, "agentDetail"), QStringList{"Read from its session logs. Nothing to install."});
    EXPECT_TRUE(shown<QPushButton>(*codex, {}).isEmpty());

    QTest::mouseClick(shownButton(*claude, "Connect"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 2; }, 5000));
    EXPECT_EQ(hooks->installs, 1);
    ASSERT_EQ(shownTexts(*window, "hookError"), QStringList{"Couldn't write the settings."});
    EXPECT_EQ(shown<QLabel>(*window, "hookError").first()->palette().color(QPalette::WindowText), QColor(255, 59, 48));
    claude = row(*window, "agentRow", "agentName", "Claude Code");
    EXPECT_NE(shownButton(*claude, "Connect"), nullptr);

    // A later success keeps the sentence; the row turns connected.
    hooks->installReply = ReplyCase::Ok{};
    hooks->status["claude"] = true;
    QTest::mouseClick(shownButton(*claude, "Connect"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 3; }, 5000));
    claude = row(*window, "agentRow", "agentName", "Claude Code");
    EXPECT_EQ(shownTexts(*claude, "agentDetail"), QStringList{"Approvals from your phone are on."});
    EXPECT_EQ(shownButton(*claude, "Connect"), nullptr);
    EXPECT_EQ(shownTexts(*window, "hookError"), QStringList{"Couldn't write the settings."});
}

// The real hook code: a `claude` program found in the private home, and a settings file that
// isn't JSON.
TEST_F(WelcomeTest, ConnectLeavesAnInvalidClaudeSettingsFileAloneAndSaysSoInRed)
{
    test::ScopedVariable home("HOME", temp.path().string());
    const auto claudeProgram = temp.write(".local/bin/claude", "#!/bin/sh\nexit 0\n");
    ::chmod(claudeProgram.c_str(), 0755);
    test::ScopedVariable config("CLAUDE_CONFIG_DIR", (temp / "claude").string());
    const auto settings = temp.write("claude/settings.json", "{\"hooks\": [unfinished");

    auto window = makeWindow(std::make_shared<ClaudeHooks>(
        ClaudeHooks::Options{.executable = "/opt/Lanternwick/Lanternwick", .lockFile = temp / "edit.lock"}));
    QSignalSpy read(window.get(), &WelcomeWindow::hooksRead);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 1; }, 5000));
    window->turnPage(2);
    QWidget* claude = row(*window, "agentRow", "agentName", "Claude Code");
    ASSERT_NE(claude, nullptr);
    ASSERT_NE(shownButton(*claude, "Connect"), nullptr) << "claude was not found in the private home";
    QTest::mouseClick(shownButton(*claude, "Connect"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 2; }, 5000));
    EXPECT_EQ(shownTexts(*window, "hookError"),
              QStringList{QString::fromStdString("Your Claude settings file isn't valid JSON, so it was left alone: " +
                                                 settings.string())});
    EXPECT_EQ(test::readFile(settings), "{\"hooks\": [unfinished");
    claude = row(*window, "agentRow", "agentName", "Claude Code");
    EXPECT_NE(shownButton(*claude, "Connect"), nullptr);
}

TEST_F(WelcomeTest, WithoutClaudeItsRowSaysNotFoundAndOffersNothing)
{
    test::ScopedVariable home("HOME", temp.path().string());
    if (Shell::locate("claude") || Shell::locate("codex")) {
        GTEST_SKIP() << "an agent is installed on this machine";
    }
    auto window = makeWindow(std::make_shared<ClaudeHooks>(
        ClaudeHooks::Options{.executable = "/opt/Lanternwick/Lanternwick", .lockFile = temp / "edit.lock"}));
    QSignalSpy read(window.get(), &WelcomeWindow::hooksRead);
    window->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return read.count() >= 1; }, 5000));
    window->turnPage(2);
    for (const QString name : {"Claude Code", "Codex"}) {
        SCOPED_TRACE(name.toStdString());
        QWidget* agent = row(*window, "agentRow", "agentName", name);
        ASSERT_NE(agent, nullptr);
        EXPECT_EQ(shownTexts(*agent, "agentDetail"), QStringList{"Not found on this Mac."});
        EXPECT_TRUE(shown<QPushButton>(*agent, {}).isEmpty());
    }
}

// The real autostart entry behind the "Open at login" row.
TEST_F(WelcomeTest, TurnOnWritesTheAutostartEntry)
{
    test::ScopedVariable config("XDG_CONFIG_HOME", (temp / "config").string());
    PermissionHelperSetup setup;
    setup.defaults = &defaults;
    setup.probes.screenRecording = [] { return false; };
    setup.notifications = [](std::function<void(bool)> answer) { answer(false); };
    permissions = std::make_unique<PermissionHelper>(setup);
    auto window = makeWindow();
    window->show();
    window->turnPage(1);
    QWidget* loginRow = row(*window, "permissionRow", "rowTitle", "Open at login");
    ASSERT_NE(shownButton(*loginRow, "Turn On"), nullptr);
    QTest::mouseClick(shownButton(*loginRow, "Turn On"), Qt::LeftButton);
    EXPECT_TRUE(loginItemEnabled());
    EXPECT_EQ(test::readFile(temp / "config" / "autostart" / "Lanternwick.desktop"),
              desktopEntry(currentExecutable()));
    loginRow = row(*window, "permissionRow", "rowTitle", "Open at login");
    EXPECT_EQ(shown<QWidget>(*loginRow, "rowOn").size(), 1);
}

// The colours are chosen once per process from the palette: one scheme per case.
void expectColours(WelcomeWindow& window, QColor background, QColor sidebar)
{
    QTest::qWait(50); // the layouts settle
    const QImage grab = window.grab().toImage();
    const qreal ratio = grab.devicePixelRatio();
    auto at = [&](int x, int y) {
        return QColor(grab.pixel(static_cast<int>(x * ratio), static_cast<int>(y * ratio))).name();
    };
    // Compared as 8-bit colours, as drawn.
    background = background.toRgb();
    sidebar = sidebar.toRgb();
    // Below the sidebar's hint and in the bar under the page.
    EXPECT_EQ(at(5, 555), sidebar.name());
    EXPECT_EQ(at(500, 555), background.name());
    EXPECT_EQ(at(750, 300), background.name());
    if (const char* folder = std::getenv("LW_GRAB_FOLDER")) {
        grab.save(QString("%1/welcome-%2-%3.png")
                      .arg(QString::fromUtf8(folder), background.lightness() < 128 ? "dark" : "light")
                      .arg(window.page()));
    }
}

TEST_F(WelcomeTest, LightGrab)
{
    hooks->status = {{"claudeInstalled", true}, {"codexInstalled", true}, {"codex", true}};
    auto window = makeWindow();
    window->show();
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        window->turnPage(page);
        expectColours(*window, QColor::fromRgbF(0.969f, 0.961f, 0.941f), QColor::fromRgbF(0.937f, 0.929f, 0.906f));
    }
}

TEST_F(WelcomeTest, DarkGrab)
{
    QApplication::setPalette(test::darkPalette());
    hooks->status = {{"claudeInstalled", true}, {"claude", true}};
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), "Ann's iPhone", "iOS", done); });
    auto window = makeWindow();
    window->show();
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        window->turnPage(page);
        expectColours(*window, QColor::fromRgbF(0.11f, 0.106f, 0.098f), QColor::fromRgbF(0.137f, 0.133f, 0.122f));
    }
}

} // namespace
} // namespace lw
