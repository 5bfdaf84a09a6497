// Terminals and port forwards end to end: a phone paired with a whole host whose terminals are
// real pseudo-terminals and whose forwards are real sockets, over real links on 127.0.0.1; tmux
// on the tests' private server; the command-line phone forwarding a local port like `ssh -L`.

#include "host/machine/pty.h"
#include "host/server/host_store.h"
#include "kit/link/identity.h"
#include "kit/link/link.h"
#include "kit/wire/call.h"
#include "platform/dispatch.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/loopback.h"
#include "tests/support/phone_state.h"
#include "tests/support/process.h"
#include "tests/support/slow_relay.h"
#include "tests/support/tmux_server.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;

std::uint32_t channelOf(const Reply& reply)
{
    const auto* channel = std::get_if<ReplyCase::Channel>(&reply);
    EXPECT_NE(channel, nullptr) << "no channel in the reply";
    return channel ? channel->_0 : 0;
}

std::vector<EventCase::ChannelClosed> closedEvents(const PhoneConnection::Seen& seen)
{
    std::vector<EventCase::ChannelClosed> closed;
    for (const auto& event : seen.events) {
        if (const auto* c = std::get_if<EventCase::ChannelClosed>(&event)) {
            closed.push_back(*c);
        }
    }
    return closed;
}

// The text a terminal shows, without its control sequences and carriage returns.
std::string withoutControls(const std::string& bytes)
{
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\x1b' && i + 1 < bytes.size()) {
            const char kind = bytes[++i];
            if (kind == '[') { // CSI: parameters, then one final byte
                while (i + 1 < bytes.size() && !(bytes[i + 1] >= 0x40 && bytes[i + 1] <= 0x7e)) {
                    ++i;
                }
                ++i;
            } else if (kind == ']' || kind == 'P' || kind == '_') { // strings up to BEL or ST
                while (i + 1 < bytes.size() && bytes[i + 1] != '\a' && bytes[i + 1] != '\x1b') {
                    ++i;
                }
                ++i;
                if (i < bytes.size() && bytes[i] == '\x1b') {
                    ++i;
                }
            } else if (kind == '(' || kind == ')') {
                ++i;
            }
            continue;
        }
        if (c == '\r' || c == '\x0f' || c == '\x0e' || c == '\a') {
            continue;
        }
        text += c;
    }
    return text;
}

class TerminalsEndToEnd : public ::testing::Test
{
protected:
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.realTerminals = true;
        return c;
    }

    // A phone paired by invite, connected straight or through `port`.
    std::unique_ptr<PhoneConnection> pair(std::optional<std::uint16_t> through = std::nullopt)
    {
        const Data token = host.startPairing();
        auto connection = phone.connect(through.value_or(host.port()), {host.hostKey(), token});
        EXPECT_NE(connection, nullptr) << phone.error.message();
        return connection;
    }

    HostFixture host{config()};
    HostPhone phone;
};

TEST_F(TerminalsEndToEnd, AShellAnswersFollowsResizesAndOnlyItsOwnEndIsReported)
{
    auto connection = pair();
    ASSERT_TRUE(connection);
    const auto shell = channelOf(connection->call(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}));
    const auto closedByPhone =
        channelOf(connection->call(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}));
    ASSERT_EQ(closedByPhone, shell + 1);

    connection->send(shell, "echo hi$((40+2))\n");
    EXPECT_TRUE(connection->waitText(shell, "hi42"));
    EXPECT_EQ(connection->call(CallCase::TerminalResize{shell, 100, 30}), Reply(ReplyCase::Ok{}));
    connection->send(shell, "stty size\n");
    EXPECT_TRUE(connection->waitText(shell, "30 100"));

    EXPECT_EQ(connection->call(CallCase::TerminalClose{closedByPhone}), Reply(ReplyCase::Ok{}));
    connection->send(shell, "echo bye; exit 3\n");
    ASSERT_TRUE(connection->waitFor([](const PhoneConnection::Seen& s) { return !closedEvents(s).empty(); }));
    EXPECT_NE(connection->seen().text(shell).find("bye"), std::string::npos);
    // One more round trip: an event for the closed terminal would have come by now.
    (void)connection->call(CallCase::TmuxList{});
    const auto closed = closedEvents(connection->seen());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]._0, shell);
    EXPECT_EQ(closed[0].exitCode, 3);
}

