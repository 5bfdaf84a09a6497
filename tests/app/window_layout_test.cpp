// Every window as a user first sees it, in a light and a dark palette: opened through the window
// router as the app opens them, at its own size, with every label's text whole. Long names from
// phones and agents end with "…" instead of being cut. Grabs are saved for a person to look at
// when LW_GRAB_FOLDER is set.
//
// The onboarding window picks its colours once per process: one palette per case (ctest runs
// each case on its own).

#include "host/app/gui/app_shell.h"
#include "host/app/gui/menu_panel.h"
#include "host/app/gui/message_box_prompter.h"
#include "host/app/gui/pair_window.h"
#include "host/app/gui/permission_helper.h"
#include "host/app/gui/settings_window.h"
#include "host/app/gui/text_labels.h"
#include "host/app/gui/welcome_window.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "tests/app/device_change.h"
#include "tests/app/window_checks.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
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
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), longName, "iOS", done); });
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

    // The long name is shortened, never " is paired", with the invite's column and without it.
    const auto* inviteColumn = window->findChild<QWidget*>("inviteColumn");
    ASSERT_NE(inviteColumn, nullptr);
    for (const bool invite : {true, false}) {
        SCOPED_TRACE(invite ? "with the invite" : "without the invite");
        if (!invite) {
            store->clearPairing();
        }
        expectWhole(*window, invite ? QStringLiteral("welcome-3-invite") : QStringLiteral("welcome-3-no-invite"));
        EXPECT_EQ(inviteColumn->isVisibleTo(window), invite);
        const auto* paired = window->findChild<ElidedLabel*>("pairedText");
        ASSERT_NE(paired, nullptr);
        EXPECT_TRUE(paired->text().endsWith(QChar(0x2026) + QStringLiteral(" is paired"))) << paired->text().toStdString();
        EXPECT_EQ(paired->fullText().toStdString(), longName + " is paired");
        EXPECT_LE(paired->mapTo(window, QPoint(paired->width(), 0)).x(), window->width());
    }
}

TEST_P(WindowLayoutTest, TheSettingsWindowKeepsItsSizeOnEveryTab)
{
    const std::string longPlatform =
        "iOS 18.2 (iPhone16,2) build 22C152 with a very long text the phone chose to send as its platform";
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), longName, longPlatform, done); });
    std::string action;
    for (int i = 0; i < 12; ++i) {
        action += "ran a command whose words go on ";
    }
    audit.audit(action, "Mac");
    audit.audit("asked to pair", longName);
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
    // Only the platform is shortened: the dates after it show whole.
    const auto* detail = window->findChild<ElidedLabel*>("detail");
    ASSERT_NE(detail, nullptr);
    const QString paired = QStringLiteral(" \u00b7 paired ");
    ASSERT_TRUE(detail->fullText().startsWith(QString::fromStdString(longPlatform) + paired));
    const QString dates = detail->fullText().mid(static_cast<int>(QString::fromStdString(longPlatform).size()));
    EXPECT_TRUE(detail->text().endsWith(QChar(0x2026) + dates)) << detail->text().toStdString();
    tabs->setCurrentIndex(2);
    QTest::qWait(20);
    const ElidedLabel* line = nullptr;
    for (const auto* each : window->findChildren<ElidedLabel*>("main")) {
        if (each->fullText().toStdString() == action) {
            line = each;
        }
    }
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text().count('\n'), 1) << "two lines at most";
    EXPECT_TRUE(line->text().endsWith(QChar(0x2026)));
    // Captions ending with the long device name: shortened inside the row, and the list never
    // scrolls sideways.
    int longCaptions = 0;
    for (const auto* caption : window->findChildren<ElidedLabel*>("caption")) {
        if (caption->fullText().endsWith(QString::fromStdString(longName))) {
            ++longCaptions;
            EXPECT_TRUE(caption->text().endsWith(QChar(0x2026))) << caption->text().toStdString();
        }
    }
    EXPECT_GE(longCaptions, 1);
    for (const auto* scroll : window->findChildren<QScrollArea*>()) {
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "a list scrolls sideways";
    }
}

TEST_P(WindowLayoutTest, ThePanelWindowAloneSitsAtTheScreensTopRightAndEndsLongNamesWithAnEllipsis)
{
    defaults.setBool("onboarded", true);
    test::awaitDeviceChange([&](auto done) { store->addDevice(Data(32, 1), longName, "iOS", done); });
    // Its own line under the status, whole.
    store->setAdvertisementError(std::string("Phones on this network can't find this Mac: Avahi isn't running."));
    shell->start();
    ASSERT_FALSE(shell->hasTray());
    MenuPanel* panel = shell->panel();
    ASSERT_TRUE(panel->isVisible());

    EXPECT_EQ(panel->width(), MenuPanel::panelWidth);
    expectWhole(*panel, "panel");
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(screen.size(), QSize(1280, 800)) << "the tests' laptop screen";
    // Placed by its laid-out height: wholly on the screen, near its top right corner.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const QRect frame = panel->frameGeometry();
            return screen.contains(frame) && screen.right() - frame.right() <= 16 && frame.top() - screen.top() <= 16;
        },
        2000))
        << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " " << panel->width() << "x"
        << panel->height();
    for (const char* name : {"computerName", "deviceName"}) {
        const auto* label = panel->findChild<ElidedLabel*>(name);
        ASSERT_NE(label, nullptr) << name;
        EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
        EXPECT_EQ(label->fullText().toStdString(), longName);
    }
}

