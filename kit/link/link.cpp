#include "kit/link/link.h"

#include "kit/link/length_prefix.h"
#include "kit/link/link_transport.h"
#include "kit/link/tcp_progress.h"
#include "platform/mdns.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <deque>
#include <limits>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <utility>

namespace lw {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

class LinkCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "lw.link"; }
    std::string message(int value) const override
    {
        switch (static_cast<LinkError>(value)) {
        case LinkError::badMessage:
            return "The Mac sent something this version can't read.";
        case LinkError::invalidUrl:
            return "The address is not a valid WebSocket URL.";
        case LinkError::frameTooLarge:
            return "The message is too large to send.";
        case LinkError::sendQueueFull:
            return "The other side stopped reading.";
        }
        return "Unknown link error.";
    }
};

} // namespace

const std::error_category& linkCategory() noexcept
{
    static const LinkCategory category;
    return category;
}

std::error_code make_error_code(LinkError error) noexcept
{
    return {static_cast<int>(error), linkCategory()};
}

// ---------------------------------------------------------------------------------------------
// TCP transport

std::error_code applyTcpOptions(tcp::socket& socket)
{
    boost::system::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    if (!ec) {
        socket.set_option(tcp::no_delay(true), ec);
    }
    if (ec) {
        return ec;
    }
    const int idle = static_cast<int>(tcpKeepAliveIdle.count());
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) {
        return {errno, std::system_category()};
    }
    return {};
}

namespace {

// Frames gathered into one write at most: 32 buffers, half the 64 a single sendmsg takes.
constexpr std::size_t maxFramesPerWrite = 16;

struct OutboundFrame
{
    std::array<std::uint8_t, 4> header;
    std::vector<std::uint8_t> body;
};

class TcpTransport final : public LinkTransport, public std::enable_shared_from_this<TcpTransport>
{
public:
    explicit TcpTransport(tcp::socket socket)
        : m_executor(socket.get_executor()), m_socket(std::move(socket)), m_resolver(m_executor),
          m_timer(m_executor), m_connected(true)
    {
    }

    TcpTransport(asio::any_io_executor strand, std::string host, std::uint16_t port,
                 std::optional<tcp::endpoint> endpoint, std::chrono::milliseconds timeout)
        : m_executor(std::move(strand)), m_socket(m_executor), m_resolver(m_executor), m_timer(m_executor),
          m_host(std::move(host)), m_port(port), m_endpoint(endpoint), m_connectTimeout(timeout)
    {
    }

    const asio::any_io_executor& executor() const override { return m_executor; }

    void open(Events events) override
    {
        m_events = std::move(events);
        if (m_connected) {
            becomeReady();
        } else {
            connect();
        }
    }

