#pragma once

// Peer: one encrypted connection after the handshake, the same object on the computer and on
// the phone. It owns the Link and the Session the handshake produced, opens every incoming
// frame, decodes its Packet and dispatches it: calls to the owner with a reply function,
// replies to the calls this end waits for, events, subscriptions and stream chunks to the
// owner's handlers, pings to an immediate pong. It seals and sends packets for any thread,
// numbers this end's own calls and fails them after their time-out, and closes the connection
// after a silence.
//
// Three ways in:
//  - Peer::accept (computer): answers a phone's hello on a freshly accepted link, asks the
//    owner for its verdict, and hands over a started peer, asks the user, or refuses.
//  - Peer::connect (phone): sends the hello, completes the handshake, starts the peer and makes
//    the first call, `hello`, whose answer describes the computer.
//  - Peer::make + start: a peer around a session made elsewhere (tests).
//
// Thread-safety: a peer and its link share the link's strand, and every change of the peer's
// state happens there: receiving, sealing, sending, call numbering and time-outs, liveness
// ticks, closing. Every handler (the installed Handlers, call completions, and the callbacks of
// accept and connect) runs on that strand; an owner that needs another thread hops there
// itself. send(), reply functions, call(), sendEvent(), sendStream(), subscribe(), install()
// and close() may be called from any thread: they post their work to the strand, so packets
// sent from one thread are sealed, and leave, in the order sent. isClosed() and
// authenticated() may be read from any thread. start() and sendNow() are for the strand only.
//
// Lifetime: the owner's std::shared_ptr keeps a peer alive; the link, timers, posted work and
// reply functions hold it only weakly. A peer that is dropped closes its link, and calls still
// waiting fail with networkConnectionLost.

#include "kit/link/handshake.h"
#include "kit/link/identity.h"
#include "kit/link/link.h"
#include "kit/link/session.h"
#include "kit/model/device.h"
#include "kit/model/value.h"
#include "kit/wire/call.h"
#include "kit/wire/event.h"
#include "kit/wire/handshake_failure.h"
#include "kit/wire/message.h"
#include "kit/wire/packet.h"
#include "kit/wire/reply.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace lw {

// Why a call or a connection failed, when it is not the link's own error.
enum class PeerError
{
    // The computer answered the first call with an error sentence; the sentence is in the
    // connect result's errorText.
    hostError = 1,
    // No answer within the time-out.
    timedOut,
    // The connection was already closed, or closed while waiting, without an error of its own.
    networkConnectionLost,
    // The computer's answer to the hello is not a readable ServerHello.
    unreadableAnswer,
    // The key library refused a key the computer sent, or the key agreement failed.
    keyRefused,
    // The hello could not be made or written.
    helloFailed,
};

const std::error_category& peerCategory() noexcept;
std::error_code make_error_code(PeerError error) noexcept;

// Handshake failures as error codes (category "lw.handshake"), so a connect failure is one
// std::error_code whatever its cause; message() is the failure's sentence.
std::error_code handshakeErrorCode(HandshakeFailure failure) noexcept;
// The failure behind a code made by handshakeErrorCode, else nothing.
std::optional<HandshakeFailure> handshakeFailureOf(std::error_code code) noexcept;

// The sentences a peer answers with instead of a reply that cannot leave.
namespace peerSentence {
inline constexpr std::string_view unencodableReply = "The Mac couldn't encode this answer.";
inline constexpr std::string_view replyTooLarge = "This answer is too large to send.";
} // namespace peerSentence

// The liveness schedule. Both ends run it and answer every ping, so a healthy connection hears
// a frame at least every pingInterval; a silent one is closed at the first tick after more
// than silenceLimit without an opened frame. Tests shorten both, or keep the limit and move
// the clock themselves.
struct PeerTiming
{
    std::chrono::steady_clock::duration pingInterval = std::chrono::seconds{10};
    std::chrono::steady_clock::duration silenceLimit = std::chrono::seconds{35};
    // A connection whose outbound queue holds frames and has not moved for longer than this is
    // closed at a tick: the other end stopped reading, and what waits for it (large replies and
    // their shares of the host's reply budget) is dropped. Progress is what the other end takes,
    // byte by byte where the socket tells. While the peer has stopped reading (the other end's
    // held-back work is at its bound), its taking our bytes counts as hearing it; a frame that a
    // relay may hold whole adds its time at a slow pace (Link::stallAllowance) to both limits.
    std::chrono::steady_clock::duration stallLimit = std::chrono::seconds{60};
    // The clock silence is measured on; empty means std::chrono::steady_clock::now. It must be
    // monotonic: a wall-clock jump would otherwise close healthy connections or keep dead
    // ones. The ticks themselves always run on the steady clock. Called on the link's strand.
    std::function<std::chrono::steady_clock::time_point()> now = {};
};

