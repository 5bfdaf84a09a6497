// Power actions against fake pmset and osascript, and keep-awake through an injected program; on
// Linux against fake systemctl, loginctl and systemd-inhibit (systemd is not this machine's init),
// and display sleep on a private Xvfb.

#include "host/machine/power.h"
#include "platform/screen.h"
#include "tests/support/fake_programs.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Power, CommandActionsRunTheirProgram)
{
    test::FakePrograms fakes;
    for (const char* program : {"pmset", "osascript", "systemctl", "loginctl"}) {
        fakes.add(program, {});
    }
    struct Case
    {
        PowerTools tools;
        PowerAction action;
        test::FakePrograms::Call call;
    };
    const Case cases[] = {
        {PowerTools::macOS, PowerAction::sleep, {"pmset", {"sleepnow"}}},
        {PowerTools::macOS, PowerAction::restart,
         {"osascript", {"-e", "tell application \"System Events\" to restart"}}},
        {PowerTools::macOS, PowerAction::shutdown,
         {"osascript", {"-e", "tell application \"System Events\" to shut down"}}},
        {PowerTools::macOS, PowerAction::lock, {"pmset", {"displaysleepnow"}}},
        {PowerTools::macOS, PowerAction::displaySleep, {"pmset", {"displaysleepnow"}}},
        {PowerTools::systemd, PowerAction::sleep, {"systemctl", {"suspend"}}},
        {PowerTools::systemd, PowerAction::restart, {"systemctl", {"reboot"}}},
        {PowerTools::systemd, PowerAction::shutdown, {"systemctl", {"poweroff"}}},
        {PowerTools::systemd, PowerAction::lock, {"loginctl", {"lock-session"}}},
    };
    std::vector<test::FakePrograms::Call> expected;
    for (const Case& c : cases) {
        Power::Options options;
        options.tools = c.tools;
        EXPECT_EQ(Power(options).powerAction(c.action), Reply(ReplyCase::Ok{}));
        expected.push_back(c.call);
    }
    EXPECT_EQ(fakes.calls(), expected);
    // With pmset installed, the host's own tools are the Mac's.
    EXPECT_EQ(hostPowerTools(), PowerTools::macOS);

    test::FakePrograms::Program refused;
    refused.out = "ignored";
    refused.err = "  Not authorized to send Apple events to System Events.\n";
    refused.exitCode = 1;
    fakes.add("osascript", refused);
    Power power;
    EXPECT_EQ(power.powerAction(PowerAction::restart),
              Reply(ReplyCase::Error{"Not authorized to send Apple events to System Events."}));
}

TEST(Power, MissingProgramsAnswerTheirNames)
{
    test::FakePrograms none;
    Power::Options options;
    options.keepAwakeProgram = "/nonexistent/caffeinate";
    Power power(options);
    EXPECT_EQ(power.powerAction(PowerAction::sleep), Reply(ReplyCase::Error{"pmset is not installed"}));
    EXPECT_EQ(power.powerAction(PowerAction::lock), Reply(ReplyCase::Error{"pmset is not installed"}));
    EXPECT_EQ(power.powerAction(PowerAction::shutdown), Reply(ReplyCase::Error{"osascript is not installed"}));
    EXPECT_EQ(power.powerAction(PowerAction::caffeinate), Reply(ReplyCase::Error{"No such file or directory"}));
    EXPECT_EQ(power.keepAwakePid(), 0);
    EXPECT_EQ(power.powerAction(PowerAction::uncaffeinate), Reply(ReplyCase::Ok{}));
}

// Our children that run `sleep`: the keep-awake processes still alive or not yet reaped.
std::vector<pid_t> sleepingChildren()
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.find("(sleep)") == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

bool gone(pid_t pid)
{
    return !fs::exists("/proc/" + std::to_string(pid));
}

void killSleepingChildren()
{
    for (const pid_t pid : sleepingChildren()) {
        ::kill(pid, SIGKILL);
    }
}