TEST_F(TerminalsEndToEnd, ATmuxViewShowsWhatThePaneShowsAndGoesWithItsTerminal)
{
    test::TmuxServer tmux;
    tmux.newSession("work", "printf 'alpha 7 bravo\\ncharlie 5 delta\\n'; exec cat");
    tmux.waitForText("work", "charlie 5 delta");
    auto connection = pair();
    ASSERT_TRUE(connection);
    const auto channel =
        channelOf(connection->call(CallCase::TerminalOpen{TerminalTargetCase::Tmux{"work", std::nullopt}, 80, 24}));
    ASSERT_TRUE(connection->waitText(channel, "charlie 5 delta"));

    // Every line the pane shows reaches the phone, in the pane's order.
    std::istringstream pane(tmux.capture("work"));
    const std::string shown = withoutControls(connection->seen().text(channel));
    std::size_t at = 0;
    for (std::string line; std::getline(pane, line);) {
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        if (line.empty()) {
            continue;
        }
        const auto found = shown.find(line, at);
        EXPECT_NE(found, std::string::npos) << "\"" << line << "\" is not in what the phone got";
        if (found != std::string::npos) {
            at = found + line.size();
        }
    }
    const auto views = [&] {
        std::size_t count = 0;
        for (const auto& name : tmux.sessionNames()) {
            count += name.rfind("lwk-view-", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(views(), 1u);

    // What the phone types reaches the pane.
    connection->send(channel, "echo 9 golf\r");
    EXPECT_NE(tmux.waitForText("work", "echo 9 golf").find("echo 9 golf"), std::string::npos);

    EXPECT_EQ(connection->call(CallCase::TerminalClose{channel}), Reply(ReplyCase::Ok{}));
    EXPECT_TRUE(nettest::waitUntil([&] { return views() == 0; }, 10s)) << "the view session stays";
    EXPECT_EQ(tmux.sessionNames(), std::vector<std::string>{"work"});
}

// The process of this test's own that runs `name`, as the terminal's shell became it.
pid_t childRunning(const std::string& name)
{
    DIR* proc = ::opendir("/proc");
    pid_t found = 0;
    while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) {
            found = static_cast<pid_t>(std::stoi(entry->d_name));
            break;
        }
    }
    if (proc) {
        ::closedir(proc);
    }
    return found;
}

// How many bytes the process has written so far.
std::size_t bytesWritten(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        std::size_t value = 0;
        io >> value;
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

// `yes` behind a phone that stops reading: `yes` is held at a few megabytes (the host's bound,
// one read, and what the sockets hold) instead of filling the link's queue until the link
// gives up on the phone; once the phone reads again, so does the host.
TEST_F(TerminalsEndToEnd, YesBehindAPhoneThatStopsReadingIsHeldAtTheBound)
{
    test::SlowRelay relay(host.port());
    auto connection = pair(relay.port());
    ASSERT_TRUE(connection);
    const auto channel = channelOf(connection->call(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}));
    connection->send(channel, "echo rea$((1+1))dy\n");
    ASSERT_TRUE(connection->waitText(channel, "rea2dy"));

    relay.setPace(0);
    connection->send(channel, "exec yes\n");
    pid_t yes = 0;
    ASSERT_TRUE(nettest::waitUntil([&] { return (yes = childRunning("yes")) != 0; }, 10s));

    // Held: past what the host takes before it pauses (it reads until one more delivery would
    // not fit the channel's frame budget), and nothing more written for a second (a loaded
    // machine may leave `yes` waiting for a while before that).
    constexpr std::size_t taken = streamFrameBudget - 2 * (ptyReadPiece + ptyDeliveryLimit);
    std::size_t held = bytesWritten(yes);
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    for (std::size_t last = SIZE_MAX;
         (last != held || held <= taken) && std::chrono::steady_clock::now() < deadline;) {
        last = held;
        std::this_thread::sleep_for(1s);
        held = bytesWritten(yes);
    }
    // The host's bound, one read, the host's socket buffer (at most the kernel's largest) and
    // the little the relay's socket takes: far below the link's limit.
    EXPECT_LT(held, Link::maxQueuedBytes / 4) << "yes wrote " << held << " bytes";
    EXPECT_GT(held, taken) << "yes wrote " << held << " bytes";
    EXPECT_FALSE(connection->seen().closed) << "the link gave up on the phone";

    relay.setPace(std::nullopt);
    EXPECT_TRUE(nettest::waitUntil([&] { return bytesWritten(yes) > held + 2 * streamChannelBound; }, 30s))
        << "yes did not go on";
    EXPECT_FALSE(connection->seen().closed);
    EXPECT_EQ(connection->call(CallCase::TerminalClose{channel}), Reply(ReplyCase::Ok{}));
}

// A phone typing into a program that never reads (`sleep`) faster than the terminal takes it:
// past the channel's bound the terminal is hung up on and the phone hears channelClosed, instead
// of the host queueing the input without end; another phone's terminal goes on answering.
TEST_F(TerminalsEndToEnd, InputPastTheBoundForAProgramThatNeverReadsClosesOnlyThatTerminal)
{
    auto flooding = pair();
    auto other = pair();
    ASSERT_TRUE(flooding && other);
    const auto sleeping = channelOf(flooding->call(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}));
    const auto answering = channelOf(other->call(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}));
    flooding->send(sleeping, "exec sleep 600\n");
    ASSERT_TRUE(nettest::waitUntil([&] { return childRunning("sleep") != 0; }, 10s));

    std::string line(1023, 'x');
    line += '\n';
    std::string chunk;
    while (chunk.size() < 256 * 1024) {
        chunk += line;
    }
    // Twice the bound: whatever the terminal itself buffers, the host must have refused some.
    for (std::size_t sent = 0; sent < 2 * streamChannelBound; sent += chunk.size()) {
        flooding->send(sleeping, chunk);
    }
    ASSERT_TRUE(flooding->waitFor([](const PhoneConnection::Seen& s) { return !closedEvents(s).empty(); }, 20s));
    const auto closed = closedEvents(flooding->seen());
    EXPECT_EQ(closed[0]._0, sleeping);
    EXPECT_EQ(closed[0].exitCode, std::nullopt) << "the hang-up ended it";
    EXPECT_FALSE(flooding->seen().closed);

    other->send(answering, "echo still$((2+3))\n");
    EXPECT_TRUE(other->waitText(answering, "still5"));
    EXPECT_TRUE(closedEvents(other->seen()).empty());
    // The flooding phone's connection goes on too.
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Machine>(flooding->call(CallCase::Machine{})));
}

