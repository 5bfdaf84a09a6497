// The terminal hub with real pseudo-terminals and the user's login shell, sending to a recorder.

#include "tests/support/phone_senders.h"
#include "host/machine/pty.h"
#include "host/machine/shell.h"
#include "host/machine/terminal_hub.h"
#include "kit/link/peer.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;

struct Phone
{
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::uint32_t, std::string> output;
    std::vector<EventCase::ChannelClosed> closed;
    bool streamAfterClose = false;

    std::shared_ptr<PhoneSender> sender()
    {
        return test::packetSender([this](Packet packet) {
            std::lock_guard guard(lock);
            if (auto* stream = std::get_if<Packet::Stream>(&packet.value)) {
                for (const auto& c : closed) {
                    streamAfterClose = streamAfterClose || c._0 == stream->channel;
                }
                output[stream->channel].append(stream->bytes.begin(), stream->bytes.end());
            } else if (auto* message = std::get_if<Message>(&packet.value)) {
                const auto& event = std::get<MessageCase::Event>(*message)._0;
                closed.push_back(std::get<EventCase::ChannelClosed>(event));
            }
            changed.notify_all();
        });
    }
    bool waitText(std::uint32_t channel, const std::string& part)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 20s, [&] { return output[channel].find(part) != std::string::npos; });
    }
    bool waitClosed(std::size_t count)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 20s, [&] { return closed.size() >= count; });
    }
};

Data bytes(const std::string& text)
{
    return Data(text.begin(), text.end());
}

std::uint32_t channelOf(const Reply& reply)
{
    const auto* channel = std::get_if<ReplyCase::Channel>(&reply);
    return channel ? channel->_0 : 0;
}

TEST(TerminalHub, OpensAtLeastTwentyByFiveAndLaterResizesApplyAsGiven)
{
    Phone phone;
    auto hub = std::make_shared<PtyTerminalHub>(phone.sender());
    const auto channel = channelOf(hub->open(TerminalTargetCase::Shell{}, 10, 2, nullptr));
    ASSERT_EQ(channel, 1u);
    hub->write(channel, bytes("echo A$((1+1))B; stty size\n"));
    ASSERT_TRUE(phone.waitText(channel, "A2B"));
    ASSERT_TRUE(phone.waitText(channel, "5 20"));
    hub->resize(channel, 10, 2);
    hub->write(channel, bytes("stty size; echo C$((2+2))D\n"));
    ASSERT_TRUE(phone.waitText(channel, "C4D"));
    {
        std::lock_guard guard(phone.lock);
        EXPECT_NE(phone.output[channel].find("2 10"), std::string::npos);
    }
    hub->write(channel, bytes("exit 0\n"));
    ASSERT_TRUE(phone.waitClosed(1));
    hub->write(channel, bytes("echo late\n"));
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(phone.lock);
    EXPECT_EQ(phone.closed[0]._0, channel);
    EXPECT_EQ(phone.closed[0].exitCode, 0);
    EXPECT_FALSE(phone.streamAfterClose);
}

TEST(TerminalHub, ChannelsCountFromOneAcrossRegistrationsAndAreNeverReused)
{
    Phone phone;
    auto hub = std::make_shared<PtyTerminalHub>(phone.sender());
    EXPECT_EQ(channelOf(hub->open(TerminalTargetCase::Shell{}, 80, 24, nullptr)), 1u);
    auto check = PosixPty::start("/bin/sh", {"-c", "sleep 30"}, std::nullopt, terminalEnvironment(), 80, 24);
    EXPECT_EQ(hub->registerPty(check), 2u);
    connectPty(*check, hub, 2);
    if (auto pty = hub->takePty(1)) {
        pty->close();
    }
    EXPECT_EQ(channelOf(hub->open(TerminalTargetCase::Shell{"~"}, 80, 24, nullptr)), 3u);
    hub->closeAll();
}

