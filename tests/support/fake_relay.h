#pragma once
// A stand-in for the relay service, on 127.0.0.1 at a port of its own choosing, plain
// (ws/http) or over TLS (wss/https) with a certificate the test makes.
//
// What it serves:
//  - control sockets, WebSocket upgrades of "/h/<hostId>?t=<token>": every attempt is
//    recorded with its target and arrival time, refused ones included (setRefuseControl);
//    the test sends messages to the host on the newest open one, or drops it;
//  - data sockets, WebSocket upgrades of "/a/<hostId>/<session>?t=<token>": recorded, then
//    either joined to a waiting phone or handed to the test as a DataSocket;
//  - phone sockets, WebSocket upgrades of "/p/<hostId>/<session>": what a test phone opens.
//    The relay announces {"open":"<session>"} on that host's control socket and joins the
//    phone to the host's data socket for the session, message for message, both ways;
//  - POST "/push": the request is recorded and answered 200 (or never, see setPushHangs).
// Session ids in data-socket paths are percent-decoded before they are matched.
//
// Thread-safety: every member may be called from any thread. The relay runs on a thread
// of its own; destroying it closes every socket at once.
// (Beast lives only in fake_relay.cpp, so only that file pays its compile cost.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {

class FakeRelay
{
public:
    struct Tls
    {
        std::filesystem::path certificate; // PEM chain the relay presents
        std::filesystem::path key;         // PEM, unencrypted
    };

    struct Message
    {
        bool binary = false;
        std::string bytes;
        friend bool operator==(const Message&, const Message&) = default;
    };

    struct ControlAttempt
    {
        std::string target;                       // request target as sent: "/h/<hostId>?t=<token>"
        std::chrono::steady_clock::time_point at; // when the upgrade request arrived
        bool accepted = false;                    // false when the relay refused the upgrade
        bool open = false;                        // the upgrade is done: sendToHost and dropControl reach it
        bool ended = false;                       // the connection is over
        std::optional<int> closeCode;             // the close code the host sent, when it closed the socket
        std::vector<Message> received;            // messages the host sent on it
    };

    struct DataAttempt
    {
        std::string target;  // request target as sent
        std::string session; // percent-decoded session id
        bool ended = false;
    };

    struct PushRequest
    {
        std::string method;
        std::string target;
        std::string contentType;
        std::string body;
    };

    struct Seen
    {
        std::vector<ControlAttempt> controls;
        std::vector<DataAttempt> data;
        std::vector<PushRequest> pushes;
        int phones = 0;      // phone sockets opened
        int tlsFailures = 0; // TLS handshakes that failed (a client refused the certificate)
    };

    // The test-side end of one data socket that no phone claimed. Any thread may use it,
    // but not after the relay is gone.
    class DataSocket
    {
    public:
        virtual ~DataSocket() = default;
        virtual const std::string& target() const = 0;
        virtual void send(std::string bytes, bool binary = true) = 0;
        // The next message from the host, or nullopt when none arrives in time or the
        // socket ended.
        virtual std::optional<Message> receive(std::chrono::milliseconds timeout) = 0;
        virtual bool waitEnded(std::chrono::milliseconds timeout) = 0;
        // A clean WebSocket close.
        virtual void close() = 0;
    };

    explicit FakeRelay(std::optional<Tls> tls = std::nullopt);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const;
    // "ws://127.0.0.1:<port>", or "wss://..." with TLS: the host's relay base URL.
    std::string baseUrl() const;
    // What a test phone opens to reach `hostId` through the relay as `session`.
    std::string phoneUrl(std::string_view hostId, std::string_view session) const;

    Seen seen() const;
    // Waits until `predicate` holds for what the relay has seen; false at the deadline.
    bool waitFor(const std::function<bool(const Seen&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // Refuses control-socket upgrades with 503 while on (they are still recorded).
    void setRefuseControl(bool refuse);
    // Leaves push requests unanswered, the connection open, while on.
    void setPushHangs(bool hang);

    // Sends to the host on the newest control socket that is open; false when none is.
    bool sendToHost(Message message);
    // Closes the newest open control socket's TCP connection without a WebSocket close;
    // false when none is open.
    bool dropControl();

    // Claims the next data socket of `session` (decoded) that no phone claimed, waiting
    // for it to arrive; nullptr at the deadline.
    std::shared_ptr<DataSocket>
    waitForDataSocket(std::string_view session, std::chrono::milliseconds timeout = std::chrono::seconds{10});

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace lw::test
