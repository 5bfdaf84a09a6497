// The relay control WebSocket of relay_transport.h (RelaySocket), in a file of its own so that
// its WebSocket and TLS streams compile beside the HTTP requests' Beast code.

#include "host/server/relay_transport.h"
#include "host/server/relay_transport_steps.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace lw {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;

using namespace relaysteps;

// --- The control socket

template <class Next>
websocket::stream<Next> makeStream(const asio::any_io_executor& strand, ssl::context* tls)
{
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
        (void)tls;
        return websocket::stream<Next>(strand);
    } else {
        return websocket::stream<Next>(strand, *tls);
    }
}

template <class Next>
class RelaySocketImpl final : public RelaySocket, public std::enable_shared_from_this<RelaySocketImpl<Next>>
{
public:
    static constexpr bool secure = !std::is_same_v<Next, beast::tcp_stream>;

    RelaySocketImpl(asio::any_io_executor strand, WebUrl url, std::shared_ptr<ssl::context> tls,
                    Events events)
        : m_strand(std::move(strand)), m_url(std::move(url)), m_tls(std::move(tls)),
          m_events(std::move(events)), m_ws(makeStream<Next>(m_strand, m_tls.get()))
    {
    }

    void open() override
    {
        if (m_started || m_finished) {
            return;
        }
        m_started = true;
        asio::co_spawn(m_strand, run(this->shared_from_this()), asio::detached);
    }

    void close(std::uint16_t code) override
    {
        if (m_finished) {
            return;
        }
        m_finished = true;
        m_events = {};
        if (m_open) {
            asio::co_spawn(m_strand, goodbye(this->shared_from_this(), code), asio::detached);
        } else {
            // Still connecting: there is nobody to say goodbye to yet.
            closeTcp();
        }
    }

private:
    void closeTcp()
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

    void lose(boost::system::error_code error)
    {
        if (m_finished) {
            return;
        }
        m_finished = true;
        m_open = false;
        auto events = std::move(m_events);
        m_events = {};
        closeTcp();
        if (events.lost) {
            events.lost(error);
        }
    }

    static asio::awaitable<void> goodbye(std::shared_ptr<RelaySocketImpl> self, std::uint16_t code)
    {
        auto [ec] = co_await self->m_ws.async_close(websocket::close_reason(code), useTuple);
        (void)ec;
        self->closeTcp();
    }

    static asio::awaitable<void> run(std::shared_ptr<RelaySocketImpl> self)
    {
        const auto deadline = std::chrono::steady_clock::now() + openTimeout;
        auto [resolveError, endpoints] = co_await resolve(self->m_url, deadline);
        if (self->m_finished) {
            co_return;
        }
        if (resolveError) {
            self->lose(resolveError);
            co_return;
        }
        auto& lowest = beast::get_lowest_layer(self->m_ws);
        lowest.expires_at(deadline);
        auto [connectError, endpoint] = co_await lowest.async_connect(endpoints, useTuple);
        (void)endpoint;
        if (self->m_finished) {
            co_return;
        }
        if (connectError) {
            self->lose(connectError);
            co_return;
        }
        applyKeepAlive(lowest.socket());
        if constexpr (secure) {
            if (auto error = prepareTls(self->m_ws.next_layer().native_handle(), self->m_url.host)) {
                self->lose(error);
                co_return;
            }
            auto [handshakeError] =
                co_await self->m_ws.next_layer().async_handshake(ssl::stream_base::client, useTuple);
            if (self->m_finished) {
                co_return;
            }
            if (handshakeError) {
                self->lose(handshakeError);
                co_return;
            }
        }
        // From here the WebSocket's own time-outs apply: the upgrade and the closing
        // handshake are bounded, an idle connection is not (the relay may stay quiet).
        lowest.expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = openTimeout;
        self->m_ws.set_option(timeouts);
        self->m_ws.read_message_max(maxMessage);
        auto [upgradeError] =
            co_await self->m_ws.async_handshake(self->m_url.hostHeader, self->m_url.target, useTuple);
        if (self->m_finished) {
            co_return;
        }
        if (upgradeError) {
            self->lose(upgradeError);
            co_return;
        }
        self->m_open = true;
        if (auto opened = self->m_events.opened) {
            opened();
        }
        while (!self->m_finished) {
            beast::flat_buffer buffer;
            auto [readError, size] = co_await self->m_ws.async_read(buffer, useTuple);
            (void)size;
            if (self->m_finished) {
                co_return;
            }
            if (readError) {
                self->lose(readError);
                co_return;
            }
            if (auto message = self->m_events.message) {
                message(self->m_ws.got_binary(), beast::buffers_to_string(buffer.data()));
            }
        }
    }

    const asio::any_io_executor m_strand;
    const WebUrl m_url;
    const std::shared_ptr<ssl::context> m_tls; // outlives the stream that refers to it
    Events m_events;
    websocket::stream<Next> m_ws;
    bool m_started = false;
    bool m_open = false;
    bool m_finished = false;
};

// A socket that could not even be made (the trust store did not load): it reports the
// error when opened.
class FailedSocket final : public RelaySocket, public std::enable_shared_from_this<FailedSocket>
{
public:
    FailedSocket(asio::any_io_executor strand, std::error_code error, Events events)
        : m_strand(std::move(strand)), m_error(error), m_events(std::move(events))
    {
    }

    void open() override
    {
        asio::post(m_strand, [self = shared_from_this()] {
            auto events = std::move(self->m_events);
            self->m_events = {};
            if (events.lost) {
                events.lost(self->m_error);
            }
        });
    }

    void close(std::uint16_t) override { m_events = {}; }

private:
    const asio::any_io_executor m_strand;
    const std::error_code m_error;
    Events m_events;
};

} // namespace
std::shared_ptr<RelaySocket> RelaySocket::make(asio::any_io_executor strand, WebUrl url,
                                               std::string extraTrustedCaFile, Events events)
{
    if (!url.secure) {
        return std::make_shared<RelaySocketImpl<beast::tcp_stream>>(std::move(strand), std::move(url),
                                                                    nullptr, std::move(events));
    }
    boost::system::error_code ec;
    auto tls = makeClientContext(extraTrustedCaFile, ec);
    if (!tls) {
        return std::make_shared<FailedSocket>(std::move(strand), ec, std::move(events));
    }
    return std::make_shared<RelaySocketImpl<beast::ssl_stream<beast::tcp_stream>>>(
        std::move(strand), std::move(url), std::move(tls), std::move(events));
}

} // namespace lw
