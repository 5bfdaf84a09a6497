// The pseudo-terminal with real forkpty and /bin/sh scripts.

#include "host/machine/pty.h"
#include "host/machine/shell.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;

// Records what a terminal delivers, in order.
struct Sink
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Data> deliveries;
    std::string text;
    bool ended = false;
    bool outputAfterEnd = false;
    std::optional<std::int32_t> exitCode;

    void attach(Pty& pty)
    {
        pty.setHandlers(
            [this](Data bytes) {
                std::lock_guard guard(lock);
                outputAfterEnd = outputAfterEnd || ended;
                text.append(bytes.begin(), bytes.end());
                deliveries.push_back(std::move(bytes));
                changed.notify_all();
            },
            [this](std::optional<std::int32_t> code) {
                std::lock_guard guard(lock);
                ended = true;
                exitCode = code;
                changed.notify_all();
            });
    }
    bool waitEnd(std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return ended; });
    }
    bool waitText(const std::string& part, std::chrono::seconds limit = 20s)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, [&] { return text.find(part) != std::string::npos; });
    }
};

std::shared_ptr<PosixPty> shell(const std::string& script, std::int64_t cols = 80, std::int64_t rows = 24)
{
    return PosixPty::start("/bin/sh", {"-c", script}, std::nullopt, Shell::environment(), cols, rows);
}

bool processGone(pid_t pid, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Pty, EndsAreReportedAfterTheLastOutputWithTheExitStatus)
{
    struct Case
    {
        std::string script;
        std::string output;
        std::optional<std::int32_t> code;
    };
    const std::vector<Case> cases = {
        {"echo one line", "one line\r\n", 0},
        {"echo gone; exit 3", "gone\r\n", 3},
        {"kill -TERM $$", "", std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.script);
        auto pty = shell(row.script);
        // The child may end before anyone reads: nothing is lost while no handler is installed.
        std::this_thread::sleep_for(100ms);
        Sink sink;
        sink.attach(*pty);
        ASSERT_TRUE(sink.waitEnd());
        std::lock_guard guard(sink.lock);
        EXPECT_EQ(sink.text, row.output);
        EXPECT_EQ(sink.exitCode, row.code);
        EXPECT_FALSE(sink.outputAfterEnd);
    }
}

TEST(Pty, AProgramThatCannotStartEndsWith127AndNoOutput)
{
    auto pty = PosixPty::start("/etc/hostname", {}, std::nullopt, Shell::environment(), 80, 24);
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitEnd());
    EXPECT_EQ(sink.exitCode, 127);
    EXPECT_EQ(sink.text, "");
}

TEST(Pty, LargeOutputArrivesWholeInBoundedDeliveries)
{
    auto pty = shell("head -c 1000000 /dev/zero");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitEnd());
    std::lock_guard guard(sink.lock);
    EXPECT_EQ(sink.text.size(), 1000000u);
    EXPECT_EQ(sink.text.find_first_not_of('\0'), std::string::npos);
    for (const auto& delivery : sink.deliveries) {
        EXPECT_LE(delivery.size(), ptyReadPiece + ptyDeliveryLimit);
    }
}

TEST(Pty, APastedBlockLargerThanTheTerminalBufferComesBackWhole)
{
    auto pty = shell("stty raw -echo; echo ready; head -c 100000; echo; echo done");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitText("ready"));
    std::string pasted;
    for (int i = 0; pasted.size() < 100000; ++i) {
        pasted += std::to_string(i) + ",";
    }
    pasted.resize(100000);
    pty->write(Data(pasted.begin(), pasted.end()));
    ASSERT_TRUE(sink.waitEnd());
    std::lock_guard guard(sink.lock);
    EXPECT_NE(sink.text.find(pasted), std::string::npos);
    EXPECT_EQ(sink.exitCode, 0);
}