// The delays of host-side admission besides the hello wait (which the caller passes).
struct AcceptTiming
{
    PeerTiming peer;
    // A refusal's answer gets this long to leave before the link is closed.
    std::chrono::steady_clock::duration refusalClose = std::chrono::milliseconds{300};
    // The error replies of a declined device get this long to leave.
    std::chrono::steady_clock::duration declineClose = std::chrono::milliseconds{400};
    // After `ok`, the phone's first sealed frame must open within this long, or the link is
    // closed: a known device is answered before it proves it holds its key, and its public key
    // travels in clear in every hello, so anyone could otherwise hold a connection by naming it.
    // A phone sends its first call as soon as it has the answer.
    std::chrono::steady_clock::duration proofTimeout = std::chrono::seconds{5};
};

// The delays of the phone's connect besides its time-out (which the caller passes).
struct ConnectTiming
{
    PeerTiming peer;
    // How long the first call may wait while the user at the computer decides.
    std::chrono::steady_clock::duration approvalWait = std::chrono::seconds{120};
};

class Peer : public std::enable_shared_from_this<Peer>
{
    struct Token
    {
    };

public:
    using Clock = std::chrono::steady_clock;
    using Timing = PeerTiming;

    // Calls that arrive before the owner has installed its call handler wait, up to this many;
    // later ones are answered "Busy", so a phone cannot make the computer hold calls without end.
    static constexpr std::size_t maxEarlyCalls = 64;

    // The largest frame accepted from a connection until it has authenticated and its device is
    // admitted: the hello and the calls of a device nobody approved yet can come from anyone on
    // the network or the relay. Real hellos are under 1 KiB and a phone's first sealed frame is
    // its small hello call, so no phone notices.
    static constexpr std::size_t unadmittedMaxFrame = 64 * 1024;

    // What a stream frame adds to its bytes: the tag and the channel before them, the seal's tag
    // after. sendStream() seals bytes whose buffer has this much spare capacity where they lie,
    // so a sender that reserves it has its chunk sent without a second copy.
    static constexpr std::size_t streamFrameRoom = 1 + 4 + 16;

    // The longest reply frame a link carries, before the seal's tag.
    static constexpr std::size_t largestReplyFrame = Link::maxFrame - 16;
    // The room the largest reply frame leaves for the JSON text of its one long value, escapes
    // included (json::dataTextSize, json::stringTextSize).
    static constexpr std::size_t largestReplyValueText = largestReplyFrame - replyEnvelopeBytes;

    // A reply joins the link's queue only while the queue is empty or the reply fits in this much
    // with what waits there; otherwise it waits its turn in the peer, in order, and its caller
    // gets it late. The rest of the link's bound (Link::maxQueuedBytes) stays for events, stream
    // chunks and pongs, so replies a slow phone has not read yet never close its connection.
    static constexpr std::size_t replyQueueRoom = Link::maxFrame;

    // While the link's queue is over its high mark, the other end's calls, subscriptions, events
    // and stream chunks are held back, in order, and handed on once it is down to its low mark;
    // pings are still answered. Past this many packets, or bytes, held back the link stops
    // reading altogether until they have been handed on.
    static constexpr std::size_t maxHeldBackPackets = 64;
    static constexpr std::size_t maxHeldBackBytes = Link::queueLowMark;

    // Answers one call of the other end; see reply(). Copyable, and callable from any thread.
    // The reply's packet is encoded on the calling thread; only sealing and writing it happen on
    // the strand, which every connection of its I/O thread shares. An owner whose reply may be
    // large calls it from a thread where that encoding holds up nobody else.
    class ReplyFunction
    {
    public:
        ReplyFunction() = default;
        void operator()(Reply reply) const { (*this)(std::move(reply), nullptr); }
        // The same, keeping `hold` until the reply's frame has left the link's queue or was
        // dropped: an owner that accounts for the memory of large replies lets go of it then,
        // not while the frame still waits for a slow reader.
        void operator()(Reply reply, std::shared_ptr<const void> hold) const;

