#include "tests/support/loopback.h"

#include "tests/support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace lw::nettest {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::system_category(), what);
}

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
    }
}

} // namespace

Bytes bytesOf(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes header(std::uint32_t length)
{
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes lengthPrefixed(std::span<const std::uint8_t> body)
{
    Bytes out = header(static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Connection& Connection::operator=(Connection&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

Connection::~Connection()
{
    close();
}

void Connection::noDelay()
{
    const int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void Connection::write(std::span<const std::uint8_t> bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void Connection::writeEachByte(std::span<const std::uint8_t> bytes)
{
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        write(bytes.subspan(i, 1));
    }
}

std::optional<Bytes> Connection::read(std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Bytes out(count);
    std::size_t have = 0;
    while (have < count) {
        if (!waitReadable(m_fd, deadline)) {
            return std::nullopt;
        }
        const auto n = ::recv(m_fd, out.data() + have, count - have, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        have += static_cast<std::size_t>(n);
    }
    return out;
}

std::optional<Bytes> Connection::readFrame(std::chrono::milliseconds timeout)
{
    const auto head = read(4, timeout);
    if (!head) {
        return std::nullopt;
    }
    const std::uint32_t length = (std::uint32_t{(*head)[0]} << 24) | (std::uint32_t{(*head)[1]} << 16) |
                                 (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
    if (length == 0) {
        return Bytes{};
    }
    return read(length, timeout);
}

bool Connection::waitForEnd(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t sink[65536];
    for (;;) {
        if (!waitReadable(m_fd, deadline)) {
            return false;
        }
        const auto n = ::recv(m_fd, sink, sizeof sink, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return true;
        }
    }
}

void Connection::shutdownWrite()
{
    ::shutdown(m_fd, SHUT_WR);
}

void Connection::reset()
{
    const linger abortive{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close();
}

void Connection::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

LoopbackServer::LoopbackServer(int backlog)
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        fail("socket");
    }
    auto address = loopback(0);
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(m_fd, backlog) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

LoopbackServer::~LoopbackServer()
{
    ::close(m_fd);
}

std::optional<Connection> LoopbackServer::accept(std::chrono::milliseconds timeout)
{
    if (!waitReadable(m_fd, std::chrono::steady_clock::now() + timeout)) {
        return std::nullopt;
    }
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        fail("accept");
    }
    return Connection(fd);
}

std::vector<EndSeen> waitForEnds(std::span<Connection> connections, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<EndSeen> seen(connections.size());
    std::vector<pollfd> entries;
    std::vector<std::size_t> owners;
    std::uint8_t sink[4096];
    for (;;) {
        entries.clear();
        owners.clear();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            if (!seen[i].endedAt) {
                entries.push_back({connections[i].fd(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (entries.empty() || left.count() <= 0) {
            return seen;
        }
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < entries.size() && ready > 0; ++k) {
            if (entries[k].revents == 0) {
                continue;
            }
            const auto n = ::recv(entries[k].fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n > 0) {
                seen[owners[k]].bytes += static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                seen[owners[k]].endedAt = now;
            }
        }
    }
}

std::optional<Connection> connectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    Connection connection(fd);
    const auto address = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::nullopt;
    }
    return connection;
}

Connection startConnectLoopback(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail("socket");
    }
    const auto address = loopback(port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return Connection(fd);
}

std::optional<int> keepAliveSeconds(std::uint16_t port, bool sourcePort)
{
    const std::string filter =
        std::string("( ") + (sourcePort ? "sport" : "dport") + " = :" + std::to_string(port) + " )";
    const auto result = runProgram({"ss", "-tnoH", "state", "established", filter});
    const std::string marker = "timer:(keepalive,";
    const auto at = result.output.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // ss writes "14sec", "1min39sec", "119min" and the like.
    const std::string value = result.output.substr(
        at + marker.size(), result.output.find(',', at + marker.size()) - at - marker.size());
    int seconds = 0;
    std::size_t position = 0;
    while (position < value.size()) {
        std::size_t digits = 0;
        const int number = std::stoi(value.substr(position), &digits);
        position += digits;
        if (value.compare(position, 3, "min") == 0) {
            seconds += number * 60;
        } else if (value.compare(position, 3, "sec") == 0) {
            seconds += number;
        } else if (value.compare(position, 2, "ms") == 0) {
            position += 2;
            continue;
        } else {
            return std::nullopt;
        }
        position += 3;
    }
    return seconds;
}

std::uint16_t unusedLoopbackPort()
{
    LoopbackServer server(1);
    return server.port();
}

} // namespace lw::nettest