// The same for a forward whose far end never reads: once the socket buffers are full and the
// channel's bound is passed, the forward closes with channelClosed; the phone's other forward
// still carries bytes.
TEST_F(TerminalsEndToEnd, InputPastTheBoundForAServerThatNeverReadsClosesOnlyThatForward)
{
    auto connection = pair();
    ASSERT_TRUE(connection);
    nettest::LoopbackServer deaf;
    nettest::LoopbackServer listening;
    const auto stuck = channelOf(connection->call(CallCase::ForwardOpen{deaf.port()}));
    const auto served = channelOf(connection->call(CallCase::ForwardOpen{listening.port()}));
    auto deafEnd = deaf.accept(10s);
    auto listeningEnd = listening.accept(10s);
    ASSERT_TRUE(deafEnd && listeningEnd);

    // Far more than the kernel's socket buffers on both sides hold, and the bound on top.
    const std::string chunk(1024 * 1024, 'y');
    for (int i = 0; i < 48; ++i) {
        connection->send(stuck, chunk);
    }
    ASSERT_TRUE(connection->waitFor([](const PhoneConnection::Seen& s) { return !closedEvents(s).empty(); }, 20s));
    EXPECT_EQ(closedEvents(connection->seen())[0]._0, stuck);

    connection->send(served, "still here");
    const auto arrived = listeningEnd->read(10, 10s);
    ASSERT_TRUE(arrived);
    EXPECT_EQ(std::string(arrived->begin(), arrived->end()), "still here");
    EXPECT_EQ(closedEvents(connection->seen()).size(), 1u);
    EXPECT_FALSE(connection->seen().closed);
}