        // The two halves of the above, for an owner that encodes on a thread of its choosing:
        // the reply's frame, at most `limit` bytes long, or nothing when it would be longer (the
        // size is counted while the text is written, so nothing larger is ever made). A reply
        // that cannot be encoded becomes the sentence that says so. Any thread.
        // The reply is used up when a frame is made, and left as it was when it would be longer.
        std::optional<Data> encode(Reply& reply, std::size_t limit = largestReplyFrame) const;
        // Sends a frame made by encode(), keeping `hold` as above. Any thread.
        void send(Data frame, std::shared_ptr<const void> hold = nullptr) const;

    private:
        friend class Peer;
        ReplyFunction(std::weak_ptr<Peer> peer, std::uint32_t id) : m_peer(std::move(peer)), m_id(id) {}
        std::weak_ptr<Peer> m_peer;
        std::uint32_t m_id = 0;
    };
    using CallHandler = std::function<void(Call call, ReplyFunction reply)>;
    using EventHandler = std::function<void(Event event)>;
    using SubscribeHandler = std::function<void(std::vector<Topic> topics)>;
    using StreamHandler = std::function<void(std::uint32_t channel, Data bytes)>;
    // An empty code: the connection ended without an error of its own.
    using CloseHandler = std::function<void(std::error_code error)>;
    using AuthenticatedHandler = std::function<void()>;
    // `error` is empty when `reply` is the other end's answer.
    using CallCompletion = std::function<void(std::error_code error, Reply reply)>;

    // The owner's handlers, installed together in one step (see install()). An empty slot
    // means "not set": events and stream chunks are dropped, calls wait in the early queue, a
    // subscription is kept until a subscribe handler is installed.
    struct Handlers
    {
        CallHandler onCall;
        EventHandler onEvent;
        SubscribeHandler onSubscribe;
        StreamHandler onStream;
        CloseHandler onClose;
        AuthenticatedHandler onAuthenticated;
    };

    // ------------------------------------------------------------------------------------
    // Computer side: admission.

    // The owner's verdict on one hello.
    struct Admission
    {
        bool known = false;        // the device's key belongs to a paired device
        bool revoked = false;      // the device was paired and has been removed since
        std::optional<Data> token; // the current pairing invite's token, if one is current
        bool askAllowed = false;   // asking the user is allowed for this link (LAN: yes, relay: no)
    };

    // The owner answers through this, from any thread, exactly once.
    using AdmissionAnswer = std::function<void(Admission admission)>;
    // Called once on the link's strand with the hello; must return at once and answer later
    // (the computer reads its state on its main queue, and nothing may block a strand).
    using AdmissionFunction =
        std::function<void(const Handshake::ClientHello& hello, AdmissionAnswer answer)>;
    // An admitted connection: the started peer, the hello, and whether the device is new (a
    // valid pairing proof or the user's approval) rather than already paired.
    using AcceptHandler =
        std::function<void(std::shared_ptr<Peer> peer, Handshake::ClientHello hello, bool isNew)>;
    // The connection did not come up: a refusal status, or nothing for every other failure.
    using FailHandler = std::function<void(std::optional<ServerHelloStatus> status)>;
    // The user's answer; any thread, only the first call counts.
    using DecideFunction = std::function<void(bool allow)>;
    // Ask the user to approve the device, showing the six-digit code; must not block.
    using AskHandler =
        std::function<void(Handshake::ClientHello hello, std::string code, DecideFunction decide)>;

    // Turns a freshly accepted, unstarted link into an admitted peer, or refuses it. Returns at
    // once; the outcome arrives through exactly one of onFail, onAccept and onAsk (after onAsk,
    // the decision leads to onAccept or to the refusal of the queued calls; onFail is then not
    // called). `helloTimeout` bounds the wait for the phone's first frame (the host passes 8 s).
    // Without onAsk the status `pending` is never chosen. Frames are capped at
    // unadmittedMaxFrame until the peer has authenticated and its device is admitted.
    static void accept(std::shared_ptr<Link> link, Identity identity, AdmissionFunction admission,
                       AcceptHandler onAccept, Clock::duration helloTimeout, FailHandler onFail,
                       AskHandler onAsk = {}, AcceptTiming timing = {});

