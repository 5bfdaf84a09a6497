#include "host/server/relay_transport.h"
#include "host/server/relay_transport_steps.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace lw {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Nobody reads a push response; it is read only to end the exchange cleanly, and capped
// so a broken server cannot make us buffer without end.
constexpr std::size_t maxResponseBody = 64 * 1024;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

namespace relaysteps {

std::shared_ptr<ssl::context> makeClientContext(const std::string& extraCaFile, boost::system::error_code& ec)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths(ec);
    if (!ec && !extraCaFile.empty()) {
        context->load_verify_file(extraCaFile, ec);
    }
    if (ec) {
        return nullptr;
    }
    context->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    return context;
}

// The certificate must name the host we asked for (or the address); SNI for names only,
// since SNI does not allow address literals.
boost::system::error_code prepareTls(SSL* tls, const std::string& host)
{
    boost::system::error_code notAddress;
    asio::ip::make_address(host, notAddress);
    X509_VERIFY_PARAM* param = SSL_get0_param(tls);
    int ok = 1;
    if (!notAddress) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        if (ok == 1) {
            ok = SSL_ctrl(tls, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(host.c_str())) == 1
                     ? 1
                     : 0;
        }
    }
    SSL_set_verify(tls, SSL_VERIFY_PEER, nullptr);
    if (ok != 1) {
        return {static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()};
    }
    return {};
}

void applyKeepAlive(tcp::socket& socket)
{
    // Failures only cost the early notice of a dead connection; the socket still works.
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = static_cast<int>(RelaySocket::keepAliveIdle.count());
    const int interval = static_cast<int>(RelaySocket::keepAliveInterval.count());
    const int probes = RelaySocket::keepAliveProbes;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// Name resolution has no deadline of its own; a timer cancels it.
asio::awaitable<std::tuple<boost::system::error_code, tcp::resolver::results_type>>
resolve(const WebUrl& url, std::chrono::steady_clock::time_point deadline)
{
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<tcp::resolver>(executor);
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([resolver](boost::system::error_code ec) {
        if (!ec) {
            resolver->cancel();
        }
    });
    auto [ec, results] = co_await resolver->async_resolve(url.host, std::to_string(url.port), useTuple);
    const bool timedOut = std::chrono::steady_clock::now() >= deadline;
    timer.cancel();
    if (ec && timedOut) {
        ec = beast::error::timeout;
    }
    co_return std::tuple{ec, std::move(results)};
}
} // namespace relaysteps

namespace {

using namespace relaysteps;

// --- POST

struct PostJob
{
    WebUrl url;
    std::string body;
    HttpsPoster::Done done;
    std::shared_ptr<ssl::context> tls;
    std::chrono::milliseconds timeout;
};

template <class Stream>
asio::awaitable<std::tuple<boost::system::error_code, unsigned>> exchange(Stream& stream, PostJob& job)
{
    http::request<http::string_body> request{http::verb::post, job.url.target, 11};
    request.set(http::field::host, job.url.hostHeader);
    request.set(http::field::user_agent, "Lanternwick/" LW_VERSION);
    request.set(http::field::content_type, "application/json");
    request.keep_alive(false);
    request.body() = std::move(job.body);
    request.prepare_payload();
    auto [writeError, written] = co_await http::async_write(stream, request, useTuple);
    (void)written;
    if (writeError) {
        co_return std::tuple{writeError, 0u};
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxResponseBody);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, useTuple);
    (void)read;
    if (readError) {
        co_return std::tuple{readError, 0u};
    }
    co_return std::tuple{boost::system::error_code{}, parser.get().result_int()};
}

