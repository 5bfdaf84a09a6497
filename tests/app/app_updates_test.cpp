// The menu's update items wired to a real updater: the start-up check against a fake update
// service behind a test certificate authority, the install item while it runs and after it
// fails, and a manual check's message above the footer. Offscreen, so the panel is a window.

#include "host/app/gui/app_shell.h"
#include "host/app/updater/updater.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "kit/link/keychain.h"
#include "platform/defaults.h"
#include "tests/app/window_checks.h"
#include "tests/support/fake_update_server.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_ca.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <gtest/gtest.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

QPushButton* button(const QWidget& root, const QString& title)
{
    for (QPushButton* b : root.findChildren<QPushButton*>()) {
        if (b->text() == title) {
            return b;
        }
    }
    return nullptr;
}

class MenuUpdateTest : public ::testing::Test
{
protected:
    MenuUpdateTest()
    {
        HostStoreSources sources;
        sources.computerName = [] { return std::string("Studio"); };
        sources.interfaces = [] { return LanInterfaces{}; };
        store = std::make_unique<HostStore>(temp / "app", std::string(Keychain::hostService), defaults, audit, sources);
        defaults.setBool("onboarded", true);
        temp.write("bundle/Lanternwick.app/Lanternwick", "running app");
    }
    ~MenuUpdateTest() override { QApplication::closeAllWindows(); }

    Updater::Setup updaterSetup() const
    {
        Updater::Setup setup;
        setup.baseUrl = server.base();
        setup.publicKey = std::array<std::uint8_t, 32>{};
        setup.extraTrustedCaFile = ca.certificate().string();
        setup.build = 10;
        setup.bundle = temp / "bundle" / "Lanternwick.app";
        setup.cacheFolder = temp / "cache";
        setup.nobodyConnected = [] { return true; };
        setup.exitProcess = [] { ADD_FAILURE() << "the updater tried to end the process"; };
        return setup;
    }

    std::string feed(long build, const std::string& version, const std::string& sha256) const
    {
        return "{\"build\":" + std::to_string(build) + ",\"version\":\"" + version + "\",\"url\":\"" + server.base() +
               "/dl/update.zip\",\"sha256\":\"" + sha256 + "\"}";
    }

    test::TempFolder temp;
    Defaults defaults{temp / "defaults.json"};
    AuditLog audit{temp / "app"};
    std::unique_ptr<HostStore> store;
    nettest::TestCa ca;
    nettest::TestCertificate certificate = ca.issue("updates", {"IP:127.0.0.1"});
    test::FakeUpdateServer server{certificate.certificate, certificate.key};
};

