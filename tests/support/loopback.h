#pragma once

// Plain blocking sockets on 127.0.0.1 for tests that must control every byte on the wire:
// a server that writes exact byte sequences, cuts a stream short or resets it, and a client
// that connects to a listener. Every wait has a deadline.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lw::nettest {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
// A frame as the length-prefixed framing writes it: 4-byte big-endian length, then the body.
Bytes lengthPrefixed(std::span<const std::uint8_t> body);
Bytes header(std::uint32_t length);

class Connection
{
public:
    explicit Connection(int fd) : m_fd(fd) {}
    Connection(Connection&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Connection& operator=(Connection&& other) noexcept;
    ~Connection();

    // Turns off Nagle's algorithm, so each write leaves as its own segment.
    void noDelay();
    void write(std::span<const std::uint8_t> bytes);
    void writeEachByte(std::span<const std::uint8_t> bytes);
    // Exactly `count` bytes, or nothing when the stream ends or the deadline passes first.
    std::optional<Bytes> read(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds{10});
    // One length-prefixed frame.
    std::optional<Bytes> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds{10});
    // Reads and drops bytes until the peer ends the stream (true) or the deadline passes.
    bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds{10});
    // Ends our sending direction (the peer reads end of stream).
    void shutdownWrite();
    // Closes with a reset instead of an orderly end.
    void reset();
    void close();

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

class LoopbackServer
{
public:
    explicit LoopbackServer(int backlog = 16);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::optional<Connection> accept(std::chrono::milliseconds timeout = std::chrono::seconds{10});

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// How each of many connections ended: when the peer ended its stream (nothing when it had not
// by the deadline), and how many bytes it sent before that.
struct EndSeen
{
    std::optional<std::chrono::steady_clock::time_point> endedAt;
    std::size_t bytes = 0;
};

// Watches all the connections at once until each has ended or the deadline passes, reading and
// counting what arrives; the end times are taken as they happen, not in turn.
std::vector<EndSeen> waitForEnds(std::span<Connection> connections, std::chrono::milliseconds timeout);

// A blocking connect to 127.0.0.1:port; nothing when refused.
std::optional<Connection> connectLoopback(std::uint16_t port);

// A connection attempt to 127.0.0.1:port that is not waited for.
Connection startConnectLoopback(std::uint16_t port);

// The keep-alive timer of the established loopback connection whose local (source) or
// remote (destination) port is `port`, as `ss` shows it: the seconds until the next probe.
// Nothing when the connection has no keep-alive timer.
std::optional<int> keepAliveSeconds(std::uint16_t port, bool sourcePort);

// A port on 127.0.0.1 that nothing listens on (bound for a moment, then released).
std::uint16_t unusedLoopbackPort();

} // namespace lw::nettest