TEST(TerminalHub, AClosedTerminalAndCloseAllSendNoEventsAndLaterTerminalsAreRefused)
{
    Phone phone;
    auto hub = std::make_shared<PtyTerminalHub>(phone.sender());
    const auto first = channelOf(hub->open(TerminalTargetCase::Shell{}, 80, 24, nullptr));
    const auto second = channelOf(hub->open(TerminalTargetCase::Shell{}, 80, 24, nullptr));
    hub->write(second, bytes("echo up$((3+4))\n"));
    ASSERT_TRUE(phone.waitText(second, "up7"));
    hub->takePty(first)->close();
    hub->closeAll();
    hub->write(second, bytes("echo after\n"));
    hub->resize(second, 100, 40);

    auto late = PosixPty::start("/bin/sh", {"-c", "trap '' HUP; sleep 30"}, std::nullopt, terminalEnvironment(),
                                80, 24);
    const pid_t latePid = late->pid();
    EXPECT_EQ(hub->registerPty(late), 0u);
    late.reset();
    const auto refused = hub->open(TerminalTargetCase::Shell{}, 80, 24, nullptr);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Error>(refused));

    const auto until = std::chrono::steady_clock::now() + 15s;
    while (::kill(latePid, 0) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(::kill(latePid, 0), 0);
    std::lock_guard guard(phone.lock);
    EXPECT_TRUE(phone.closed.empty());
    EXPECT_EQ(phone.output[second].find("after"), std::string::npos);
}

TEST(TerminalHub, WithoutTmuxBothTargetsAnswerTheirSentenceBeforeTheRunIsLookedUp)
{
    test::TempFolder empty;
    Shell::SearchPathOverride path(empty.path().string());
    Phone phone;
    auto hub = std::make_shared<PtyTerminalHub>(phone.sender());
    bool looked = false;
    auto spy = [&](const std::string&) -> std::optional<std::string> {
        looked = true;
        return "dev:1";
    };
    EXPECT_EQ(hub->open(TerminalTargetCase::Tmux{"dev", std::nullopt}, 80, 24, spy),
              Reply(ReplyCase::Error{std::string(tmuxMissingForTmux)}));
    EXPECT_EQ(hub->open(TerminalTargetCase::Run{"r1"}, 80, 24, spy),
              Reply(ReplyCase::Error{std::string(tmuxMissingForRun)}));
    EXPECT_FALSE(looked);
}

TEST(TerminalHub, ARunWithoutATerminalSessionIsRefused)
{
    Phone phone;
    auto hub = std::make_shared<PtyTerminalHub>(phone.sender());
    if (!Shell::locate("tmux")) {
        GTEST_SKIP() << "tmux is not installed";
    }
    for (const std::optional<std::string>& target : {std::optional<std::string>(), std::optional<std::string>(":"),
                                                     std::optional<std::string>("")}) {
        EXPECT_EQ(hub->open(TerminalTargetCase::Run{"r1"}, 80, 24, [&](const std::string&) { return target; }),
                  Reply(ReplyCase::Error{std::string(runNotInTerminal)}));
    }
}

// `yes` behind a phone that takes nothing: the hub stops reading before another delivery could
// take the channel past its budget, and reads on once the phone has caught up.
TEST(TerminalHub, OutputStopsWhileThePhoneIsBehindAndGoesOnOnceItCatchesUp)
{
    auto phone = std::make_shared<test::StalledPhone>();
    auto hub = std::make_shared<PtyTerminalHub>(phone);
    const auto channel = channelOf(hub->open(TerminalTargetCase::Shell{}, 80, 24, nullptr));
    ASSERT_EQ(channel, 1u);
    hub->write(channel, bytes("exec yes\n"));

    const auto until = std::chrono::steady_clock::now() + 30s;
    while (phone->waitingCallbacks() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(phone->waitingCallbacks(), 0u) << "never paused; received " << phone->received(channel);
    // Settled: whatever was read before the pause took hold has arrived.
    std::size_t stopped = phone->received(channel);
    for (std::size_t last = 0; last != stopped;) {
        last = stopped;
        std::this_thread::sleep_for(300ms);
        stopped = phone->received(channel);
    }
    EXPECT_GT(stopped, streamFrameBudget - (ptyReadPiece + ptyDeliveryLimit + Peer::streamFrameRoom))
        << "paused early";
    EXPECT_LE(stopped, streamFrameBudget);

    phone->drain(channel);
    const auto resumed = std::chrono::steady_clock::now() + 30s;
    while (phone->received(channel) <= stopped + streamChannelBound &&
           std::chrono::steady_clock::now() < resumed) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(phone->received(channel), stopped + streamChannelBound);
    hub->closeAll();
}

} // namespace
} // namespace lw