    // ------------------------------------------------------------------------------------
    // Phone side: connect.

    // What the phone connects to: the computer's raw public key (from the invite, or from the
    // paired computer it stored) and, when pairing by invite, the invite's token.
    struct Target
    {
        Data hostKey;
        std::optional<Data> pairToken;
    };

    struct ConnectResult
    {
        std::shared_ptr<Peer> peer; // started; empty when the connection failed
        HostInfo host;              // the computer's answer to the hello call
        std::error_code error;      // why it failed; empty on success
        std::string errorText;      // one sentence for the user: error.message(), or the computer's own

        explicit operator bool() const { return peer != nullptr; }
    };

    using ConnectCompletion = std::function<void(ConnectResult result)>;
    // Called with the six-digit code when the computer asks its user.
    using PhoneAskHandler = std::function<void(std::string code)>;

    // Runs the phone's half of the handshake over an unstarted link, starts the peer and calls
    // `hello` with `name`. `timeout` bounds the handshake and, unless the user at the computer
    // is asked, the first call. Asking is wanted when onAsk is given and there is no pairing
    // token. `done` runs once, on the link's strand. Failures: PeerError::timedOut or
    // networkConnectionLost, the link's error, PeerError::unreadableAnswer, keyRefused,
    // helloFailed, a handshake code (version, rejected(status), declined after `pending`, auth
    // when the first call gets another kind of answer), or PeerError::hostError with the
    // computer's sentence.
    static void connect(std::shared_ptr<Link> link, Identity device, Target target, std::string name,
                        std::string platform, Clock::duration timeout, PhoneAskHandler onAsk,
                        ConnectCompletion done, ConnectTiming timing = {});

    // The same, waiting for the result. Never on an I/O thread: the result needs one.
    static ConnectResult connectAndWait(std::shared_ptr<Link> link, Identity device, Target target,
                                        std::string name, std::string platform, Clock::duration timeout,
                                        PhoneAskHandler onAsk = {}, ConnectTiming timing = {});

    // ------------------------------------------------------------------------------------
    // The connection.

    // A peer around a link the handshake started and the session it produced. Not started.
    static std::shared_ptr<Peer> make(std::shared_ptr<Link> link, Session session, Timing timing = {});

    Peer(Token, std::shared_ptr<Link> link, Session session, Timing timing);
    ~Peer();

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Takes over the link's frame and close handlers and starts the liveness timer. Once, on
    // the link's strand, right after make().
    void start();

    // Installs all the owner's handlers in one step, replacing any earlier ones, on the strand:
    // then the calls waiting in the early queue go to onCall in arrival order, each with its own
    // reply function, and after them a kept subscription to onSubscribe. onAuthenticated runs
    // once per connection: when the first frame opens, or here when that already happened with
    // no handler to hear it. On a peer that has already closed, onClose runs at once with the
    // close's error and nothing is kept, so an owner that installs late still learns of the end.
    void install(Handlers handlers);

    // Encodes, seals and sends a packet. A packet that cannot be encoded, or whose sealed frame
    // would exceed the link's largest frame, is dropped; nothing is sent once closed.
    void send(Packet packet);
    // The same for code already on the strand.
    void sendNow(const Packet& packet);

    // Calls the other end. `done` runs once on the strand: with the reply, or with timedOut
    // after `timeout`, with networkConnectionLost when the peer is or becomes closed without an
    // error, or with the link's error.
    void call(Call call, Clock::duration timeout, CallCompletion done);
    // The same, waiting for the reply; throws std::system_error with the failure. Never on an
    // I/O thread.
    Reply callAndWait(Call call, Clock::duration timeout);

    // The reply function for the other end's call `id`. It holds the peer weakly and may be
    // called from any thread. A reply that cannot be encoded, or would be too large to send, is
    // answered with an error sentence (peerSentence) instead, so the caller is not left waiting.
    ReplyFunction reply(std::uint32_t id);