// --- Port forwards through the command-line phone, as `ssh -L` is used ---

class ForwardEndToEnd : public TerminalsEndToEnd
{
protected:
    ForwardEndToEnd()
    {
        // The phone's state as pairing leaves it, for a device the host already knows.
        const Identity device = Identity::generate();
        HostFixture::onMain([&] { host.context().store->addDevice(device.publicKey(), "CLI Phone", "lw-phone"); });
        host.context().store->waitForDeviceWrites();
        test::PhoneState state;
        const auto raw = device.rawRepresentation();
        state.device.assign(raw.bytes().begin(), raw.bytes().end());
        state.name = "CLI Phone";
        state.hostKey = host.hostKey();
        state.hostId = fingerprint(host.hostKey());
        state.host = "127.0.0.1";
        state.port = host.port();
        test::savePhoneState(folder / "phone.json", state);
    }
    ~ForwardEndToEnd() override
    {
        if (m_phone > 0) {
            nettest::stopProgram(m_phone);
        }
    }

    // Starts `lw-phone forward` to the port; the local port it listens on.
    std::uint16_t forwardTo(std::uint16_t port)
    {
        m_phone = nettest::startProgram({LW_PHONE_PATH, "forward", "--state", (folder / "phone.json").string(),
                                         "--port", std::to_string(port), "--port-file", (folder / "port").string()},
                                        {}, folder / "phone.log");
        std::uint16_t local = 0;
        EXPECT_TRUE(nettest::waitUntil(
            [&] {
                std::ifstream file(folder / "port");
                return static_cast<bool>(file >> local);
            },
            20s))
            << nettest::readText(folder / "phone.log");
        return local;
    }

    nettest::ScratchDir folder{std::string("lwk-forward")};

private:
    pid_t m_phone = 0;
};

TEST_F(ForwardEndToEnd, TenMegabytesGoBothWaysThroughAnEchoServer)
{
    nettest::LoopbackServer echo;
    std::thread server([&] {
        auto connection = echo.accept(30s);
        ASSERT_TRUE(connection);
        std::vector<std::uint8_t> buffer(65536);
        ssize_t count = 0;
        while ((count = ::recv(connection->fd(), buffer.data(), buffer.size(), 0)) > 0) {
            connection->write(std::span(buffer.data(), static_cast<std::size_t>(count)));
        }
    });
    const auto local = forwardTo(echo.port());
    auto client = nettest::connectLoopback(local);
    ASSERT_TRUE(client);
    std::string sent;
    for (int i = 0; sent.size() < 10'000'000; ++i) {
        sent += std::to_string(i) + ",";
    }
    std::thread writer([&] {
        client->write(std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()));
    });
    const auto back = client->read(sent.size(), 120s);
    writer.join();
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), sent.begin()));
    client->shutdownWrite();
    server.join();
}

TEST_F(ForwardEndToEnd, TheEndOfSendingReachesTheServerWhichCanStillAnswer)
{
    nettest::LoopbackServer server;
    std::string seen;
    std::thread serve([&] {
        auto connection = server.accept(30s);
        ASSERT_TRUE(connection);
        char buffer[4096];
        ssize_t count = 0;
        while ((count = ::recv(connection->fd(), buffer, sizeof buffer, 0)) > 0) {
            seen.append(buffer, static_cast<std::size_t>(count));
        }
        // The phone's end of sending arrived as an end of stream: answer, then end.
        const std::string answer = "got " + std::to_string(seen.size());
        connection->write(std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
    });
    auto client = nettest::connectLoopback(forwardTo(server.port()));
    ASSERT_TRUE(client);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    client->write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
    client->shutdownWrite();
    const auto answer = client->read(6, 30s);
    serve.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "got 18");
    EXPECT_EQ(seen, request);
    // The server's end closes the forward, and the phone ends the local connection.
    EXPECT_FALSE(client->read(1, 10s));
}

} // namespace
} // namespace lw
