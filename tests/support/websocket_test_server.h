#pragma once

// A WebSocket server on 127.0.0.1 for testing the client side of Link: plain or over TLS,
// it plays a fixed script of messages to every client after the upgrade, then records what
// the client sends until the connection ends. It runs on a thread of its own.
// (Beast lives only in the .cpp: that file alone pays its compile cost.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::nettest {

class WebSocketTestServer
{
public:
    struct Outgoing
    {
        enum class Kind
        {
            binary,
            text,
            close
        };
        Kind kind = Kind::binary;
        std::string bytes;
    };

    struct Message
    {
        bool binary = true;
        std::string bytes;
        bool operator==(const Message&) const = default;
    };

    struct Tls
    {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    struct Seen
    {
        int tlsFailures = 0;                   // TLS handshakes that failed (the client refused us)
        int upgrades = 0;                      // WebSocket upgrades accepted
        std::string target;                    // request target of the last upgrade
        std::string hostHeader;                // Host header of the last upgrade
        std::optional<std::string> serverName; // SNI of the last TLS handshake, if any
        std::vector<Message> received;
        int closesFromClient = 0; // close messages the client sent
        int ended = 0;            // connections over
    };

    explicit WebSocketTestServer(std::vector<Outgoing> script, std::optional<Tls> tls = std::nullopt);
    ~WebSocketTestServer();
    WebSocketTestServer(const WebSocketTestServer&) = delete;
    WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

    std::uint16_t port() const;
    Seen seen() const;
    bool waitFor(bool (*predicate)(const Seen&),
                 std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace lw::nettest
