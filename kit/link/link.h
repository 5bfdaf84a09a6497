#pragma once

// A Link turns one stream connection into a sequence of whole frames in both directions.
// Two framings exist: a 4-byte big-endian length before each frame on plain TCP (the local
// network) and one binary WebSocket message per frame (the relay service). Everything above
// it (the unsealed hellos, then sealed packets) only sees frames; the link never looks inside.
//
// Thread-safety: every link lives on its own Asio strand. Every callback (onReady, onFrame,
// onClose) and every completion runs there. send(), close(), setMaxFrame(), start() and the
// read-only accessors may be called from any thread; send() and close() post to the strand,
// so frames leave in the order send() was called. The callback setters must be called before
// start() or on the link's strand.
//
// Lifetime: a link is held through std::shared_ptr. Its own pending operations hold it only
// weakly, so a link that nobody holds any more stops delivering and its connection closes.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lw {

namespace mdns {
struct ServiceEndpoint;
}

class LinkTransport;

// Link-level causes of a close that are not the network's own errors. `badMessage` is the
// same condition as the handshake's "bad message" failure: a peer that breaks the framing.
enum class LinkError
{
    badMessage = 1, // a length header above the link's current limit, or a WebSocket message too big
    invalidUrl,     // a WebSocket URL that is not ws:// or wss:// with a host
    frameTooLarge,  // send() of a frame whose length does not fit the 4-byte header
    sendQueueFull,  // the peer stopped reading and the outbound queue reached its bound
};

const std::error_category& linkCategory() noexcept;
std::error_code make_error_code(LinkError error) noexcept;

struct WebSocketLinkOptions
{
    // A PEM file of extra certificate authorities trusted on top of the system's default
    // trust store (tests use it for a certificate authority they make themselves).
    std::string extraTrustedCaFile;
    // How long a WebSocket connection may take to open (TCP, TLS and the upgrade).
    std::chrono::milliseconds openTimeout{std::chrono::seconds{30}};
};

class Link : public std::enable_shared_from_this<Link>
{
public:
    enum class Framing
    {
        lengthPrefixed,
        websocket
    };

    // The largest frame a link accepts (inclusive): 48 MiB, enough for the largest file and
    // screen replies. Owners lower it with setMaxFrame() while the peer is unauthenticated.
    static constexpr std::size_t maxFrame = 50'331'648;

    // A link whose peer stops reading is closed with LinkError::sendQueueFull once this many
    // bytes wait to be written, so a stalled phone cannot make the host buffer without end.
    // Two whole maximum frames still fit, so a large reply behind another never trips it.
    static constexpr std::size_t maxQueuedBytes = 2 * maxFrame;

    // A link whose queue holds more than queueHighMark bytes is over its mark until no more than
    // queueLowMark do (overHighMark()): its owner stops taking on work that would add to it (the
    // peer holds back the other end's calls), while the link goes on reading, so the other end's
    // pings are still heard.
    static constexpr std::size_t queueHighMark = 4 * 1024 * 1024;
    static constexpr std::size_t queueLowMark = 1024 * 1024;

    // How long a TCP connection may take to be made (name resolution included).
    static constexpr std::chrono::milliseconds defaultConnectTimeout{std::chrono::seconds{6}};

    // Labels of the two kinds of strand, for logs and tests.
    static constexpr std::string_view connectedLabel = "lwk.link";
    static constexpr std::string_view acceptedLabel = "lwk.host.link";

    using WebSocketOptions = WebSocketLinkOptions;

    using ReadyHandler = std::function<void()>;
    using FrameHandler = std::function<void(std::vector<std::uint8_t> frame)>;
    // An empty error_code means the link ended without an error.
    using CloseHandler = std::function<void(std::error_code error)>;
    // Runs on the strand once a frame has been handed to the connection (written to the socket,
    // or to the WebSocket); never for a frame the link drops because it closed.
    using WrittenHandler = std::function<void()>;
    // Runs on the strand each time frames have left the outbound queue.
    using QueueMovedHandler = std::function<void()>;

    // A length-prefixed TCP link to a host name or address, on a new strand of `executor`.
    // Keep-alive (first probe after 15 s idle) and no-delay are on. Not started.
    static std::shared_ptr<Link> connect(boost::asio::any_io_executor executor, std::string host,
                                         std::uint16_t port,
                                         std::chrono::milliseconds connectTimeout = defaultConnectTimeout);

    // The same for a service found by the host browser.
    static std::shared_ptr<Link> connect(boost::asio::any_io_executor executor,
                                         const mdns::ServiceEndpoint& endpoint,
                                         std::chrono::milliseconds connectTimeout = defaultConnectTimeout);