    void write(std::vector<std::uint8_t> frame) override
    {
        if (m_cancelled) {
            return;
        }
        if (frame.size() > std::numeric_limits<std::uint32_t>::max()) {
            end(LinkError::frameTooLarge);
            return;
        }
        if (!m_outbound.empty() && m_queuedBytes + frame.size() > Link::maxQueuedBytes) {
            end(LinkError::sendQueueFull);
            return;
        }
        OutboundFrame out{lengthPrefix(static_cast<std::uint32_t>(frame.size())), std::move(frame)};
        m_queuedBytes += out.body.size();
        m_outbound.push_back(std::move(out));
        // Before the connection is ready frames wait in the queue; becomeReady() starts them.
        if (m_ready && !m_writing) {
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
        boost::system::error_code ignored;
        m_timer.cancel();
        m_resolver.cancel();
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_outbound.clear();
    }

private:
    void connect()
    {
        m_timer.expires_after(m_connectTimeout);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->m_cancelled || self->m_ready) {
                return;
            }
            self->m_timedOut = true;
            boost::system::error_code ignored;
            self->m_resolver.cancel();
            self->m_socket.close(ignored);
        });
        if (m_endpoint) {
            connectTo(std::array<tcp::endpoint, 1>{*m_endpoint});
            return;
        }
        m_resolver.async_resolve(
            m_host, std::to_string(m_port),
            [self = shared_from_this()](boost::system::error_code ec, tcp::resolver::results_type results) {
                if (self->m_cancelled) {
                    return;
                }
                if (ec) {
                    self->connectFailed(ec);
                    return;
                }
                self->connectTo(results);
            });
    }

    template <class Endpoints>
    void connectTo(const Endpoints& endpoints)
    {
        // The condition stops the walk through the addresses once the time-out has fired,
        // so a later address cannot connect after the link was already reported as failed.
        asio::async_connect(
            m_socket, endpoints,
            [weak = weak_from_this()](const boost::system::error_code&, const tcp::endpoint&) {
                auto self = weak.lock();
                return self && !self->m_timedOut && !self->m_cancelled;
            },
            [self = shared_from_this()](boost::system::error_code ec, const tcp::endpoint&) {
                if (self->m_cancelled) {
                    return;
                }
                if (ec || self->m_timedOut) {
                    self->connectFailed(ec);
                    return;
                }
                self->m_timer.cancel();
                if (const auto optionError = applyTcpOptions(self->m_socket)) {
                    self->end(optionError);
                    return;
                }
                self->becomeReady();
            });
    }

    void connectFailed(boost::system::error_code ec)
    {
        if (m_timedOut) {
            end(std::make_error_code(std::errc::timed_out));
        } else {
            end(ec ? std::error_code(ec) : std::make_error_code(std::errc::not_connected));
        }
    }

    void becomeReady()
    {
        m_ready = true;
        if (auto ready = m_events.ready) {
            ready();
        }
        if (m_cancelled) {
            return;
        }
        if (!m_outbound.empty() && !m_writing) {
            writeNext();
        }
        readNext();
    }

    // Reads into whatever the framing wants next: the rest of a header or a slice of a body.
    void readNext()
    {
        const auto space = m_reader.space();
        asio::async_read(m_socket, asio::buffer(space.data(), space.size()),
                         [self = shared_from_this()](boost::system::error_code ec, std::size_t count) {
                             if (self->m_cancelled) {
                                 return;
                             }
                             if (ec) {
                                 self->readFailed(ec);
                                 return;
                             }
                             switch (self->m_reader.filled(count, self->maxFrame())) {
                             case LengthPrefixReader::Step::more:
                                 self->readNext();
                                 return;
                             case LengthPrefixReader::Step::frame:
                                 if (!self->m_readPause.mayDeliver()) {
                                     // The read was under way when the owner paused: the frame
                                     // waits here, whole, until reading goes on.
                                     return;
                                 }
                                 self->deliver();
                                 return;
                             case LengthPrefixReader::Step::tooLarge:
                                 self->end(LinkError::badMessage);
                                 return;
                             }
                         });
    }

    void deliver()
    {
        auto frame = m_reader.takeFrame();
        if (auto deliverFrame = m_events.frame) {
            deliverFrame(std::move(frame));
        }
        if (m_cancelled) {
            return;
        }
        if (!m_readPause.mayReadOn()) {
            return; // pauseReading(false) reads on
        }
        readNext();
    }

    std::uint64_t bytesTaken() override
    {
        if (const auto acknowledged = tcpBytesAcknowledged(m_socket.native_handle())) {
            return *acknowledged;
        }
        return m_bytesSent;
    }

    bool passesBytesOn() const override { return true; }

    void pauseReading(bool paused) override
    {
        switch (m_readPause.set(paused, !m_cancelled)) {
        case ReadPause::Resume::nothing:
            return;
        case ReadPause::Resume::deliverHeld:
            deliver();
            return;
        case ReadPause::Resume::readNext:
            readNext();
            return;
        }
    }

    bool readingPaused() const override { return m_readPause.paused(); }

    void readFailed(boost::system::error_code ec)
    {
        // The peer ending its stream, even in the middle of a header or a body, is an orderly
        // end: the partial frame is dropped and the link closes without an error.
        if (ec == asio::error::eof) {
            end(std::error_code{});
        } else {
            end(ec);
        }
    }

    void writeNext()
    {
        // Frames queued behind one another leave in one gathered write: fewer system calls,
        // and the other end wakes once for several frames.
        m_writing = true;
        m_writeBuffers.clear();
        std::size_t frames = 0;
        for (const OutboundFrame& out : m_outbound) {
            if (frames == maxFramesPerWrite) {
                break;
            }
            m_writeBuffers.push_back(asio::buffer(out.header));
            m_writeBuffers.push_back(asio::buffer(out.body));
            ++frames;
        }
        const std::uint64_t sentBefore = m_bytesSent;
        // The condition runs around each piece of the write: it counts the bytes as they leave.
        const auto counting = [this, sentBefore](const boost::system::error_code& ec,
                                                 std::size_t transferred) -> std::size_t {
            m_bytesSent = sentBefore + transferred;
            return ec ? 0 : asio::detail::default_max_transfer_size;
        };
        asio::async_write(m_socket, m_writeBuffers, counting,
                          [self = shared_from_this(), frames](boost::system::error_code ec, std::size_t) {
                              if (self->m_cancelled) {
                                  return;
                              }
                              if (ec) {
                                  self->m_writing = false;
                                  self->end(ec);
                                  return;
                              }
                              for (std::size_t i = 0; i < frames; ++i) {
                                  self->m_queuedBytes -= self->m_outbound.front().body.size();
                                  self->m_outbound.pop_front();
                              }
                              // Still writing while the owner hears of it: a frame it sends from
                              // there only joins the queue. Were the write over, that send would
                              // start one of its own and the line below a second beside it, both
                              // on the socket at once with the same frames, interleaved.
                              if (auto written = self->m_events.written) {
                                  written(frames);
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
    tcp::socket m_socket;
    tcp::resolver m_resolver;
    asio::steady_timer m_timer;
    const std::string m_host;
    const std::uint16_t m_port = 0;
    const std::optional<tcp::endpoint> m_endpoint;
    const std::chrono::milliseconds m_connectTimeout{0};

    Events m_events;
    bool m_connected = false;
    bool m_ready = false;
    bool m_timedOut = false;
    bool m_cancelled = false;

    LengthPrefixReader m_reader;

    std::deque<OutboundFrame> m_outbound;
    std::vector<asio::const_buffer> m_writeBuffers; // of the write under way
    std::size_t m_queuedBytes = 0;
    std::uint64_t m_bytesSent = 0;
    bool m_writing = false;
    ReadPause m_readPause;
};

} // namespace

std::shared_ptr<LinkTransport> makeTcpTransport(tcp::socket socket)
{
    return std::make_shared<TcpTransport>(std::move(socket));
}

std::shared_ptr<LinkTransport> makeTcpTransport(asio::any_io_executor strand, std::string host,
                                                std::uint16_t port, std::chrono::milliseconds connectTimeout)
{
    return std::make_shared<TcpTransport>(std::move(strand), std::move(host), port, std::nullopt,
                                          connectTimeout);
}

std::shared_ptr<LinkTransport> makeTcpTransport(asio::any_io_executor strand, tcp::endpoint endpoint,
                                                std::chrono::milliseconds connectTimeout)
{
    return std::make_shared<TcpTransport>(std::move(strand), std::string{}, endpoint.port(), endpoint,
                                          connectTimeout);
}

// ---------------------------------------------------------------------------------------------
// WebSocket URLs

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) ==
                      (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
           });
}

} // namespace

