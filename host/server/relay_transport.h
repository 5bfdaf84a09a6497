#pragma once
// The two connections to the relay service that the host opens itself (the phone data
// sockets are Links): one-off HTTP(S) POSTs for push requests, and the control WebSocket.
// Both run on the I/O pool and verify TLS as every wss link does: the chain against the
// system trust store (plus an extra CA file, for tests), SNI for host names, and the
// certificate must name the host or address the URL gives. The relay URL carries the
// host's token, so a server that cannot prove its name never sees a request.
// (Beast lives only in relay_transport.cpp, the HTTP requests, and relay_transport_socket.cpp,
// the control socket: the only files that pay its compile cost, side by side.)

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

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

// The fetcher's own failures; the network's come as Asio's and OpenSSL's codes.
enum class FetchError
{
    tooManyRedirects = 1, // more than HttpsFetcher::maxRedirects
    badRedirect,          // a Location that is not an http or https URL
    tooLarge,             // the body is longer than the limit asked for
    insecureRedirect,     // an https request redirected to plain http
    tooSlow,              // a time limit of the request passed
};
const std::error_category& fetchErrorCategory();
std::error_code make_error_code(FetchError error);

// GET requests whose bodies the caller reads piece by piece (into memory, or into a file
// while hashing it). Redirects are followed, each over a new connection, up to
// maxRedirects, but never from https to plain http: that would let anyone on the path answer
// for the server the caller trusted. TLS is verified as for HttpsPoster. Every request asks for a fresh copy
// ("Cache-Control: no-cache").
//
// Thread-safety: immutable after construction; get() may be called from any thread at
// once. Each request runs on a strand of its own and holds what it needs, so requests
// outlive the fetcher.
class HttpsFetcher
{
public:
    static constexpr int maxRedirects = 10;

    struct Limits
    {
        // The whole request, redirects included; zero for no limit.
        std::chrono::milliseconds total{0};
        // The longest wait for any one step (connecting, a piece of the body); zero for none.
        std::chrono::milliseconds idle{0};
        // A longer body fails with FetchError::tooLarge.
        std::size_t maxBody = static_cast<std::size_t>(-1);
    };

    // Receives the final response's body, piece by piece, on an I/O thread; an error it
    // returns ends the request with that error.
    using Sink = std::function<std::error_code(std::string_view piece)>;
    // How the request ended: no error and the final response's status (any status: the
    // body of a 404 also reached the sink), or the error and status 0.
    using Done = std::function<void(std::error_code error, unsigned status)>;

    explicit HttpsFetcher(boost::asio::any_io_executor executor, std::string extraTrustedCaFile = {});
    ~HttpsFetcher();

    // Starts the request and returns at once. False, and nothing sent, when `url` is not a
    // valid http or https URL. `done` runs once, on an I/O thread, after the last piece.
    bool get(std::string_view url, Limits limits, Sink sink, Done done) const;

private:
    const boost::asio::any_io_executor m_executor;
    std::shared_ptr<boost::asio::ssl::context> m_tls; // null when the trust store failed to load
    std::error_code m_tlsError;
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

template <>
struct std::is_error_code_enum<lw::FetchError> : std::true_type
{
};
