// The WebSocket transport of Link, over Boost.Beast, for ws:// and wss:// URLs.
//
// This is the only file of the library that includes Beast and asio::ssl: instantiating the
// TLS WebSocket stream costs about a minute and over a gigabyte of compiler memory, so it is
// paid once, here, behind the plain LinkTransport interface.

#include "kit/link/link_transport.h"
#include "kit/link/tcp_progress.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
#include <type_traits>
#include <utility>

namespace lw {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// How long a closing link waits for the other end's answer to its close message.
constexpr std::chrono::seconds closeWait{2};

// A transport that can never open (a URL that is not a WebSocket URL, a trust file that
// cannot be read): it ends with its error as soon as it is opened.
class FailedTransport final : public LinkTransport
{
public:
    FailedTransport(asio::any_io_executor strand, std::error_code error)
        : m_executor(std::move(strand)), m_error(error)
    {
    }

    const asio::any_io_executor& executor() const override { return m_executor; }
    void open(Events events) override
    {
        if (!m_cancelled && events.ended) {
            m_cancelled = true;
            events.ended(m_error);
        }
    }
    void write(std::vector<std::uint8_t>) override {}
    void cancel() override { m_cancelled = true; }

private:
    const asio::any_io_executor m_executor;
    const std::error_code m_error;
    bool m_cancelled = false;
};

template <bool Secure>
class WebSocketTransport final : public LinkTransport,
                                 public std::enable_shared_from_this<WebSocketTransport<Secure>>
{
    using NextLayer = std::conditional_t<Secure, ssl::stream<tcp::socket>, tcp::socket>;
    using ReadBuffer = asio::dynamic_vector_buffer<std::uint8_t, std::allocator<std::uint8_t>>;

public:
    WebSocketTransport(asio::any_io_executor strand, WebSocketUrl url, Link::WebSocketOptions options,
                       std::shared_ptr<ssl::context> tls)
        : m_executor(std::move(strand)), m_url(std::move(url)), m_openTimeout(options.openTimeout),
          m_tls(std::move(tls)), m_resolver(m_executor), m_timer(m_executor), m_ws(makeStream())
    {
    }

    const asio::any_io_executor& executor() const override { return m_executor; }

    void open(Events events) override
    {
        m_events = std::move(events);
        m_timer.expires_after(m_openTimeout);
        m_timer.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
            if (ec || self->m_cancelled || self->m_open) {
                return;
            }
            self->m_timedOut = true;
            self->m_resolver.cancel();
            boost::system::error_code ignored;
            beast::get_lowest_layer(self->m_ws).close(ignored);
        });
        m_resolver.async_resolve(m_url.host, std::to_string(m_url.port),
                                 [self = this->shared_from_this()](boost::system::error_code ec,
                                                                   tcp::resolver::results_type results) {
                                     if (self->m_cancelled) {
                                         return;
                                     }
                                     if (ec) {
                                         self->openFailed(ec);
                                         return;
                                     }
                                     self->connect(results);
                                 });
    }

    void write(std::vector<std::uint8_t> frame) override
    {
        if (m_cancelled) {
            return;
        }
        if (!m_outbound.empty() && m_queuedBytes + frame.size() > Link::maxQueuedBytes) {
            end(LinkError::sendQueueFull);
            return;
        }
        m_queuedBytes += frame.size();
        m_outbound.push_back(std::move(frame));
        if (m_open && !m_writing) {
            writeNext();
        }
    }

    void cancel() override
    {
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        m_events = {};
        m_outbound.clear();
        m_timer.cancel();
        m_resolver.cancel();
        if (m_open) {
            // Say goodbye with a close message; Beast bounds the wait with the handshake
            // time-out, and the socket is closed either way. A short one: a phone (or a relay)
            // that never answers the goodbye must not hold the socket for the whole open time-out.
            m_open = false;
            websocket::stream_base::timeout timeouts;
            m_ws.get_option(timeouts);
            timeouts.handshake_timeout =
                std::min<std::chrono::steady_clock::duration>(m_openTimeout, closeWait);
            m_ws.set_option(timeouts);
            m_ws.async_close(websocket::close_code::normal,
                             [self = this->shared_from_this()](boost::system::error_code) {
                                 boost::system::error_code ignored;
                                 beast::get_lowest_layer(self->m_ws).close(ignored);
                             });
            return;
        }
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).close(ignored);
    }