std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url)
{
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return std::nullopt;
        }
    }
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) {
        return std::nullopt;
    }
    WebSocketUrl result;
    const auto scheme = url.substr(0, schemeEnd);
    if (equalsIgnoringCase(scheme, "ws")) {
        result.secure = false;
    } else if (equalsIgnoringCase(scheme, "wss")) {
        result.secure = true;
    } else {
        return std::nullopt;
    }
    const std::uint16_t defaultPort = result.secure ? 443 : 80;
    auto rest = url.substr(schemeEnd + 3);
    const auto authorityEnd = rest.find_first_of("/?#");
    const auto authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    if (authority.find('@') != std::string_view::npos) {
        return std::nullopt;
    }

    std::string_view host;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
        if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return std::nullopt;
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
        if (host.find_first_of("[]") != std::string_view::npos) {
            return std::nullopt;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    result.host = std::string(host);
    result.port = defaultPort;
    if (!portText.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        if (ec != std::errc{} || end != portText.data() + portText.size() || value == 0 || value > 65535) {
            return std::nullopt;
        }
        result.port = static_cast<std::uint16_t>(value);
    }

    const auto fragment = rest.find('#');
    rest = rest.substr(0, fragment);
    if (rest.empty() || rest.front() == '?') {
        result.target = "/" + std::string(rest);
    } else {
        result.target = std::string(rest);
    }
    const std::string bracketed =
        host.find(':') != std::string_view::npos ? "[" + result.host + "]" : result.host;
    result.hostHeader =
        result.port == defaultPort ? bracketed : bracketed + ":" + std::to_string(result.port);
    return result;
}