asio::awaitable<void> runPost(PostJob job)
{
    auto executor = co_await asio::this_coro::executor;
    const auto deadline = std::chrono::steady_clock::now() + job.timeout;
    boost::system::error_code error;
    unsigned status = 0;
    auto [resolveError, endpoints] = co_await resolve(job.url, deadline);
    if (resolveError) {
        error = resolveError;
    } else {
        beast::tcp_stream tcpStream(executor);
        tcpStream.expires_at(deadline);
        auto [connectError, endpoint] = co_await tcpStream.async_connect(endpoints, useTuple);
        (void)endpoint;
        if (connectError) {
            error = connectError;
        } else if (!job.url.secure) {
            std::tie(error, status) = co_await exchange(tcpStream, job);
            boost::system::error_code ignored;
            tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        } else {
            beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), *job.tls);
            error = prepareTls(stream.native_handle(), job.url.host);
            if (!error) {
                auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, useTuple);
                error = handshakeError;
            }
            if (!error) {
                std::tie(error, status) = co_await exchange(stream, job);
            }
        }
    }
    if (job.done) {
        job.done(error, error ? 0 : status);
    }
}

// --- GET

struct FetchJob
{
    std::string url;
    HttpsFetcher::Limits limits;
    HttpsFetcher::Sink sink;
    HttpsFetcher::Done done;
    std::shared_ptr<ssl::context> tls;
    std::error_code tlsError;
};

// What one request of a fetch ended with: an error, a redirect to follow, or the final status.
struct Hop
{
    std::error_code error;
    unsigned status = 0;
    std::optional<std::string> location;
};

Hop failed(std::error_code error)
{
    Hop hop;
    hop.error = error;
    return hop;
}

bool isRedirect(unsigned status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A Location header against the URL that gave it: absolute, scheme-relative, absolute
// path, or a path relative to the request's folder.
std::string resolveLocation(const WebUrl& base, std::string_view location)
{
    const auto schemeEnd = location.find("://");
    if (schemeEnd != std::string_view::npos && location.find('/') > schemeEnd) {
        return std::string(location);
    }
    const std::string scheme = base.secure ? "https" : "http";
    if (location.starts_with("//")) {
        return scheme + ":" + std::string(location);
    }
    const std::string origin = scheme + "://" + base.hostHeader;
    if (location.starts_with("/")) {
        return origin + std::string(location);
    }
    const std::string path = base.target.substr(0, base.target.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + std::string(location);
}

// The next deadline of a fetch: the idle limit from now, never past the whole request's.
std::chrono::steady_clock::time_point stepDeadline(const HttpsFetcher::Limits& limits,
                                                   std::chrono::steady_clock::time_point total)
{
    if (limits.idle.count() <= 0) {
        return total;
    }
    return std::min(total, std::chrono::steady_clock::now() + limits.idle);
}

template <class Stream>
asio::awaitable<Hop> getOnce(Stream& stream, const WebUrl& url, FetchJob& job,
                             std::chrono::steady_clock::time_point total)
{
    auto& lowest = beast::get_lowest_layer(stream);
    http::request<http::empty_body> request{http::verb::get, url.target, 11};
    request.set(http::field::host, url.hostHeader);
    request.set(http::field::user_agent, "Lanternwick/" LW_VERSION);
    request.set(http::field::cache_control, "no-cache");
    request.keep_alive(false);
    lowest.expires_at(stepDeadline(job.limits, total));
    auto [writeError, written] = co_await http::async_write(stream, request, useTuple);
    (void)written;
    if (writeError) {
        co_return failed(writeError);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none); // counted below, against the caller's limit
    lowest.expires_at(stepDeadline(job.limits, total));
    auto [headerError, headerSize] = co_await http::async_read_header(stream, buffer, parser, useTuple);
    (void)headerSize;
    if (headerError) {
        co_return failed(headerError);
    }
    Hop hop;
    hop.status = parser.get().result_int();
    if (isRedirect(hop.status)) {
        const auto location = parser.get().find(http::field::location);
        if (location != parser.get().end()) {
            hop.location = std::string(location->value());
            co_return hop;
        }
    }
    if (const auto length = parser.content_length(); length && *length > job.limits.maxBody) {
        co_return failed(make_error_code(FetchError::tooLarge));
    }
    std::vector<char> piece(64 * 1024);
    std::size_t received = 0;
    while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        parser.get().body().more = true;
        lowest.expires_at(stepDeadline(job.limits, total));
        auto [readError, readSize] = co_await http::async_read(stream, buffer, parser, useTuple);
        (void)readSize;
        if (readError == http::error::need_buffer) {
            readError = {};
        }
        if (readError) {
            co_return failed(readError);
        }
        const std::size_t size = piece.size() - parser.get().body().size;
        received += size;
        if (received > job.limits.maxBody) {
            co_return failed(make_error_code(FetchError::tooLarge));
        }
        if (size > 0 && job.sink) {
            if (auto sinkError = job.sink(std::string_view(piece.data(), size))) {
                co_return failed(sinkError);
            }
        }
    }
    co_return hop;
}

asio::awaitable<Hop> fetchHop(const WebUrl& url, FetchJob& job, std::chrono::steady_clock::time_point total)
{
    auto executor = co_await asio::this_coro::executor;
    auto [resolveError, endpoints] = co_await resolve(url, stepDeadline(job.limits, total));
    if (resolveError) {
        co_return failed(resolveError);
    }
    beast::tcp_stream tcpStream(executor);
    tcpStream.expires_at(stepDeadline(job.limits, total));
    auto [connectError, endpoint] = co_await tcpStream.async_connect(endpoints, useTuple);
    (void)endpoint;
    if (connectError) {
        co_return failed(connectError);
    }
    if (!url.secure) {
        Hop hop = co_await getOnce(tcpStream, url, job, total);
        boost::system::error_code ignored;
        tcpStream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return hop;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), *job.tls);
    if (auto error = prepareTls(stream.native_handle(), url.host)) {
        co_return failed(error);
    }
    beast::get_lowest_layer(stream).expires_at(stepDeadline(job.limits, total));
    auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::client, useTuple);
    if (handshakeError) {
        co_return failed(handshakeError);
    }
    co_return co_await getOnce(stream, url, job, total);
}

