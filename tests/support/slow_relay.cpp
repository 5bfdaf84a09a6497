#include "tests/support/slow_relay.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int towardsHostBuffer = 64 * 1024;
constexpr std::size_t piece = 64 * 1024;

bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::send(fd, data, size, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

} // namespace

struct SlowRelay::Impl
{
    struct Pair
    {
        int phone = -1;
        int host = -1;
        std::thread toHost;
        std::thread toPhone;
    };

    void acceptLoop()
    {
        for (;;) {
            const int phone = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (phone < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return; // shut down
            }
            const int host = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Before connecting, so the window the host may fill stays small.
            if (paced == Paced::fromTarget) {
                ::setsockopt(host, SOL_SOCKET, SO_RCVBUF, &towardsHostBuffer, sizeof towardsHostBuffer);
            }
            const auto address = loopback(hostPort);
            if (::connect(host, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(host);
                ::close(phone);
                continue;
            }
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(host);
                ::close(phone);
                return;
            }
            auto pair = std::make_shared<Pair>();
            pair->phone = phone;
            pair->host = host;
            if (paced == Paced::fromTarget) {
                pair->toHost = std::thread([this, pair] { pumpFree(pair->phone, pair->host); });
                pair->toPhone = std::thread([this, pair] { pumpPaced(pair->host, pair->phone); });
            } else {
                pair->toHost = std::thread([this, pair] { pumpPaced(pair->phone, pair->host); });
                pair->toPhone = std::thread([this, pair] { pumpFree(pair->host, pair->phone); });
            }
            pairs.push_back(pair);
        }
    }

    void pumpFree(int from, int to)
    {
        std::vector<std::uint8_t> buffer(piece);
        for (;;) {
            const ssize_t count = ::recv(from, buffer.data(), buffer.size(), 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0 || !writeAll(to, buffer.data(), static_cast<std::size_t>(count))) {
                break;
            }
        }
        ::shutdown(to, SHUT_WR);
    }

    // How many bytes may pass now; waits while the pace is 0.
    std::size_t allowance()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stopping) {
                return 0;
            }
            if (!pace) {
                return piece;
            }
            if (*pace > 0) {
                const double seconds = std::chrono::duration<double>(Clock::now() - paceSince).count();
                const auto due = static_cast<std::size_t>(seconds * static_cast<double>(*pace));
                if (due > passedSince) {
                    return std::min(piece, due - passedSince);
                }
                changed.wait_for(lock, std::chrono::milliseconds{2});
                continue;
            }
            changed.wait(lock);
        }
    }

    void pumpPaced(int from, int to)
    {
        std::vector<std::uint8_t> buffer(piece);
        for (;;) {
            const std::size_t allowed = allowance();
            if (allowed == 0) {
                break;
            }
            const ssize_t count = ::recv(from, buffer.data(), allowed, 0);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0 || !writeAll(to, buffer.data(), static_cast<std::size_t>(count))) {
                break;
            }
            std::lock_guard lock(mutex);
            passedSince += static_cast<std::size_t>(count);
            passed += static_cast<std::size_t>(count);
        }
        ::shutdown(to, SHUT_WR);
    }

    std::uint16_t hostPort = 0;
    Paced paced = Paced::fromTarget;
    int listener = -1;
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;                              // guarded by mutex
    std::optional<std::size_t> pace;                    // guarded by mutex
    Clock::time_point paceSince = Clock::now();         // guarded by mutex
    std::size_t passedSince = 0;                        // guarded by mutex
    std::size_t passed = 0;                             // guarded by mutex
    std::vector<std::shared_ptr<Pair>> pairs;           // guarded by mutex
};

SlowRelay::SlowRelay(std::uint16_t targetPort, Paced paced) : m_impl(std::make_shared<Impl>())
{
    m_impl->hostPort = targetPort;
    m_impl->paced = paced;
    m_impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (paced == Paced::fromConnector && m_impl->listener >= 0) {
        // Before listening: accepted sockets take it, so the window the host may fill stays small.
        ::setsockopt(m_impl->listener, SOL_SOCKET, SO_RCVBUF, &towardsHostBuffer, sizeof towardsHostBuffer);
    }
    auto address = loopback(0);
    socklen_t size = sizeof address;
    if (m_impl->listener < 0 ||
        ::bind(m_impl->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_impl->listener, 8) != 0 ||
        ::getsockname(m_impl->listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error("the relay could not listen on 127.0.0.1");
    }
    m_impl->port = ntohs(address.sin_port);
    m_impl->acceptor = std::thread([impl = m_impl.get()] { impl->acceptLoop(); });
}

SlowRelay::~SlowRelay()
{
    std::vector<std::shared_ptr<Impl::Pair>> pairs;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stopping = true;
        pairs = m_impl->pairs;
    }
    m_impl->changed.notify_all();
    ::shutdown(m_impl->listener, SHUT_RDWR);
    m_impl->acceptor.join();
    {
        std::lock_guard lock(m_impl->mutex);
        pairs = m_impl->pairs;
    }
    for (const auto& pair : pairs) {
        ::shutdown(pair->phone, SHUT_RDWR);
        ::shutdown(pair->host, SHUT_RDWR);
    }
    for (const auto& pair : pairs) {
        pair->toHost.join();
        pair->toPhone.join();
        ::close(pair->phone);
        ::close(pair->host);
    }
    ::close(m_impl->listener);
}

std::uint16_t SlowRelay::port() const
{
    return m_impl->port;
}

void SlowRelay::setPace(std::optional<std::size_t> bytesPerSecond)
{
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->pace = bytesPerSecond;
        m_impl->paceSince = Clock::now();
        m_impl->passedSince = 0;
    }
    m_impl->changed.notify_all();
}

std::size_t SlowRelay::passedToPhone() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->passed;
}

} // namespace lw::test