// ---------------------------------------------------------------------------------------------
// Link

std::shared_ptr<Link> Link::connect(asio::any_io_executor executor, std::string host, std::uint16_t port,
                                    std::chrono::milliseconds connectTimeout)
{
    auto transport = makeTcpTransport(asio::make_strand(executor), std::move(host), port, connectTimeout);
    return std::make_shared<Link>(std::move(transport), Framing::lengthPrefixed, connectedLabel);
}

std::shared_ptr<Link> Link::connect(asio::any_io_executor executor, const mdns::ServiceEndpoint& endpoint,
                                    std::chrono::milliseconds connectTimeout)
{
    boost::system::error_code ec;
    auto address = asio::ip::make_address(endpoint.address, ec);
    if (ec) {
        // An endpoint without a usable address (not resolved): connect by host name instead.
        return connect(std::move(executor), endpoint.hostName, endpoint.port, connectTimeout);
    }
    if (address.is_v6() && address.to_v6().is_link_local() && endpoint.interfaceIndex > 0) {
        auto v6 = address.to_v6();
        v6.scope_id(static_cast<unsigned long>(endpoint.interfaceIndex));
        address = v6;
    }
    auto transport =
        makeTcpTransport(asio::make_strand(executor), tcp::endpoint(address, endpoint.port), connectTimeout);
    return std::make_shared<Link>(std::move(transport), Framing::lengthPrefixed, connectedLabel);
}

std::shared_ptr<Link> Link::connect(asio::any_io_executor executor, std::string_view url,
                                    WebSocketOptions options)
{
    auto transport = makeWebSocketTransport(asio::make_strand(executor), url, std::move(options));
    return std::make_shared<Link>(std::move(transport), Framing::websocket, connectedLabel);
}

Link::Link(std::shared_ptr<LinkTransport> transport, Framing framing, std::string_view label)
    : m_transport(std::move(transport)), m_executor(m_transport->executor()), m_framing(framing),
      m_label(label)
{
}

Link::~Link()
{
    // Nobody holds the link any more: its connection closes, on the strand where the
    // transport's operations run, and no callback runs.
    asio::post(m_executor, [transport = m_transport] { transport->cancel(); });
}

void Link::setOnReady(ReadyHandler handler)
{
    m_onReady = handler ? std::make_shared<const ReadyHandler>(std::move(handler)) : nullptr;
}

void Link::setOnFrame(FrameHandler handler)
{
    m_onFrame = handler ? std::make_shared<const FrameHandler>(std::move(handler)) : nullptr;
}

void Link::setOnClose(CloseHandler handler)
{
    m_onClose = handler ? std::make_shared<const CloseHandler>(std::move(handler)) : nullptr;
}

void Link::setOnQueueMoved(QueueMovedHandler handler)
{
    m_onQueueMoved = handler ? std::make_shared<const QueueMovedHandler>(std::move(handler)) : nullptr;
}

void Link::start()
{
    if (m_startRequested.exchange(true)) {
        return;
    }
    asio::post(m_executor, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startOnStrand();
        }
    });
}