QStringList footerTitles(const QWidget& panel)
{
    QStringList titles;
    for (const QPushButton* button : panel.findChildren<QPushButton*>()) {
        titles << button->text();
    }
    return titles;
}

TEST_P(WindowLayoutTest, ThePanelWindowMeetsNeitherTheGuideNorSettingsAndLosesFinishSetupWithTheGuide)
{
    shell->start();
    ASSERT_FALSE(shell->hasTray());
    MenuPanel* panel = shell->panel();
    ASSERT_TRUE(panel->isVisible());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();

    // First start: the guide opens 0.3 s after the panel, and the two end side by side.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->router().window("welcome") && shell->router().window("welcome")->isVisible(); }, 3000));
    auto* welcome = static_cast<WelcomeWindow*>(shell->router().window("welcome"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->frameGeometry().intersects(welcome->frameGeometry()); }, 2000))
        << "panel " << panel->frameGeometry().x() << "," << panel->frameGeometry().y() << " welcome "
        << welcome->frameGeometry().x() << "," << welcome->frameGeometry().y();
    EXPECT_TRUE(screen.contains(panel->frameGeometry()));
    EXPECT_TRUE(screen.contains(welcome->frameGeometry()));
    EXPECT_TRUE(footerTitles(*panel).contains("Finish Setup\u2026"));
    test::settledGrab(*panel, grabName("panel-beside-welcome"));

    // Finishing the guide: the panel window, still open, drops "Finish Setup…" at once.
    welcome->finish();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !footerTitles(*panel).contains("Finish Setup\u2026"); }, 2000));
    EXPECT_TRUE(footerTitles(*panel).contains("Setup Guide"));

    // A later launch: Settings comes up with the panel window, and neither hides the other.
    shell->reopen();
    QWidget* settings = shell->router().window("settings");
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->frameGeometry().intersects(settings->frameGeometry()); }, 2000));
    EXPECT_TRUE(screen.contains(panel->frameGeometry()));
    // The pairing window from the panel: beside it too.
    shell->act(FooterAction::pairDevice);
    QWidget* pair = shell->router().window("pair");
    ASSERT_NE(pair, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->frameGeometry().intersects(pair->frameGeometry()); }, 2000));
}

TEST_P(WindowLayoutTest, ThePairingQuestionEndsACutNameWithAnEllipsisAndShowsItWhole)
{
    MessageBoxPrompter prompter;
    prompter.show(pairingPromptText(longName + longName, "iOS", "123456"), [](bool) {});
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<QMessageBox*>(widget); found && found->isVisible()) {
            box = found;
        }
    }
    ASSERT_NE(box, nullptr);
    expectWhole(*box, "prompt");
    EXPECT_TRUE(box->text().endsWith(QChar(0x2026) + QStringLiteral("\u201D to control this Mac?"))) << box->text().toStdString();
    prompter.dismiss();
}

TEST(PanelWindowPlace, BesideTheOthersOrMakingRoomOrAtTheTopRight)
{
    const QRect laptop(0, 0, 1280, 800);
    const QSize panel(300, 320);
    const struct
    {
        const char* name;
        QRect area;
        QRect others;
        PanelWindowPlace place;
    } rows[] = {
        {"nothing else: the top right", laptop, QRect(), {{968, 12}, {}}},
        {"room on the right: beside it, centred on it", laptop, QRect(380, 200, 520, 400), {{912, 240}, {}}},
        {"room only on the left", laptop, QRect(700, 100, 500, 400), {{388, 140}, {}}},
        {"centred on a low window, kept on the screen", laptop, QRect(380, 600, 520, 200), {{912, 480}, {}}},
        // The guide centred on the laptop (780 wide) leaves 250 on each side: it moves over.
        {"no room on either side: the window moves over", laptop, QRect(250, 120, 780, 560), {{886, 240}, {-156, 0}}},
        {"a screen too small for both: the top right", QRect(0, 0, 800, 600), QRect(10, 20, 780, 560),
         {{488, 12}, {}}},
        {"a screen that does not start at 0", QRect(1280, 24, 1280, 776), QRect(), {{2248, 36}, {}}},
        {"a panel taller than the screen stays at its top", QRect(0, 0, 1280, 200), QRect(380, 0, 520, 200),
         {{912, 0}, {}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const PanelWindowPlace place = placePanelWindow(row.area, panel, row.others);
        EXPECT_EQ(place.panel, row.place.panel);
        EXPECT_EQ(place.othersMove, row.place.othersMove);
        if (!row.others.isNull() && row.area.width() >= row.others.width() + panel.width()) {
            EXPECT_FALSE(QRect(place.panel, panel).intersects(row.others.translated(place.othersMove)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Palette, WindowLayoutTest, ::testing::Values(false, true),
                         [](const auto& palette) { return palette.param ? "Dark" : "Light"; });

} // namespace
} // namespace lw
