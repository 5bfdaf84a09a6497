#include "tests/support/fake_update_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>

namespace lw::test {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
} // namespace

struct FakeUpdateServer::Impl
{
    Impl(const std::filesystem::path& certificate, const std::filesystem::path& key)
        : tls(ssl::context::tls_server), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        tls.use_certificate_chain_file(certificate.string());
        tls.use_private_key_file(key.string(), ssl::context::pem);
        asio::co_spawn(io, acceptLoop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl()
    {
        io.stop();
        thread.join();
    }

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(useTuple);
            if (ec) {
                co_return;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds{30});
        auto [handshakeError] = co_await stream.async_handshake(ssl::stream_base::server, useTuple);
        if (handshakeError) {
            co_return;
        }
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [readError, size] = co_await http::async_read(stream, buffer, request, useTuple);
        (void)size;
        if (readError) {
            co_return;
        }
        const std::string target(request.target());
        std::optional<Route> route;
        {
            std::lock_guard lock(mutex);
            seen.push_back(Request{target, std::string(request[http::field::cache_control])});
            if (auto found = routes.find(target); found != routes.end()) {
                route = found->second;
            }
        }
        if (!route) {
            route = Route{404, "not here", std::nullopt, {}};
        }
        if (route->delay.count() > 0) {
            asio::steady_timer wait(io, route->delay);
            co_await wait.async_wait(useTuple);
        }
        if (route->endless || route->trickle.count() > 0) {
            co_await sendWithoutEnd(stream, *route);
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(route->status), request.version()};
        if (route->location) {
            response.set(http::field::location, *route->location);
        }
        response.keep_alive(false);
        response.body() = route->body;
        response.prepare_payload();
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds{30});
        auto [writeError, written] = co_await http::async_write(stream, response, useTuple);
        (void)writeError;
        (void)written;
        auto [shutdownError] = co_await stream.async_shutdown(useTuple);
        (void)shutdownError;
    }

    // A body without a length, ended only by the connection: zeros as fast as they are taken,
    // or one byte at a time with a pause between.
    template <class Stream>
    asio::awaitable<void> sendWithoutEnd(Stream& stream, const Route& route)
    {
        const std::string header =
            "HTTP/1.1 " + std::to_string(route.status) + " OK\r\nConnection: close\r\n\r\n";
        auto& lowest = beast::get_lowest_layer(stream);
        lowest.expires_after(std::chrono::seconds{30});
        auto [headerError, headerSize] = co_await asio::async_write(stream, asio::buffer(header), useTuple);
        (void)headerSize;
        const std::string zeros(64 * 1024, '\0');
        for (bool failed = static_cast<bool>(headerError); !failed;) {
            lowest.expires_after(std::chrono::seconds{30});
            if (route.endless) {
                auto [error, size] = co_await asio::async_write(stream, asio::buffer(zeros), useTuple);
                (void)size;
                failed = static_cast<bool>(error);
                continue;
            }
            asio::steady_timer wait(io, route.trickle);
            co_await wait.async_wait(useTuple);
            auto [error, size] = co_await asio::async_write(stream, asio::buffer("0", 1), useTuple);
            (void)size;
            failed = static_cast<bool>(error);
        }
    }

    asio::io_context io;
    ssl::context tls;
    tcp::acceptor acceptor;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::string, Route> routes;
    std::vector<Request> seen;
};

FakeUpdateServer::FakeUpdateServer(const std::filesystem::path& certificate, const std::filesystem::path& key)
    : m_impl(std::make_unique<Impl>(certificate, key))
{
}

FakeUpdateServer::~FakeUpdateServer() = default;

std::uint16_t FakeUpdateServer::port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::string FakeUpdateServer::base() const
{
    return "https://127.0.0.1:" + std::to_string(port());
}

void FakeUpdateServer::setRoute(const std::string& path, Route route)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes[path] = std::move(route);
}

void FakeUpdateServer::removeRoute(const std::string& path)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->routes.erase(path);
}

std::vector<FakeUpdateServer::Request> FakeUpdateServer::requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

int FakeUpdateServer::count(const std::string& path) const
{
    std::lock_guard lock(m_impl->mutex);
    int n = 0;
    for (const auto& request : m_impl->seen) {
        n += request.target == path ? 1 : 0;
    }
    return n;
}

} // namespace lw::test