void Link::startOnStrand()
{
    if (m_shutDown) {
        return;
    }
    std::weak_ptr<Link> weak = weak_from_this();
    m_transport->open({
        [weak] {
            if (auto self = weak.lock()) {
                self->transportReady();
            }
        },
        [weak](std::vector<std::uint8_t> frame) {
            if (auto self = weak.lock()) {
                self->transportFrame(std::move(frame));
            }
        },
        [weak](std::error_code error) {
            if (auto self = weak.lock()) {
                self->shutdown(error);
            }
        },
        [weak](std::size_t frames) {
            if (auto self = weak.lock()) {
                self->transportWritten(frames);
            }
        },
    });
}

void Link::transportReady()
{
    if (m_shutDown) {
        return;
    }
    if (auto handler = m_onReady) {
        (*handler)();
    }
}

void Link::transportFrame(std::vector<std::uint8_t> frame)
{
    if (m_shutDown) {
        return;
    }
    if (auto handler = m_onFrame) {
        (*handler)(std::move(frame));
    }
}

void Link::send(std::vector<std::uint8_t> frame, WrittenHandler written)
{
    if (m_closed.load()) {
        return;
    }
    asio::post(m_executor, [weak = weak_from_this(), frame = std::move(frame), written = std::move(written)]() mutable {
        if (auto self = weak.lock()) {
            self->sendOnStrand(std::move(frame), std::move(written));
        }
    });
}

void Link::sendNow(std::vector<std::uint8_t> frame, WrittenHandler written)
{
    sendOnStrand(std::move(frame), std::move(written));
}

void Link::sendOnStrand(std::vector<std::uint8_t> frame, WrittenHandler written)
{
    if (m_shutDown) {
        return;
    }
    // One entry per frame, empty or not, so the transport's counts line up with the frames.
    m_unwritten.push_back(std::move(written));
    m_unwrittenBytes.push_back(frame.size());
    m_queuedBytes += frame.size();
    if (m_queuedBytes > queueHighMark) {
        m_overHighMark = true;
    }
    m_transport->write(std::move(frame));
}

std::chrono::steady_clock::duration Link::stallAllowance() const
{
    if (m_transport->passesBytesOn() || m_unwrittenBytes.empty()) {
        return {};
    }
    return std::chrono::seconds(m_unwrittenBytes.front() / slowPace);
}

std::uint64_t Link::outboundProgress() const
{
    return m_framesWritten + m_transport->bytesTaken();
}

void Link::pauseReading(bool paused)
{
    if (!m_shutDown) {
        m_transport->pauseReading(paused);
    }
}

bool Link::readPaused() const
{
    return m_transport->readingPaused();
}

void Link::transportWritten(std::size_t frames)
{
    m_framesWritten += frames;
    for (; frames > 0 && !m_unwritten.empty() && !m_shutDown; --frames) {
        auto written = std::move(m_unwritten.front());
        m_unwritten.pop_front();
        m_queuedBytes -= m_unwrittenBytes.front();
        m_unwrittenBytes.pop_front();
        if (m_queuedBytes <= queueLowMark) {
            m_overHighMark = false;
        }
        if (written) {
            written();
        }
    }
    if (auto moved = m_onQueueMoved; moved && !m_shutDown) {
        (*moved)();
    }
}

void Link::close()
{
    asio::post(m_executor, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->shutdown({});
        }
    });
}

void Link::setMaxFrame(std::size_t limit)
{
    m_transport->setMaxFrame(limit);
}

std::size_t Link::currentMaxFrame() const
{
    return m_transport->maxFrame();
}

void Link::shutdown(std::error_code error)
{
    if (m_shutDown) {
        return;
    }
    m_shutDown = true;
    m_closed.store(true);
    m_transport->cancel();
    auto onClose = std::move(m_onClose);
    m_onClose = nullptr;
    m_onFrame = nullptr;
    m_onReady = nullptr;
    m_onQueueMoved = nullptr;
    m_unwritten.clear();
    m_unwrittenBytes.clear();
    m_queuedBytes = 0;
    if (onClose) {
        (*onClose)(error);
    }
}

} // namespace lw
