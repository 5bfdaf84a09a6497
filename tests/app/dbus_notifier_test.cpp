// Desktop notifications over a private session bus: each case starts its own dbus-daemon and
// the test notification server, and sets the bus address before Qt first touches the bus.

#include "host/app/gui/dbus_notifier.h"
#include "host/app/gui/icons.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <QTest>
#include <QUrl>
#include <gtest/gtest.h>

namespace lw {
namespace {

QStringList lines(const std::filesystem::path& log)
{
    return QString::fromStdString(test::readFile(log)).split('\n', Qt::SkipEmptyParts);
}

TEST(DbusNotifier, SendsTheExactArgumentsAndReplacesByIdentifier)
{
    if (!nettest::haveProgram("dbus-daemon")) {
        GTEST_SKIP() << "dbus-daemon is not installed";
    }
    test::TempFolder temp;
    const std::string address = "unix:path=" + (temp / "bus").string();
    const pid_t daemon = nettest::startProgram(
        {"dbus-daemon", "--session", "--address=" + address, "--nofork", "--print-pid"}, {}, temp / "daemon.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(temp / "bus"); }, 10000));
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(address));
    const pid_t server = nettest::startProgram({LW_NOTIFICATION_SERVER_PATH}, {{"DBUS_SESSION_BUS_ADDRESS", address}},
                                               temp / "server.log");
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines(temp / "server.log").contains("ready"); }, 10000));

    auto notifier = DbusNotifier::make();
    notifier->post({"Claude needs you \u00B7 shop", "Run <rm -rf build> & then \"tests\"", "pending-1"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->serverId("pending-1").has_value(); }, 10000));
    EXPECT_EQ(notifier->serverId("pending-1"), 7u);
    notifier->post({"Claude needs you \u00B7 shop", "Second", "pending-1"});
    notifier->post({"Codex needs you \u00B7 api", "Other", "pending-2"});
    ASSERT_TRUE(QTest::qWaitFor([&] { return lines(temp / "server.log").size() >= 4; }, 10000));
    const QStringList got = lines(temp / "server.log");
    // Each names the app's icon file and its desktop entry, so the desktop shows the app's icon.
    const QString icon = "\t" + QUrl::fromLocalFile(QString::fromStdString(appIconFile().string())).toString() +
                         "\tLanternwick";
    EXPECT_TRUE(icon.startsWith("\tfile:///")) << icon.toStdString();
    EXPECT_EQ(got[1], QString::fromUtf8("Lanternwick\t0\tClaude needs you \u00B7 shop\t"
                                        "Run &lt;rm -rf build&gt; &amp; then \"tests\"") + icon);
    EXPECT_EQ(got[2], QString::fromUtf8("Lanternwick\t7\tClaude needs you \u00B7 shop\tSecond") + icon);
    EXPECT_EQ(got[3], QString::fromUtf8("Lanternwick\t0\tCodex needs you \u00B7 api\tOther") + icon);

    nettest::stopProgram(server);
    nettest::stopProgram(daemon);
}

TEST(DbusNotifier, NoBusBlocksNothing)
{
    test::TempFolder temp;
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QByteArray::fromStdString((temp / "none").string()));
    auto notifier = DbusNotifier::make();
    notifier->post({"Title", "Body", "id"});
    QTest::qWait(100); // the post runs on the main queue, then finds no bus
    EXPECT_FALSE(notifier->serverId("id").has_value());
}

} // namespace
} // namespace lw