TEST_F(MenuUpdateTest, StartUpOffersTheUpdateAndTheItemFollowsTheInstallAndTheChecks)
{
    const std::string feedPath = "/mac/latest.json";
    server.setRoute(feedPath, {200, feed(11, "1.11", std::string(64, 'a')), std::nullopt, {}});
    // Slow enough to see the install running; its digest is not the feed's.
    server.setRoute("/dl/update.zip", {200, "not the archive", std::nullopt, 1500ms});

    auto updater = Updater::make(updaterSetup());
    AppShellSetup setup;
    setup.store = store.get();
    setup.defaults = &defaults;
    setup.computerName = "Studio";
    setup.updater = updater;
    std::vector<std::string> started;
    setup.startServer = [&] { started.push_back("server"); };
    setup.startRelay = [&] { started.push_back("relay"); };
    setup.startUpdater = [&] {
        started.push_back("updater");
        updater->start();
    };
    AppShell shell(setup);
    shell.start();
    EXPECT_EQ(started, (std::vector<std::string>{"server", "relay", "updater"}));
    MenuPanel& panel = *shell.panel();
    ASSERT_TRUE(panel.isVisible()) << "offscreen has no tray: the panel is a window";
    EXPECT_NE(button(panel, "Check for Updates\u2026"), nullptr);

    // The start-up check finds build 11 and the open panel shows it without being reopened.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button(panel, "Install Update (1.11)") != nullptr; }, 30000));
    EXPECT_EQ(server.count(feedPath), 1);
    auto* error = panel.findChild<QLabel*>("updaterError");
    ASSERT_NE(error, nullptr);
    EXPECT_FALSE(error->isVisible());

    // Choosing the item: "Installing …" while it runs, a second click does nothing.
    QTest::mouseClick(button(panel, "Install Update (1.11)"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button(panel, "Installing 1.11\u2026") != nullptr; }, 5000));
    EXPECT_TRUE(updater->busy());
    QTest::mouseClick(button(panel, "Installing 1.11\u2026"), Qt::LeftButton);

    // The download does not match: the offer stays, the sentence shows above the footer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button(panel, "Install Update (1.11)") != nullptr; }, 30000));
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "The download didn't match. Try again later.");
    EXPECT_EQ(server.count("/dl/update.zip"), 1) << "the second click started nothing";
    EXPECT_TRUE(std::filesystem::exists(temp / "bundle" / "Lanternwick.app" / "Lanternwick"));

    // A manual check clears the message; a 404 says nothing and keeps the offer.
    server.setRoute(feedPath, {404, "", std::nullopt, {}});
    QTest::mouseClick(button(panel, "Check for Updates\u2026"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.count(feedPath) == 2 && !updater->lastError(); }, 30000));
    QTest::qWait(50);
    EXPECT_FALSE(error->isVisible());
    EXPECT_NE(button(panel, "Install Update (1.11)"), nullptr);

    // A feed that does not read: the manual check's message.
    server.setRoute(feedPath, {200, "{\"build\":\"12\"}", std::nullopt, {}});
    QTest::mouseClick(button(panel, "Check for Updates\u2026"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->isVisible(); }, 30000));
    EXPECT_TRUE(error->text().startsWith("Couldn't check for updates: ")) << error->text().toStdString();
    // The sentence takes its own lines: nothing under it is squeezed.
    QTest::qWait(50);
    EXPECT_EQ(test::cutLabels(panel), QStringList());

    // The same build as the running one: nothing on offer any more, and the panel says so.
    server.setRoute(feedPath, {200, feed(10, "1.10", std::string(64, 'a')), std::nullopt, {}});
    QTest::mouseClick(button(panel, "Check for Updates\u2026"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !updater->available(); }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(button(panel, "Install Update (1.11)"), nullptr);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), "Lanternwick is up to date.");

    // The start-up's automatic checks say nothing of it: only a check the user asked for does.
    AppShell quiet(setup);
    updater->check(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater->upToDate(); }, 30000));
    quiet.showPanel();
    EXPECT_FALSE(quiet.panel()->findChild<QLabel*>("updaterError")->isVisible());
}

// With a tray the panel is a popup that closes when an item is chosen: the item's answer opens
// it again, where the user is looking.
TEST_F(MenuUpdateTest, WithATrayTheUpdateItemsAnswersOpenThePanelAgain)
{
    const std::string feedPath = "/mac/latest.json";
    server.setRoute(feedPath, {200, feed(11, "1.11", std::string(64, 'a')), std::nullopt, {}});
    Updater::Setup update = updaterSetup();
    // A build tree, not an installed app folder: the install is refused before any download.
    update.bundle = temp / "build";
    auto updater = Updater::make(std::move(update));
    AppShellSetup setup;
    setup.store = store.get();
    setup.defaults = &defaults;
    setup.computerName = "Studio";
    setup.updater = updater;
    setup.tray = new QSystemTrayIcon;
    AppShell shell(setup);
    ASSERT_TRUE(shell.hasTray());
    MenuPanel& panel = *shell.panel();
    const auto* line = panel.findChild<QLabel*>("updaterError");
    ASSERT_NE(line, nullptr);

    updater->check(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return updater->available().has_value(); }, 30000));
    shell.showPanel();
    ASSERT_TRUE(panel.isVisible());
    QTest::mouseClick(button(panel, "Install Update (1.11)"), Qt::LeftButton);
    // Refused at once: the panel closed on the click and opens again with the reason.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible() && line->isVisible(); }, 5000));
    EXPECT_EQ(line->text().toStdString(), updateText::notInBundle);
    EXPECT_NE(button(panel, "Install Update (1.11)"), nullptr) << "the offer stays";
    EXPECT_EQ(server.count("/dl/update.zip"), 0);

    // A check that finds nothing newer: the panel opens again and says so.
    server.setRoute(feedPath, {200, feed(10, "1.10", std::string(64, 'a')), std::nullopt, {}});
    QTest::mouseClick(button(panel, "Check for Updates\u2026"), Qt::LeftButton);
    EXPECT_FALSE(panel.isVisible()) << "the popup closes on the click";
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.isVisible() && line->isVisible(); }, 30000));
    EXPECT_EQ(line->text(), "Lanternwick is up to date.");
    EXPECT_EQ(button(panel, "Install Update (1.11)"), nullptr);
    EXPECT_EQ(test::cutLabels(panel), QStringList());
}

} // namespace
} // namespace lw