    // A WebSocket link to a ws:// or wss:// URL (scheme compared without regard to case). wss
    // verifies the server's certificate chain against the trust store, sends the host name
    // for SNI and checks that the certificate names the host. Any other URL gives a link that
    // closes with LinkError::invalidUrl when started. Not started.
    static std::shared_ptr<Link> connect(boost::asio::any_io_executor executor, std::string_view url,
                                         WebSocketOptions options = {});

    // Wraps an already made transport (the listener's accepted sockets); not started.
    Link(std::shared_ptr<LinkTransport> transport, Framing framing, std::string_view label);
    ~Link();

    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void setOnReady(ReadyHandler handler);
    void setOnFrame(FrameHandler handler);
    void setOnClose(CloseHandler handler);
    void setOnQueueMoved(QueueMovedHandler handler);

    // Connects (when this side connects) and starts receiving once the connection is ready.
    // Only the first call counts.
    void start();

    // Sends one frame. Nothing is sent once the link is closed. `written`, when given, runs once
    // the frame has left the link's queue, so an owner can tell how much of what it sent still
    // waits there.
    void send(std::vector<std::uint8_t> frame, WrittenHandler written = {});
    // The same for code on the strand: the frame is in the queue when it returns, so an owner
    // that weighs the queue before sending sees its own frames counted. Strand only.
    void sendNow(std::vector<std::uint8_t> frame, WrittenHandler written = {});

    // Ends the link; onClose runs once, without an error, unless it already ran.
    void close();

    // The largest frame the link accepts from now on (capped at maxFrame). A length header
    // or WebSocket message above it closes the link with LinkError::badMessage.
    void setMaxFrame(std::size_t limit);
    std::size_t currentMaxFrame() const;

    // How far the outbound queue has moved: a number that grows whenever the other end takes
    // bytes (as its TCP acknowledges them, where the kernel tells) or frames leave the queue.
    // Strand only.
    std::uint64_t outboundProgress() const;
    // Frames given to send() and not yet written, and their bytes. Strand only.
    std::size_t framesUnwritten() const { return m_unwritten.size(); }
    std::size_t bytesUnwritten() const { return m_queuedBytes; }
    // Whether the queue went over queueHighMark and has not come down to queueLowMark since.
    // Strand only.
    bool overHighMark() const { return m_overHighMark; }
    // How long the frame being written may show no progress on top of a stall limit: none where
    // the bytes counted reach the reader as they go (a socket to the phone); where a relay in
    // between may hold whole frames (WebSocket), the time that frame takes at `slowPace` bytes a
    // second, so a large reply to a phone on a slow relay is not taken for a stall. Strand only.
    static constexpr std::size_t slowPace = 32 * 1024;
    std::chrono::steady_clock::duration stallAllowance() const;
    // Stops reading the other end's frames (after the one being delivered) until called with
    // false: an owner holding back work it cannot take on yet. Strand only.
    void pauseReading(bool paused);
    bool readPaused() const;

    bool closed() const { return m_closed.load(); }
    Framing framing() const { return m_framing; }
    const std::string& label() const { return m_label; }
    // The link's strand: callbacks run here, and owners post their own work here.
    const boost::asio::any_io_executor& executor() const { return m_executor; }

private:
    void startOnStrand();
    void sendOnStrand(std::vector<std::uint8_t> frame, WrittenHandler written);
    void transportWritten(std::size_t frames);
    void transportReady();
    void transportFrame(std::vector<std::uint8_t> frame);
    void shutdown(std::error_code error);

    const std::shared_ptr<LinkTransport> m_transport;
    const boost::asio::any_io_executor m_executor;
    const Framing m_framing;
    const std::string m_label;

    // Held through shared_ptr so a callback can replace or clear its own handler while it runs.
    std::shared_ptr<const ReadyHandler> m_onReady;
    std::shared_ptr<const FrameHandler> m_onFrame;
    std::shared_ptr<const CloseHandler> m_onClose;
    std::shared_ptr<const QueueMovedHandler> m_onQueueMoved;

    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_startRequested{false};
    bool m_shutDown = false; // strand only
    // One entry for each frame given to the transport and not yet reported written (strand only).
    std::deque<WrittenHandler> m_unwritten;
    std::deque<std::size_t> m_unwrittenBytes; // their sizes, alongside (strand only)
    std::uint64_t m_framesWritten = 0; // strand only
    std::size_t m_queuedBytes = 0;     // the sum of m_unwrittenBytes (strand only)
    bool m_overHighMark = false;       // strand only
};

} // namespace lw

template <>
struct std::is_error_code_enum<lw::LinkError> : std::true_type
{
};
