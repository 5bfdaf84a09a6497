#include "tests/support/websocket_test_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lw::nettest {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
}

struct WebSocketTestServer::Impl
{
    Impl(std::vector<Outgoing> outgoing, std::optional<Tls> tlsFiles)
        : script(std::move(outgoing)), acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          boundPort(acceptor.local_endpoint().port())
    {
        if (tlsFiles) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain_file(tlsFiles->certificate.string());
            tls->use_private_key_file(tlsFiles->key.string(), ssl::context::pem);
        }
        asio::co_spawn(io, acceptLoop(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }

    ~Impl()
    {
        asio::post(io, [this] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            io.stop();
        });
        thread.join();
    }

    template <class Change>
    void update(Change change)
    {
        {
            std::lock_guard lock(mutex);
            change(seen);
        }
        changed.notify_all();
    }

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple);
            if (ec) {
                co_return;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        if (tls) {
            ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
            if (ec) {
                update([](Seen& s) { s.tlsFailures++; });
                co_return;
            }
            const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
            update([name](Seen& s) {
                s.serverName = name != nullptr ? std::optional<std::string>(name) : std::nullopt;
            });
            co_await session(websocket::stream<ssl::stream<tcp::socket>>(std::move(stream)));
        } else {
            co_await session(websocket::stream<tcp::socket>(std::move(socket)));
        }
        update([](Seen& s) { s.ended++; });
    }

    template <class Stream>
    asio::awaitable<void> session(websocket::stream<Stream> ws)
    {
        beast::flat_buffer buffer;
        http::request<http::empty_body> request;
        if (auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, request, tuple); ec) {
            co_return;
        }
        if (auto [ec] = co_await ws.async_accept(request, tuple); ec) {
            co_return;
        }
        update([&](Seen& s) {
            s.upgrades++;
            s.target = std::string(request.target());
            s.hostHeader = std::string(request[http::field::host]);
        });
        for (const auto& out : script) {
            if (out.kind == Outgoing::Kind::close) {
                if (auto [ec] = co_await ws.async_close(websocket::close_code::normal, tuple); ec) {
                    co_return;
                }
                break;
            }
            ws.text(out.kind == Outgoing::Kind::text);
            if (auto [ec, n] = co_await ws.async_write(asio::buffer(out.bytes), tuple); ec) {
                co_return;
            }
        }
        for (;;) {
            beast::flat_buffer message;
            auto [ec, n] = co_await ws.async_read(message, tuple);
            if (ec) {
                if (ec == websocket::error::closed) {
                    update([](Seen& s) { s.closesFromClient++; });
                }
                co_return;
            }
            update([&](Seen& s) {
                s.received.push_back({ws.got_binary(), beast::buffers_to_string(message.data())});
            });
        }
    }

    const std::vector<Outgoing> script;
    asio::io_context io;
    tcp::acceptor acceptor;
    const std::uint16_t boundPort;
    std::optional<ssl::context> tls;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Seen seen;
};

WebSocketTestServer::WebSocketTestServer(std::vector<Outgoing> script, std::optional<Tls> tls)
    : m_impl(std::make_unique<Impl>(std::move(script), std::move(tls)))
{
}

WebSocketTestServer::~WebSocketTestServer() = default;

std::uint16_t WebSocketTestServer::port() const
{
    return m_impl->boundPort;
}

WebSocketTestServer::Seen WebSocketTestServer::seen() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

bool WebSocketTestServer::waitFor(bool (*predicate)(const Seen&), std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return predicate(m_impl->seen); });
}

} // namespace lw::nettest
