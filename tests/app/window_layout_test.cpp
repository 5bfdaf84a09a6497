// Every window as a user first sees it, in a light and a dark palette: opened through the window
// router as the app opens them, at its own size, with every label's text whole. Long names from
// phones and agents end with "…" instead of being cut. Grabs are saved for a person to look at
// when LW_GRAB_FOLDER is set.
//
// The onboarding window picks its colours once per process: one palette per case (ctest runs
// each case on its own).

#include "host/app/gui/app_shell.h"
#include "host/app/gui/menu_panel.h"
#include "host/app/gui/pair_window.h"
#include "host/app/gui/permission_helper.h"
#include "host/app/gui/settings_window.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/welcome_window.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "tests/app/window_checks.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

namespace lw {
namespace {

const std::string longName = "Ada's iPhone that has a name much too long for any row of the panel or the settings";

class WindowLayoutTest : public ::testing::TestWithParam<bool>
{
protected:
    WindowLayoutTest()
    {
        if (dark()) {
            QApplication::setPalette(test::darkPalette());
        }
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        store = std::make_unique<HostStore>(temp / "app", std::string(Keychain::hostService), defaults, audit, sources);
        PermissionHelperSetup permissionSetup;
        permissionSetup.defaults = &defaults;
        permissionSetup.probes.screenRecording = [] { return false; };
        permissionSetup.probes.fullDiskAccess = [] { return true; };
        permissionSetup.probes.loginItem = [] { return LoginItemStatus::notRegistered; };
        permissionSetup.probes.registerLoginItem = [] {};
        permissionSetup.notifications = [](std::function<void(bool)> answer) { answer(false); };
        permissions = std::make_unique<PermissionHelper>(permissionSetup);

        AppShellSetup setup;
        setup.store = store.get();
        setup.defaults = &defaults;
        setup.computerName = QString::fromStdString(longName);
        shell = std::make_unique<AppShell>(setup);
        shell->router().setFactory("pair", [this] { return new PairWindow(*store); });
        shell->router().setFactory("welcome", [this] {
            WelcomeWindowSetup welcome;
            welcome.store = store.get();
            welcome.defaults = &defaults;
            welcome.permissions = permissions.get();
            return new WelcomeWindow(welcome);
        });
        shell->router().setFactory("settings", [this] {
            SettingsWindowSetup settings;
            settings.store = store.get();
            settings.defaults = &defaults;
            return new SettingsWindow(settings);
        });
    }
    ~WindowLayoutTest() override
    {
        shell.reset();
        QApplication::closeAllWindows();
        QApplication::setPalette(QPalette());
    }

    static bool dark() { return GetParam(); }
    static QString grabName(const QString& what) { return what + (dark() ? "-dark" : "-light"); }

    void expectWhole(QWidget& window, const QString& what)
    {
        test::settledGrab(window, grabName(what));
        EXPECT_EQ(test::cutLabels(window), QStringList()) << what.toStdString();
    }

    test::TempFolder temp;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
    std::unique_ptr<PermissionHelper> permissions;
    std::unique_ptr<AppShell> shell;
};

TEST_P(WindowLayoutTest, ThePairingWindowShowsItsWholeSentenceAtItsWidth)
{
    QWidget* window = shell->router().open("pair");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->width(), PairWindow::windowWidth);
    expectWhole(*window, "pair");

    // The countdown keeps still: each of its digits takes the same width.
    auto* pair = static_cast<PairWindow*>(window);
    const QFont font = pair->countdown()->font();
    EXPECT_EQ(TabularLabel::advance("Expires in 1:11", font), TabularLabel::advance("Expires in 8:08", font));
    EXPECT_FALSE(pair->countdown()->text().isEmpty());
}

TEST_P(WindowLayoutTest, TheOnboardingWindowKeepsItsSizeAndItsPagesFit)
{
    store->addDevice(Data(32, 1), longName, "iOS");
    QWidget* window = shell->router().open("welcome");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(780, 560));
    auto* welcome = static_cast<WelcomeWindow*>(window);
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    for (int page = 0; page < 4; ++page) {
        SCOPED_TRACE(page);
        welcome->turnPage(page);
        expectWhole(*window, QStringLiteral("welcome-%1").arg(page));
        // Each page fits the window as it is, in the wide default font (DejaVu Sans): nothing
        // below the fold, nothing past the right-hand edge (a long phone name included).
        EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "the page scrolls";
        EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << "the page is wider than the window";
    }

    // Page 3's two texts about the phone app sit together, whatever the row's height.
    const auto* title = window->findChild<QLabel*>("appStoreTitle");
    const auto* text = window->findChild<QLabel*>("appStoreText");
    ASSERT_TRUE(title && text);
    EXPECT_LE(text->y() - (title->y() + title->height()), 6);
}

TEST_P(WindowLayoutTest, TheSettingsWindowKeepsItsSizeOnEveryTab)
{
    store->addDevice(Data(32, 1), longName, "iOS");
    std::string action;
    for (int i = 0; i < 12; ++i) {
        action += "ran a command whose words go on ";
    }
    audit.audit(action, "Mac");
    QWidget* window = shell->router().open("settings");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->size(), QSize(SettingsWindow::windowWidth, SettingsWindow::windowHeight));
    auto* tabs = static_cast<SettingsWindow*>(window)->tabs();
    const QColor general = test::settledGrab(*window, grabName("settings-0")).pixelColor(window->width() / 2, 380);
    for (int tab = 0; tab < tabs->count(); ++tab) {
        SCOPED_TRACE(tab);
        tabs->setCurrentIndex(tab);
        expectWhole(*window, QStringLiteral("settings-%1").arg(tab));
        // Each tab on the same background.
        EXPECT_EQ(window->grab().toImage().pixelColor(window->width() / 2, 380), general);
    }
    // The long texts end with "…" in their rows.
    tabs->setCurrentIndex(1);
    const auto* name = window->findChild<ElidedLabel*>("name");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->text().endsWith(QChar(0x2026))) << name->text().toStdString();
    tabs->setCurrentIndex(2);
    const auto* line = window->findChild<ElidedLabel*>("main");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text().count('\n'), 1) << "two lines at most";
    EXPECT_TRUE(line->text().endsWith(QChar(0x2026)));
}

TEST_P(WindowLayoutTest, ThePanelWindowIsCentredAndEndsLongNamesWithAnEllipsis)
{
    store->addDevice(Data(32, 1), longName, "iOS");
    shell->start();
    ASSERT_FALSE(shell->hasTray());
    MenuPanel* panel = shell->panel();
    ASSERT_TRUE(panel->isVisible());

    EXPECT_EQ(panel->width(), MenuPanel::panelWidth);
    expectWhole(*panel, "panel");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return (panel->frameGeometry().center() - screen.center()).manhattanLength() <= 2; }, 2000))
        << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " " << panel->width() << "x"
        << panel->height() << " on " << screen.width() << "x" << screen.height();
    for (const char* name : {"computerName", "deviceName"}) {
        const auto* label = panel->findChild<ElidedLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
        EXPECT_EQ(label->fullText().toStdString(), longName);
    }
}

INSTANTIATE_TEST_SUITE_P(Palette, WindowLayoutTest, ::testing::Values(false, true),
                         [](const auto& palette) { return palette.param ? "Dark" : "Light"; });

} // namespace
} // namespace lw
