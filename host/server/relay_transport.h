#pragma once
// The two connections to the relay service that the host opens itself (the phone data
// sockets are Links): one-off HTTP(S) POSTs for push requests, and the control WebSocket.
// Both run on the I/O pool and verify TLS as every wss link does: the chain against the
// system trust store (plus an extra CA file, for tests), SNI for host names, and the
// certificate must name the host or address the URL gives. The relay URL carries the
// host's token, so a server that cannot prove its name never sees a request.
// (Beast lives only in relay_transport.cpp, the one file that pays its compile cost.)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace boost::asio::ssl {
class context;
}

namespace lw {

// An http, https, ws or wss URL split into what a request needs.
struct WebUrl
{
    bool secure = false;    // https or wss
    std::string host;       // without the brackets of an IPv6 literal
    std::uint16_t port = 0; // the scheme's default when the URL gives none
    std::string target;     // path and query, "/" at least; the fragment is dropped
    std::string hostHeader; // host, with ":port" when not the default
};

enum class UrlScheme
{
    web,      // http and https
    webSocket // ws and wss
};

// Strict on purpose: only the two schemes of the kind asked for (in any letter case), a
// host is required, no user information, a port from 1 to 65535, and no control
// character, space or non-ASCII byte anywhere, since the host and target go into the
// request head and a stray line break would let a URL add headers.
std::optional<WebUrl> parseWebUrl(std::string_view url, UrlScheme scheme);

// Posts JSON bodies and forgets them: nothing is retried.
//
// Thread-safety: immutable after construction; post() may be called from any thread at
// once. Each request runs on a strand of its own and holds what it needs, so requests
// outlive the poster.
class HttpsPoster
{
public:
    // A push that has not got through in this time is given up.
    static constexpr std::chrono::milliseconds defaultTimeout{std::chrono::seconds{15}};

    // How a request ended: no error and the response's status, or the error.
    using Done = std::function<void(std::error_code error, unsigned status)>;

    // `extraTrustedCaFile`: a PEM file of certificate authorities trusted on top of the
    // system's (tests make their own); empty for none.
    explicit HttpsPoster(boost::asio::any_io_executor executor, std::string extraTrustedCaFile = {},
                         std::chrono::milliseconds timeout = defaultTimeout);
    ~HttpsPoster();

    // Starts a POST of `body` with Content-Type "application/json" and returns at once,
    // whatever the network does. False, and nothing sent, when `url` is not a valid http
    // or https URL. `done` runs once, on an I/O thread, when the request is over.
    bool post(std::string_view url, std::string body, Done done = {}) const;

private:
    const boost::asio::any_io_executor m_executor;
    std::shared_ptr<boost::asio::ssl::context> m_tls; // null when the trust store failed to load
    std::error_code m_tlsError;
    const std::chrono::milliseconds m_timeout;
};

// The relay control WebSocket, client side.
//
// Thread-safety: a socket lives on the strand given to make(); open(), close() and every
// event run there. After close(), or once `lost` has run, no event follows.
class RelaySocket
{
public:
    struct Events
    {
        std::function<void()> opened; // the WebSocket upgrade is done
        std::function<void(bool binary, std::string bytes)> message;
        std::function<void(std::error_code error)> lost; // failed to open, or ended
    };

    // TCP keep-alive: a connection that went half-open (a sleeping router, a dropped
    // NAT entry) would otherwise look up for hours while no phone can reach us.
    static constexpr std::chrono::seconds keepAliveIdle{15};
    static constexpr std::chrono::seconds keepAliveInterval{15};
    static constexpr int keepAliveProbes = 4;
    // Control messages are short JSON objects; a relay that sends more is broken.
    static constexpr std::size_t maxMessage = 64 * 1024;
    // Name resolution, TCP, TLS and the upgrade together.
    static constexpr std::chrono::milliseconds openTimeout{std::chrono::seconds{30}};

    virtual ~RelaySocket() = default;

    static std::shared_ptr<RelaySocket> make(boost::asio::any_io_executor strand, WebUrl url,
                                             std::string extraTrustedCaFile, Events events);

    virtual void open() = 0;
    // Says goodbye with `code` when open (the connection closes either way) and stops
    // reporting at once.
    virtual void close(std::uint16_t code) = 0;
};

} // namespace lw
