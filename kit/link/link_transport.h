#pragma once

// The seam between a Link and the connection that carries its frames. A transport owns one
// connection: it connects (when this side connects), reports ready, then delivers whole
// frames until the connection ends or it is cancelled. The TCP transport lives in link.cpp;
// the WebSocket transport, which needs Boost.Beast, lives alone in link_websocket.cpp so
// only that file pays Beast's compile cost. Tests may implement it for in-memory links.
//
// Thread-safety: open(), write() and cancel() are called on the transport's strand, and it
// reports every event there. setMaxFrame() and maxFrame() may be called from any thread.

#include "kit/link/link.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <utility>

namespace lw {

class LinkTransport
{
public:
    struct Events
    {
        std::function<void()> ready;
        // The transport asks for the next frame only after this returns.
        std::function<void(std::vector<std::uint8_t>)> frame;
        // The connection ended (empty code: without an error). Nothing follows it.
        std::function<void(std::error_code)> ended;
        // This many more of the frames given to write() have been handed to the connection, in
        // the order they were given. Frames dropped because the connection ended are not counted.
        // It may write() more: those frames join the queue, and one write at a time goes on.
        std::function<void(std::size_t frames)> written;
    };

    virtual ~LinkTransport() = default;

    // The strand every operation and event of this transport runs on.
    virtual const boost::asio::any_io_executor& executor() const = 0;
    virtual void open(Events events) = 0;
    virtual void write(std::vector<std::uint8_t> frame) = 0;
    // Stops at once: the connection is closed and no event is reported afterwards.
    virtual void cancel() = 0;
    // Bytes of this connection the other end has taken so far: what its TCP acknowledged where
    // the kernel tells, else what was handed to this computer's kernel. It moves within a frame
    // as the other end reads, not only when a write completes. Strand only.
    virtual std::uint64_t bytesTaken() { return 0; }
    // Whether what bytesTaken() counts reaches the reader as it goes (a socket to the phone);
    // false where a relay in between may hold a whole frame before passing it on, or where only
    // whole frames count.
    virtual bool passesBytesOn() const { return false; }
    // Stops asking the connection for frames (the one being delivered is the last) until called
    // with false; frames that already arrived wait in the connection. Strand only.
    virtual void pauseReading(bool /*paused*/) {}
    virtual bool readingPaused() const { return false; }

    // Virtual so a transport that wraps another passes the limit down: the inner one reads the
    // length headers, and a cap it never heard of would let an unadmitted peer make it buffer a
    // whole 48 MiB frame.
    virtual void setMaxFrame(std::size_t limit) { m_maxFrame.store(std::min(limit, Link::maxFrame)); }
    std::size_t maxFrame() const { return m_maxFrame.load(); }

private:
    std::atomic<std::size_t> m_maxFrame{Link::maxFrame};
};

// Keep-alive with the first probe after 15 s idle, so a phone that vanished from the network
// is noticed without waiting for the next write; no-delay, because frames are small requests
// and answers that must not wait for Nagle's timer.
inline constexpr std::chrono::seconds tcpKeepAliveIdle{15};
std::error_code applyTcpOptions(boost::asio::ip::tcp::socket& socket);

// A transport for an already connected socket (its executor must be a strand).
std::shared_ptr<LinkTransport> makeTcpTransport(boost::asio::ip::tcp::socket socket);

// A transport that connects to a host name (or address) and port.
std::shared_ptr<LinkTransport> makeTcpTransport(boost::asio::any_io_executor strand, std::string host,
                                                std::uint16_t port, std::chrono::milliseconds connectTimeout);

// A transport that connects to one address.
std::shared_ptr<LinkTransport> makeTcpTransport(boost::asio::any_io_executor strand,
                                                boost::asio::ip::tcp::endpoint endpoint,
                                                std::chrono::milliseconds connectTimeout);

// A ws:// or wss:// URL split into what a WebSocket connection needs.
struct WebSocketUrl
{
    bool secure = false;
    std::string host;       // without the brackets of an IPv6 literal
    std::uint16_t port = 0; // the scheme's default when the URL gives none
    std::string target;     // path and query, "/" at least; the fragment is dropped
    std::string hostHeader; // the Host header: host, with ":port" when not the default
};

// Strict on purpose: only ws and wss (in any letter case), a host is required, no user
// information, and no control character or space anywhere, since the host and target end
// up in the HTTP upgrade request and a stray line break would let a URL add headers.
std::optional<WebSocketUrl> parseWebSocketUrl(std::string_view url);

// Defined in link_websocket.cpp. An invalid URL gives a transport that ends with
// LinkError::invalidUrl when opened.
std::shared_ptr<LinkTransport> makeWebSocketTransport(boost::asio::any_io_executor strand,
                                                      std::string_view url, Link::WebSocketOptions options);

// The owner's pause of reading, as every transport keeps it: no new read starts while paused,
// and a frame whose read was already under way waits, whole, until reading goes on. On the
// transport's strand.
class ReadPause
{
public:
    bool paused() const { return m_paused; }

    // A whole frame has been read: false when it must wait (it is then held).
    bool mayDeliver()
    {
        m_held = m_paused;
        m_idle = m_paused;
        return !m_paused;
    }

    // A frame has been delivered: false when the next read must wait.
    bool mayReadOn()
    {
        m_idle = m_paused;
        return !m_paused;
    }

    enum class Resume
    {
        nothing,
        deliverHeld,
        readNext,
    };

    // The owner paused or resumed reading; `canRead`: the connection is open and not cancelled.
    // What the transport does now.
    Resume set(bool paused, bool canRead)
    {
        m_paused = paused;
        if (paused || !m_idle || !canRead) {
            return Resume::nothing;
        }
        m_idle = false;
        return std::exchange(m_held, false) ? Resume::deliverHeld : Resume::readNext;
    }

private:
    bool m_paused = false; // the owner asked for no more frames
    bool m_idle = false;   // no read is under way because of that
    bool m_held = false;   // a whole frame read while paused waits to be delivered
};

} // namespace lw