// Typed one byte per write, the same block comes back whole and in order: the bytes join the
// terminal's last waiting buffer instead of queuing a buffer each. (10,000 packets stay within
// the input bound even before any of them reaches the terminal.)
TEST(Pty, OneByteWritesComeBackWholeAndInOrder)
{
    auto pty = shell("stty raw -echo; echo ready; head -c 10000; echo; echo done");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitText("ready"));
    std::string typed;
    for (int i = 0; typed.size() < 10000; ++i) {
        typed += std::to_string(i) + ";";
    }
    typed.resize(10000);
    for (const char c : typed) {
        pty->write(Data{static_cast<std::uint8_t>(c)});
    }
    ASSERT_TRUE(sink.waitEnd());
    std::lock_guard guard(sink.lock);
    EXPECT_NE(sink.text.find(typed), std::string::npos);
}

// The input bound counts what a waiting packet costs, not only its bytes: one-byte packets are
// refused after a few thousand, while whole chunks fill the bound with bytes.
TEST(InputBacklog, CountsEachPacketsCostUntilItArrives)
{
    InputBacklog tiny;
    std::size_t admitted = 0;
    while (tiny.admit(1)) {
        ++admitted;
    }
    EXPECT_EQ(admitted, streamChannelBound / (1 + InputBacklog::packetCost));
    EXPECT_FALSE(tiny.admit(1)) << "refused for good";

    InputBacklog chunks;
    const std::size_t chunk = 64 * 1024;
    ASSERT_TRUE(chunks.admit(chunk));
    chunks.arrived();
    EXPECT_EQ(chunks.waiting(), chunk) << "arrived: only its bytes wait";
    chunks.taken(chunk);
    EXPECT_EQ(chunks.waiting(), 0u);
    std::size_t bytes = 0;
    while (chunks.admit(chunk)) {
        bytes += chunk;
    }
    EXPECT_GT(bytes, streamChannelBound - 2 * chunk);
}

TEST(Pty, ResizeReachesTheProgramAndValuesOutOfRangeAreHeld)
{
    auto pty = shell("echo ready; read line; stty size; read line; stty size", 10, 2);
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitText("ready"));
    pty->resize(132, 43);
    pty->write(Data{'\n'});
    ASSERT_TRUE(sink.waitText("43 132"));
    pty->resize(-4, 70000);
    pty->write(Data{'\n'});
    ASSERT_TRUE(sink.waitText("65535 0"));
    ASSERT_TRUE(sink.waitEnd());
}

TEST(Pty, CloseEndsAProgramThatIgnoresHangUpAndDeliversNothing)
{
    auto pty = shell("trap '' HUP; echo ready; while :; do sleep 1; echo tick; done");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitText("ready"));
    const pid_t pid = pty->pid();
    {
        std::lock_guard guard(sink.lock);
        sink.text.clear();
    }
    pty->close();
    pty->close(); // a second close repeats the hang-up only
    pty.reset();
    EXPECT_TRUE(processGone(pid, 15s));
    std::this_thread::sleep_for(200ms);
    std::lock_guard guard(sink.lock);
    EXPECT_FALSE(sink.ended);
    EXPECT_EQ(sink.text.find("tick"), std::string::npos);
}

TEST(Pty, CloseOfAShellThatDiesOfHangUpEndsItAtOnce)
{
    auto pty = shell("echo ready; sleep 60");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitText("ready"));
    const pid_t pid = pty->pid();
    pty->close();
    EXPECT_TRUE(processGone(pid, 15s));
    std::lock_guard guard(sink.lock);
    EXPECT_FALSE(sink.ended);
}

TEST(Pty, WriteResizeAndCloseAfterTheEndDoNothing)
{
    auto pty = shell("exit 0");
    Sink sink;
    sink.attach(*pty);
    ASSERT_TRUE(sink.waitEnd());
    pty->write(Data{'x', '\n'});
    pty->resize(100, 40);
    pty->close();
    std::this_thread::sleep_for(100ms);
    std::lock_guard guard(sink.lock);
    EXPECT_EQ(sink.text, "");
    EXPECT_EQ(sink.deliveries.size(), 0u);
}

} // namespace
} // namespace lw
