// A phone that asks to pair, end to end: the real host on 127.0.0.1 with the desktop's prompt
// installed, the test phone (lw-phone ask) as a process of its own, and the user's answer given
// on the message box with QtTest. Offscreen; the event loop is the main queue.

#include "host/app/gui/message_box_prompter.h"
#include "host/server/host_context.h"
#include "kit/link/identity.h"
#include "platform/paths.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

class DesktopPairingPromptTest : public ::testing::Test
{
protected:
    DesktopPairingPromptTest()
    {
        HostContext::Options options;
        options.appFolder = temp / "data" / "Lanternwick";
        options.defaultsFile = temp / "config" / "Lanternwick" / "defaults.json";
        // Away access off: nothing dials the built-in relay.
        Defaults(*options.defaultsFile).setBool("awayAccess", false);
        options.storeSources.computerName = [] { return std::string("Studio"); };
        options.server.port = 0;
        options.server.listener.address = "127.0.0.1";
        options.server.advertise = false;
        context = std::make_unique<HostContext>(std::move(options));
        context->server->setPairingPrompter(prompter);
        context->start();
    }

    ~DesktopPairingPromptTest() override
    {
        for (const pid_t pid : phones) {
            nettest::stopProgram(pid);
        }
        QApplication::closeAllWindows();
        context.reset();
        // What the host queued while going away runs before the folders go.
        QTest::qWait(50);
    }

    // Starts `lw-phone ask` against the host; its output (the code, then the reply) goes to `log`.
    pid_t ask(const std::string& name, const std::string& state, const std::filesystem::path& log)
    {
        const auto port = context->store->port();
        const pid_t pid = nettest::startProgram(
            {LW_PHONE_PATH, "ask", "--host", "127.0.0.1", "--port", std::to_string(port.value_or(0)), "--host-key",
             base64url(context->store->identity().publicKey()), "--state", (temp / state).string(),
             "--name", name},
            {}, log);
        phones.push_back(pid);
        return pid;
    }

    // The phone's exit status once it ended, -1 while it runs.
    static int exitStatus(pid_t pid)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    static QAbstractButton* button(QMessageBox& box, const QString& text)
    {
        for (QAbstractButton* b : box.buttons()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    test::TempFolder temp;
    test::ScopedVariable dataHome{"XDG_DATA_HOME", (temp / "data").string()};
    test::ScopedVariable configHome{"XDG_CONFIG_HOME", (temp / "config").string()};
    PathsOverride paths{temp / "data", temp / "config"};
    std::shared_ptr<MessageBoxPrompter> prompter = std::make_shared<MessageBoxPrompter>();
    std::unique_ptr<HostContext> context;
    std::vector<pid_t> phones;
};

TEST_F(DesktopPairingPromptTest, TheUserAllowsOnePhoneAndTurnsTheNextAwayWithEscape)
{
    ASSERT_TRUE(QTest::qWaitFor([&] { return context->store->port().has_value(); }, 20000));

    // Markup in the phone's name is shown as it is.
    const auto firstLog = temp / "first.log";
    const pid_t first = ask("Ann's <b>phone</b>", "first.json", firstLog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompter->box() && prompter->box()->isVisible(); }, 30000))
        << nettest::readText(firstLog);
    QMessageBox& box = *prompter->box();
    EXPECT_EQ(box.textFormat(), Qt::PlainText);
    EXPECT_EQ(box.text(), QString::fromUtf8("Allow \u201CAnn's <b>phone</b>\u201D to control this Mac?"));
    // The phone shows the same six digits, here in two groups of three.
    const std::string code = nettest::readText(firstLog).substr(0, 6);
    ASSERT_EQ(code.size(), 6u) << nettest::readText(firstLog);
    EXPECT_TRUE(box.informativeText().contains(QString::fromStdString(code.substr(0, 3) + " " + code.substr(3))))
        << box.informativeText().toStdString() << " / " << code;

    QAbstractButton* allow = button(box, "Allow");
    ASSERT_NE(allow, nullptr);
    QTest::mouseClick(allow, Qt::LeftButton);
    int status = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (status = exitStatus(first)) != -1; }, 30000));
    EXPECT_EQ(status, 0) << nettest::readText(firstLog);
    ASSERT_EQ(context->store->devices().size(), 1u) << nettest::readText(firstLog);
    EXPECT_EQ(context->store->devices()[0].name, "Ann's <b>phone</b>");
    EXPECT_NE(nettest::readText(firstLog).find("\"hello\""), std::string::npos) << nettest::readText(firstLog);

    // The next phone is turned away with Escape, and nothing is stored for it.
    const auto secondLog = temp / "second.log";
    const pid_t second = ask("Bob's phone", "second.json", secondLog);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return prompter->box() && prompter->box()->isVisible() && prompter->box()->text().contains("Bob"); },
        30000));
    QTest::keyClick(prompter->box(), Qt::Key_Escape);
    status = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (status = exitStatus(second)) != -1; }, 30000));
    EXPECT_EQ(status, 1) << nettest::readText(secondLog);
    EXPECT_EQ(context->store->devices().size(), 1u);
    const auto audit = context->audit->recentAudit(10);
    ASSERT_EQ(audit.size(), 3u) << ::testing::PrintToString(audit);
    EXPECT_NE(audit[0].find("\tBob's phone\tpair-declined\t"), std::string::npos) << audit[0];
    EXPECT_NE(audit[1].find("\tAnn's <b>phone</b>\tpaired\t"), std::string::npos) << audit[1];
    EXPECT_NE(audit[2].find("\tAnn's <b>phone</b>\tpair-allowed\t"), std::string::npos) << audit[2];
}

} // namespace
} // namespace lw