asio::awaitable<void> runFetch(FetchJob job)
{
    const auto total = job.limits.total.count() > 0 ? std::chrono::steady_clock::now() + job.limits.total
                                                    : std::chrono::steady_clock::time_point::max();
    std::string current = job.url;
    Hop result;
    bool secure = false;
    for (int redirects = 0;; ++redirects) {
        const auto url = parseWebUrl(current, UrlScheme::web);
        if (!url) {
            result = failed(make_error_code(FetchError::badRedirect));
            break;
        }
        if (url->secure && !job.tls) {
            result = failed(job.tlsError);
            break;
        }
        if (redirects > 0 && secure && !url->secure) {
            result = failed(make_error_code(FetchError::insecureRedirect));
            break;
        }
        secure = url->secure;
        result = co_await fetchHop(*url, job, total);
        if (result.error == std::error_code(boost::system::error_code(beast::error::timeout))) {
            result = failed(make_error_code(FetchError::tooSlow));
        }
        if (result.error || !result.location) {
            break;
        }
        if (redirects == HttpsFetcher::maxRedirects) {
            result = failed(make_error_code(FetchError::tooManyRedirects));
            break;
        }
        current = resolveLocation(*url, *result.location);
    }
    if (job.done) {
        job.done(result.error, result.error ? 0 : result.status);
    }
}
} // namespace