// Asked twice to keep the computer awake, the power service holds one process: its pid.
pid_t keptAwakeOnce(Power& power)
{
    EXPECT_EQ(power.powerAction(PowerAction::caffeinate), Reply(ReplyCase::Ok{}));
    const pid_t first = power.keepAwakePid();
    EXPECT_GT(first, 0);
    EXPECT_EQ(power.powerAction(PowerAction::caffeinate), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(power.keepAwakePid(), first);
    EXPECT_TRUE(nettest::waitUntil([] { return sleepingChildren().size() == 1; }, 5s));
    return first;
}

// Letting the computer sleep ends the held process and reaps it.
void letSleepReaps(Power& power, pid_t first)
{
    EXPECT_EQ(power.powerAction(PowerAction::uncaffeinate), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(power.keepAwakePid(), 0);
    EXPECT_TRUE(nettest::waitUntil([&] { return gone(first); }, 5s)) << "ended and reaped, no zombie";
}

class KeepAwake : public ::testing::Test
{
protected:
    KeepAwake()
    {
        m_folder.write("caffeinate", "#!/bin/sh\nexec /bin/sleep 1000\n");
        fs::permissions(m_folder / "caffeinate", fs::perms::owner_all);
    }
    ~KeepAwake() override { killSleepingChildren(); }

    static Power::Options optionsFor(const test::TempFolder& folder)
    {
        Power::Options options;
        options.keepAwakeProgram = (folder / "caffeinate").string();
        return options;
    }

    test::TempFolder m_folder;
    Power power{optionsFor(m_folder)};
};

TEST_F(KeepAwake, TwiceKeepsOneProcessAndLetSleepReapsIt)
{
    const pid_t first = keptAwakeOnce(power);
    ASSERT_GT(first, 0);
    ASSERT_EQ(sleepingChildren().size(), 1u);

    letSleepReaps(power, first);
    EXPECT_EQ(power.powerAction(PowerAction::uncaffeinate), Reply(ReplyCase::Ok{}));
}

TEST_F(KeepAwake, KilledFromOutsideStartsANewOne)
{
    ASSERT_EQ(power.powerAction(PowerAction::caffeinate), Reply(ReplyCase::Ok{}));
    const pid_t first = power.keepAwakePid();
    ASSERT_GT(first, 0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(nettest::waitUntil([&] { return gone(first); }, 5s));
    EXPECT_EQ(power.powerAction(PowerAction::caffeinate), Reply(ReplyCase::Ok{}));
    const pid_t second = power.keepAwakePid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(KeepAwake, EightAtOnceLeaveOneProcess)
{
    std::vector<std::thread> callers;
    std::vector<Reply> replies(8);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        callers.emplace_back([&, i] { replies[i] = power.powerAction(PowerAction::caffeinate); });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    for (const auto& reply : replies) {
        EXPECT_EQ(reply, Reply(ReplyCase::Ok{}));
    }
    ASSERT_TRUE(nettest::waitUntil([] { return sleepingChildren().size() == 1; }, 5s));
    EXPECT_EQ(sleepingChildren().front(), power.keepAwakePid());
}

Power systemdPower(std::string display = {})
{
    Power::Options options;
    options.tools = PowerTools::systemd;
    options.display = [display] { return display; };
    return Power(options);
}

TEST(PowerSystemd, FailuresAnswerTheProgramsOwnSentence)
{
    // What systemd 252's loginctl and systemctl print where systemd is not the init and there is
    // no logind, as on this machine.
    const std::string notBooted =
        "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
        "Failed to connect to bus: Host is down";
    test::FakePrograms fakes;
    fakes.add("loginctl", {.out = "", .err = notBooted + "\n", .exitCode = 1, .sleep = {}});
    fakes.add("systemctl",
              {.out = "", .err = "Call to Suspend failed: Access denied\n", .exitCode = 1, .sleep = {}});
    Power power = systemdPower();
    EXPECT_EQ(power.powerAction(PowerAction::lock), Reply(ReplyCase::Error{notBooted}));
    EXPECT_EQ(power.powerAction(PowerAction::sleep),
              Reply(ReplyCase::Error{"Call to Suspend failed: Access denied"}));

    test::FakePrograms none;
    EXPECT_EQ(hostPowerTools(), PowerTools::systemd) << "without pmset";
    EXPECT_EQ(power.powerAction(PowerAction::shutdown),
              Reply(ReplyCase::Error{"systemctl is not installed"}));
    EXPECT_EQ(power.powerAction(PowerAction::lock), Reply(ReplyCase::Error{"loginctl is not installed"}));
    EXPECT_EQ(power.powerAction(PowerAction::caffeinate),
              Reply(ReplyCase::Error{"systemd-inhibit is not installed"}));
    EXPECT_EQ(power.keepAwakePid(), 0);
}

TEST(PowerSystemd, DisplaySleepSwitchesTheXDisplaysMonitorsOff)
{
    test::Xvfb server;
    if (server.display().empty()) {
        GTEST_SKIP() << "Xvfb did not start: " << server.log();
    }
    test::FakePrograms none; // nothing is run for it
    // Debian's Xvfb is built without the DPMS extension, so it answers that its monitors cannot
    // sleep; a server with DPMS has them switched off.
    const Reply reply = systemdPower(server.display()).powerAction(PowerAction::displaySleep);
    if (reply == Reply(ReplyCase::Ok{})) {
        EXPECT_EQ(screen::monitorPowerLevel(server.display()), 3) << "DPMS off";
    } else {
        EXPECT_EQ(reply, Reply(ReplyCase::Error{std::string(displayCannotSleep)}));
    }
    EXPECT_TRUE(none.calls().empty());

    const Reply noDisplay = ReplyCase::Error{std::string(noDisplayToSleep)};
    EXPECT_EQ(systemdPower("").powerAction(PowerAction::displaySleep), noDisplay);
    const std::string gone = server.display() + "9"; // a display nobody serves
    EXPECT_EQ(systemdPower(gone).powerAction(PowerAction::displaySleep), noDisplay);
}

TEST(PowerSystemd, KeepAwakeHoldsOneInhibitorUntilLetSleep)
{
    test::FakePrograms fakes;
    fakes.addScript("systemd-inhibit", "exec /bin/sleep 1000");
    struct Reaper
    {
        ~Reaper() { killSleepingChildren(); }
    } reaper;
    Power power = systemdPower();

    const pid_t first = keptAwakeOnce(power);
    ASSERT_GT(first, 0);
    ASSERT_EQ(sleepingChildren().size(), 1u);
    const std::vector<test::FakePrograms::Call> calls = {
        {"systemd-inhibit",
         {"--what=idle:sleep", "--who=Lanternwick", "--why=Kept awake from a paired phone", "sleep",
          "infinity"}}};
    EXPECT_EQ(fakes.calls(), calls);

    letSleepReaps(power, first);
}

} // namespace
} // namespace lw