private:
    websocket::stream<NextLayer> makeStream()
    {
        if constexpr (Secure) {
            return websocket::stream<NextLayer>(m_executor, *m_tls);
        } else {
            return websocket::stream<NextLayer>(m_executor);
        }
    }

    void connect(const tcp::resolver::results_type& results)
    {
        asio::async_connect(
            beast::get_lowest_layer(m_ws), results,
            [weak = this->weak_from_this()](const boost::system::error_code&, const tcp::endpoint&) {
                auto self = weak.lock();
                return self && !self->m_timedOut && !self->m_cancelled;
            },
            [self = this->shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                if (self->m_cancelled) {
                    return;
                }
                if (ec || self->m_timedOut) {
                    self->openFailed(ec);
                    return;
                }
                if constexpr (Secure) {
                    self->secure();
                } else {
                    self->upgrade();
                }
            });
    }

    void secure()
    {
        SSL* tls = m_ws.next_layer().native_handle();
        boost::system::error_code notAddress;
        asio::ip::make_address(m_url.host, notAddress);
        const bool isAddress = !notAddress;
        // The server must prove it is the host we asked for: the chain is checked against
        // the trust store, and the certificate must name this host (or this address). Beast
        // and Asio check neither unless told, and the relay URL carries a secret token.
        X509_VERIFY_PARAM* param = SSL_get0_param(tls);
        int ok = 1;
        if (isAddress) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(param, m_url.host.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = X509_VERIFY_PARAM_set1_host(param, m_url.host.c_str(), m_url.host.size());
            // SNI, so a server with several names presents the right certificate. Never for
            // an address literal, which SNI does not allow.
            if (ok == 1) {
                ok = SSL_ctrl(tls, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(m_url.host.c_str())) == 1
                         ? 1
                         : 0;
            }
        }
        if (ok != 1) {
            openFailed(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                                 asio::error::get_ssl_category()));
            return;
        }
        m_ws.next_layer().set_verify_mode(ssl::verify_peer);
        m_ws.next_layer().async_handshake(
            ssl::stream_base::client,
            [self = this->shared_from_this()](boost::system::error_code handshakeError) {
                if (self->m_cancelled) {
                    return;
                }
                if (handshakeError || self->m_timedOut) {
                    self->openFailed(handshakeError);
                    return;
                }
                self->upgrade();
            });
    }

    void upgrade()
    {
        websocket::stream_base::timeout timeouts =
            websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = m_openTimeout;
        m_ws.set_option(timeouts);
        m_ws.binary(true);
        m_ws.async_handshake(m_url.hostHeader, m_url.target,
                             [self = this->shared_from_this()](boost::system::error_code ec) {
                                 if (self->m_cancelled) {
                                     return;
                                 }
                                 if (ec || self->m_timedOut) {
                                     self->openFailed(ec);
                                     return;
                                 }
                                 self->m_timer.cancel();
                                 self->m_open = true;
                                 if (auto ready = self->m_events.ready) {
                                     ready();
                                 }
                                 if (self->m_cancelled) {
                                     return;
                                 }
                                 if (!self->m_outbound.empty() && !self->m_writing) {
                                     self->writeNext();
                                 }
                                 self->readNext();
                             });
    }

    void openFailed(boost::system::error_code ec)
    {
        if (m_timedOut) {
            end(std::make_error_code(std::errc::timed_out));
        } else {
            end(ec ? std::error_code(ec) : std::make_error_code(std::errc::not_connected));
        }
    }

    void readNext()
    {
        // The owner may have changed the limit since the last message. Beast reads 0 as "no
        // limit", so a limit of 0 is kept as 1: a one-byte message instead of any size.
        m_ws.read_message_max(std::max<std::size_t>(maxFrame(), 1));
        m_message.clear();
        m_readBuffer.emplace(m_message);
        m_ws.async_read(*m_readBuffer,
                        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (self->m_cancelled) {
                                return;
                            }
                            if (ec) {
                                self->m_open = false;
                                if (ec == websocket::error::closed) {
                                    self->end(std::error_code{}); // the server said goodbye
                                } else if (ec == websocket::error::message_too_big) {
                                    self->end(LinkError::badMessage);
                                } else {
                                    self->end(ec);
                                }
                                return;
                            }
                            self->m_readBuffer.reset();
                            if (!self->m_readPause.mayDeliver()) {
                                // The read was under way when the owner paused: the message
                                // waits here, whole, until reading goes on.
                                return;
                            }
                            self->deliverMessage();
                        });
    }

    void deliverMessage()
    {
        // Empty messages carry nothing and are skipped; text arrives as its bytes.
        if (!m_message.empty()) {
            auto frame = std::move(m_message);
            m_message = {};
            if (auto deliver = m_events.frame) {
                deliver(std::move(frame));
            }
        }
        if (m_cancelled) {
            return;
        }
        if (!m_readPause.mayReadOn()) {
            return; // pauseReading(false) reads on
        }
        readNext();
    }

    // What the relay's TCP has acknowledged: the relay may still hold a frame whole before the
    // phone gets it (passesBytesOn() is false), but bytes it takes show the connection moves.
    std::uint64_t bytesTaken() override
    {
        return tcpBytesAcknowledged(beast::get_lowest_layer(m_ws).native_handle()).value_or(0);
    }

    void pauseReading(bool paused) override
    {
        switch (m_readPause.set(paused, m_open && !m_cancelled)) {
        case ReadPause::Resume::nothing:
            return;
        case ReadPause::Resume::deliverHeld:
            deliverMessage();
            return;
        case ReadPause::Resume::readNext:
            readNext();
            return;
        }
    }

    bool readingPaused() const override { return m_readPause.paused(); }

    void writeNext()
    {
        m_writing = true;
        m_ws.async_write(asio::buffer(m_outbound.front()),
                         [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) {
                             if (self->m_cancelled) {
                                 return;
                             }
                             if (ec) {
                                 self->m_writing = false;
                                 self->m_open = false;
                                 self->end(ec);
                                 return;
                             }
                             self->m_queuedBytes -= self->m_outbound.front().size();
                             self->m_outbound.pop_front();
                             // Still writing while the owner hears of it: a frame it sends from
                             // there only joins the queue, so no second write starts beside the
                             // next one.
                             if (auto written = self->m_events.written) {
                                 written(1);
                             }
                             if (self->m_cancelled) {
                                 return;
                             }
                             self->m_writing = false;
                             if (!self->m_outbound.empty()) {
                                 self->writeNext();
                             }
                         });
    }

    void end(std::error_code error)
    {
        if (m_cancelled) {
            return;
        }
        auto ended = std::move(m_events.ended);
        cancel();
        if (ended) {
            ended(error);
        }
    }

    const asio::any_io_executor m_executor;
    const WebSocketUrl m_url;
    const std::chrono::milliseconds m_openTimeout;
    const std::shared_ptr<ssl::context> m_tls; // outlives the stream that refers to it
    tcp::resolver m_resolver;
    asio::steady_timer m_timer;
    websocket::stream<NextLayer> m_ws;

    Events m_events;
    bool m_open = false;
    bool m_timedOut = false;
    bool m_cancelled = false;

    std::vector<std::uint8_t> m_message;
    std::optional<ReadBuffer> m_readBuffer;

    std::deque<std::vector<std::uint8_t>> m_outbound;
    std::size_t m_queuedBytes = 0;
    ReadPause m_readPause;
    bool m_writing = false;
};

} // namespace

std::shared_ptr<LinkTransport> makeWebSocketTransport(asio::any_io_executor strand, std::string_view url,
                                                      Link::WebSocketOptions options)
{
    auto parsed = parseWebSocketUrl(url);
    if (!parsed) {
        return std::make_shared<FailedTransport>(std::move(strand), LinkError::invalidUrl);
    }
    if (!parsed->secure) {
        return std::make_shared<WebSocketTransport<false>>(std::move(strand), std::move(*parsed),
                                                           std::move(options), nullptr);
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (!ec && !options.extraTrustedCaFile.empty()) {
        tls->load_verify_file(options.extraTrustedCaFile, ec);
    }
    if (ec) {
        return std::make_shared<FailedTransport>(std::move(strand), ec);
    }
    tls->set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return std::make_shared<WebSocketTransport<true>>(std::move(strand), std::move(*parsed),
                                                      std::move(options), std::move(tls));
}

} // namespace lw
