// Port forwarding to real servers on 127.0.0.1.

#include "tests/support/hex.h"
#include "tests/support/phone_senders.h"
#include "host/machine/port_forward.h"
#include "kit/link/peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 port 0 whose one connection is served by `serve` on a thread.
class LocalServer
{
public:
    explicit LocalServer(std::function<void(int)> serve)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this, serve = std::move(serve)] {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection >= 0) {
                serve(connection);
                ::close(connection);
            }
        });
    }
    ~LocalServer()
    {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port = 0;

private:
    int m_listener = -1;
    std::thread m_thread;
};

std::string readAll(int fd)
{
    std::string all;
    char buffer[65536];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        all.append(buffer, static_cast<std::size_t>(count));
    }
    return all;
}

void writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count <= 0) {
            return;
        }
        done += static_cast<std::size_t>(count);
    }
}

struct ForwardPhone
{
    std::mutex lock;
    std::condition_variable changed;
    std::string received;
    std::size_t largest = 0;
    bool closed = false;

    std::shared_ptr<PhoneSender> sender()
    {
        return test::packetSender([this](Packet packet) {
            std::lock_guard guard(lock);
            const auto& stream = std::get<Packet::Stream>(packet.value);
            EXPECT_EQ(stream.channel, 1000007u);
            largest = std::max(largest, stream.bytes.size());
            received.append(stream.bytes.begin(), stream.bytes.end());
            changed.notify_all();
        });
    }
    std::function<void()> onClose()
    {
        return [this] {
            std::lock_guard guard(lock);
            EXPECT_FALSE(closed);
            closed = true;
            changed.notify_all();
        };
    }
    bool waitClosed()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 30s, [&] { return closed; });
    }
};

using test::bytesOf;

TEST(PortForward, BytesBeforeReadyAndTheEndArriveInOrderAndTheServerCanStillAnswer)
{
    std::string seen;
    LocalServer server([&](int fd) {
        seen = readAll(fd);
        writeAll(fd, "answer to " + std::to_string(seen.size()));
    });
    ForwardPhone phone;
    auto forward = std::make_shared<TcpPortForward>(server.port, 1000007, phone.sender());
    // Sent before the connection is ready, the end among them: the bytes still go first.
    forward->send(bytesOf("first "));
    forward->send(Data{});
    forward->send(bytesOf("second"));
    forward->start(phone.onClose());
    ASSERT_TRUE(phone.waitClosed());
    EXPECT_EQ(seen, "first second");
    std::lock_guard guard(phone.lock);
    EXPECT_EQ(phone.received, "answer to 12");
}

TEST(PortForward, NothingListeningEndsTheForward)
{
    std::uint16_t port = 0;
    {
        LocalServer unused([](int) {});
        port = unused.port;
        const int poke = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ::connect(poke, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(poke);
    }
    ForwardPhone phone;
    auto forward = std::make_shared<TcpPortForward>(port, 1000007, phone.sender());
    forward->start(phone.onClose());
    EXPECT_TRUE(phone.waitClosed());
}

TEST(PortForward, TenMegabytesGoBothWaysThroughAnEchoServerInBoundedPieces)
{
    LocalServer server([](int fd) {
        char buffer[65536];
        ssize_t count = 0;
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            writeAll(fd, std::string(buffer, static_cast<std::size_t>(count)));
        }
    });
    ForwardPhone phone;
    auto forward = std::make_shared<TcpPortForward>(server.port, 1000007, phone.sender());
    forward->start(phone.onClose());
    std::string sent;
    for (int i = 0; sent.size() < 10'000'000; ++i) {
        sent += std::to_string(i) + ";";
    }
    // In rounds of 2 MB, each sent once the echo of the one before is back: a phone that sends
    // far past what the server has taken loses the forward (InputBacklog).
    for (std::size_t at = 0; at < sent.size(); at += 100000) {
        if (at % 2'000'000 == 0 && at > 0) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                {
                    std::lock_guard guard(phone.lock);
                    if (phone.received.size() >= at) {
                        break;
                    }
                }
                std::this_thread::yield();
            }
        }
        forward->send(bytesOf(sent.substr(at, 100000)));
    }
    forward->send(Data{});
    ASSERT_TRUE(phone.waitClosed());
    std::lock_guard guard(phone.lock);
    EXPECT_TRUE(phone.received == sent);
    EXPECT_LE(phone.largest, forwardReadPiece);
}

TEST(PortForward, ClosingEndsTheForwardOnce)
{
    LocalServer server([](int fd) { readAll(fd); });
    ForwardPhone phone;
    auto forward = std::make_shared<TcpPortForward>(server.port, 1000007, phone.sender());
    forward->start(phone.onClose());
    forward->close();
    forward->cancel();
    EXPECT_TRUE(phone.waitClosed());
}

// A server that sends far more than the bound to a phone that takes nothing: the forward stops
// reading before another read could take the channel past its budget, the rest waits on the
// server's side, and once the phone catches up every byte arrives and the end follows.
TEST(PortForward, ReadingStopsWhileThePhoneIsBehindAndNothingIsLost)
{
    // Far more than the kernel buffers of both sockets can hold.
    constexpr std::size_t total = 24 * streamChannelBound;
    std::atomic<bool> serverDone = false;
    LocalServer server([&](int fd) {
        const std::string piece(65536, 'x');
        for (std::size_t sent = 0; sent < total; sent += piece.size()) {
            writeAll(fd, piece);
        }
        serverDone = true;
    });
    auto phone = std::make_shared<test::StalledPhone>();
    ForwardPhone ends;
    auto forward = std::make_shared<TcpPortForward>(server.port, 1000007, phone);
    forward->start(ends.onClose());

    const auto until = std::chrono::steady_clock::now() + 30s;
    while (phone->waitingCallbacks() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(phone->waitingCallbacks(), 0u) << "never paused";
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(phone->received(1000007), streamFrameBudget);
    EXPECT_LE(phone->mostWaiting(1000007), streamFrameBudget);
    EXPECT_GT(phone->mostWaiting(1000007), streamFrameBudget - forwardReadPiece - Peer::streamFrameRoom)
        << "paused early";
    EXPECT_FALSE(serverDone.load()) << "the server's bytes should wait on its side";

    phone->drain(1000007);
    ASSERT_TRUE(ends.waitClosed());
    EXPECT_EQ(phone->received(1000007), total);
    EXPECT_TRUE(serverDone.load());
}

} // namespace
} // namespace lw