    void sendEvent(Event event);
    // Sends stream bytes and answers how many bytes the channel's unsent frames now hold, this
    // one included: each chunk counts with its frame's header and tag (streamFrameRoom), from
    // this call until its frame has left the link's queue (or was dropped). A sender that reads
    // from somewhere faster than the other end takes its bytes stops at its own bound and waits
    // for whenStreamDrained(). The frame is made in the bytes' own buffer when its capacity
    // leaves streamFrameRoom; otherwise they are copied into a frame and their buffer is freed
    // at once.
    std::size_t sendStream(std::uint32_t channel, Data bytes);
    // The bytes the channel's unsent frames hold now.
    std::size_t unsentStream(std::uint32_t channel) const;
    // Runs `drained` once, on the strand, as soon as the channel's unsent frames hold at most
    // `level` bytes (at once when that is so already). Never runs once the peer has closed.
    void whenStreamDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained);
    // The complete set of topics this end wants events for.
    void subscribe(std::vector<Topic> topics);

    // Closes the link; the peer then ends as for any other close.
    void close();

    bool isClosed() const { return m_closed.load(); }
    // True once a frame from the other end has opened with the session keys.
    bool authenticated() const { return m_authenticated.load(); }
    const std::shared_ptr<Link>& link() const { return m_link; }

    // For tests: the number the next call of this end gets (normally counting from 1).
    void setNextCallIdForTesting(std::uint32_t id);

    struct State; // strand-only state, in peer.cpp

private:
    friend struct AcceptState;

    void receive(std::vector<std::uint8_t> frame);
    // `size`: the opened frame's bytes, which a packet held back counts as.
    void dispatch(Packet packet, std::size_t size);
    // Hands a packet of the other end to the owner's handlers.
    void deliver(Packet packet);
    // Whether the other end's work waits: the link's queue is over its high mark, or earlier
    // packets wait still. Strand only.
    bool holdingBack() const;
    void holdBack(Packet packet, std::size_t size);
    // Frames left the link's queue: waiting replies that fit now go, and held-back packets are
    // handed on once the queue is down to its low mark.
    void queueMoved();
    void answerPing();
    void linkClosed(std::error_code error);
    void tick();
    void scheduleTick(Clock::time_point at);
    void flushEarly();
    // The frame of the reply to call `id`, with room for the seal's tag, or nothing when it would
    // pass `limit`; a reply that cannot be encoded becomes the sentence that says so. Any thread.
    static std::optional<Data> replyFrame(std::uint32_t id, Reply& answer, std::size_t limit);
    // Seals and sends a reply's frame; one too large to send is answered with the sentence that
    // says so instead.
    void sendReplyNow(std::uint32_t id, Data frame, std::shared_ptr<const void> hold);
    // Whether a reply frame of `size` bytes may join the link's queue now (replyQueueRoom).
    bool replyFits(std::size_t size) const;
    void sendReplyFrame(std::uint32_t id, Data frame, std::shared_ptr<const void> hold);
    void startCall(Call call, Clock::duration timeout, CallCompletion done);
    void callTimedOut(std::uint32_t id, std::uint64_t serial);
    // The device is not admitted yet: the link's frame limit stays low until admit().
    void awaitAdmission();
    // Raises the link's frame limit once the peer is both admitted and authenticated.
    void admit();
    void raiseFrameLimitIfAdmitted();
    // Answers every queued early call with `sentence`, then closes the link after `delay`.
    void rejectQueuedCalls(std::string_view sentence, Clock::duration delay);

    enum class SendResult
    {
        sent,
        closed,
        unencodable,
        tooLarge,
        sealFailed
    };
    SendResult trySendNow(const Packet& packet, Link::WrittenHandler written = {});
    // Stream bytes, sealed in their own buffer when it has the room (see streamFrameRoom).
    SendResult trySendStream(std::uint32_t channel, Data bytes, Link::WrittenHandler written);
    // Seals an encoded packet in place and hands it to the link.
    SendResult sealAndSend(Data frame, Link::WrittenHandler written);
    // `bytes` of the channel's stream left the link's queue or were dropped. Strand only.
    void streamWritten(std::uint32_t channel, std::size_t bytes);
    // The time by the timing's clock (the steady clock unless a test gave its own).
    Clock::time_point now() const;

    const std::shared_ptr<Link> m_link;
    const Timing m_timing;
    std::unique_ptr<State> m_state;
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_authenticated{false};
    // Unsent stream bytes per channel; only channels with some are present.
    mutable std::mutex m_streamLock;
    std::unordered_map<std::uint32_t, std::size_t> m_unsentStream; // guarded by m_streamLock
};

} // namespace lw

template <>
struct std::is_error_code_enum<lw::PeerError> : std::true_type
{
};