std::optional<WebUrl> parseWebUrl(std::string_view url, UrlScheme scheme)
{
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            return std::nullopt;
        }
    }
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view name = url.substr(0, colon);
    WebUrl parsed;
    std::uint16_t defaultPort = 0;
    const std::string_view plain = scheme == UrlScheme::web ? "http" : "ws";
    const std::string_view secured = scheme == UrlScheme::web ? "https" : "wss";
    if (equalsIgnoringCase(name, plain)) {
        defaultPort = 80;
    } else if (equalsIgnoringCase(name, secured)) {
        parsed.secure = true;
        defaultPort = 443;
    } else {
        return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view target =
        authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    target = target.substr(0, target.find('#'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view host;
    std::string_view port;
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || close == 1) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            port = after.substr(1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
        boost::system::error_code notV6;
        asio::ip::make_address_v6(std::string(host), notV6);
        if (notV6) {
            return std::nullopt;
        }
    } else {
        const auto portColon = authority.find(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            port = authority.substr(portColon + 1);
            if (port.empty()) {
                return std::nullopt;
            }
        }
        if (host.empty() || host.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    parsed.port = defaultPort;
    if (!port.empty()) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        parsed.port = static_cast<std::uint16_t>(value);
    }
    parsed.host = std::string(host);
    parsed.target = target.empty() ? "/" : std::string(target);
    if (parsed.target.front() == '?') {
        parsed.target.insert(0, "/");
    }
    const std::string hostText = authority.front() == '[' ? "[" + parsed.host + "]" : parsed.host;
    parsed.hostHeader = parsed.port == defaultPort ? hostText : hostText + ":" + std::to_string(parsed.port);
    return parsed;
}

HttpsPoster::HttpsPoster(asio::any_io_executor executor, std::string extraTrustedCaFile,
                         std::chrono::milliseconds timeout)
    : m_executor(std::move(executor)), m_timeout(timeout)
{
    boost::system::error_code ec;
    m_tls = makeClientContext(extraTrustedCaFile, ec);
    m_tlsError = ec;
}

HttpsPoster::~HttpsPoster() = default;

bool HttpsPoster::post(std::string_view url, std::string body, Done done) const
{
    auto parsed = parseWebUrl(url, UrlScheme::web);
    if (!parsed) {
        return false;
    }
    auto strand = asio::make_strand(m_executor);
    if (parsed->secure && !m_tls) {
        asio::post(strand, [done = std::move(done), error = m_tlsError] {
            if (done) {
                done(error, 0);
            }
        });
        return true;
    }
    asio::co_spawn(strand,
                   runPost(PostJob{std::move(*parsed), std::move(body), std::move(done), m_tls, m_timeout}),
                   asio::detached);
    return true;
}

namespace {

class FetchErrorCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "lw.fetch"; }
    std::string message(int code) const override
    {
        switch (static_cast<FetchError>(code)) {
        case FetchError::tooManyRedirects:
            return "too many redirects";
        case FetchError::badRedirect:
            return "the server redirected to an address that can't be used";
        case FetchError::tooLarge:
            return "the server sent more data than expected";
        case FetchError::insecureRedirect:
            return "the server redirected from https to plain http, which isn't safe";
        case FetchError::tooSlow:
            return "the server took too long";
        }
        return "fetch error";
    }
};

} // namespace

const std::error_category& fetchErrorCategory()
{
    static const FetchErrorCategory category;
    return category;
}

std::error_code make_error_code(FetchError error)
{
    return {static_cast<int>(error), fetchErrorCategory()};
}

HttpsFetcher::HttpsFetcher(asio::any_io_executor executor, std::string extraTrustedCaFile)
    : m_executor(std::move(executor))
{
    boost::system::error_code ec;
    m_tls = makeClientContext(extraTrustedCaFile, ec);
    m_tlsError = ec;
}

HttpsFetcher::~HttpsFetcher() = default;

bool HttpsFetcher::get(std::string_view url, Limits limits, Sink sink, Done done) const
{
    if (!parseWebUrl(url, UrlScheme::web)) {
        return false;
    }
    asio::co_spawn(asio::make_strand(m_executor),
                   runFetch(FetchJob{std::string(url), limits, std::move(sink), std::move(done), m_tls, m_tlsError}),
                   asio::detached);
    return true;
}

} // namespace lw
