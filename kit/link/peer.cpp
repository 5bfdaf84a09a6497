#include "kit/link/peer.h"

#include "kit/link/strand_check.h"
#include "kit/wire/json_coding.h"
#include "platform/crypto.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <future>
#include <unordered_map>
#include <utility>

namespace lw {

namespace asio = boost::asio;

namespace {
// The byte form of a stream packet (kit/wire/packet.h): the tag, then the channel.
constexpr std::uint8_t streamTag = 0x01;
constexpr std::size_t streamHeaderSize = 4;
static_assert(Peer::streamFrameRoom == 1 + streamHeaderSize + crypto::tagSize);
static_assert(Peer::largestReplyFrame == Link::maxFrame - crypto::tagSize);

// The packet of the reply to call `id`.
Packet replyPacket(std::uint32_t id, Reply answer)
{
    return Packet{Message{MessageCase::Reply{id, std::move(answer)}}};
}

// The header of a stream frame on `channel`.
std::array<std::uint8_t, 1 + streamHeaderSize> streamHeader(std::uint32_t channel)
{
    return {streamTag, static_cast<std::uint8_t>(channel >> 24), static_cast<std::uint8_t>(channel >> 16),
            static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel)};
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Errors

namespace {

class PeerCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "lw.peer"; }
    std::string message(int value) const override
    {
        switch (static_cast<PeerError>(value)) {
        case PeerError::hostError:
            return "The Mac refused the request.";
        case PeerError::timedOut:
            return "The request timed out.";
        case PeerError::networkConnectionLost:
            return "The network connection was lost.";
        case PeerError::unreadableAnswer:
            return "The Mac sent something this version can't read.";
        case PeerError::keyRefused:
            return "The connection couldn't be verified. Pair again.";
        case PeerError::helloFailed:
            return "The connection couldn't be started.";
        }
        return "Unknown connection error.";
    }
};

// A handshake failure as one integer: the kind in the high byte, the status in the low one.
constexpr int handshakeValue(HandshakeFailure failure)
{
    return (static_cast<int>(failure.kind) + 1) << 8 |
           (failure.kind == HandshakeFailure::Kind::rejected ? static_cast<int>(failure.status) : 0);
}

constexpr HandshakeFailure handshakeOfValue(int value)
{
    return HandshakeFailure{static_cast<HandshakeFailure::Kind>((value >> 8) - 1),
                            static_cast<ServerHelloStatus>(value & 0xFF)};
}

bool isHandshakeValue(int value)
{
    const int kind = (value >> 8) - 1;
    const int status = value & 0xFF;
    if (kind < static_cast<int>(HandshakeFailure::Kind::rejected) ||
        kind > static_cast<int>(HandshakeFailure::Kind::declined)) {
        return false;
    }
    return status <= static_cast<int>(ServerHelloStatus::pending) &&
           (kind == static_cast<int>(HandshakeFailure::Kind::rejected) || status == 0);
}

class HandshakeCategory final : public std::error_category
{
public:
    const char* name() const noexcept override { return "lw.handshake"; }
    std::string message(int value) const override
    {
        if (!isHandshakeValue(value)) {
            return "Unknown handshake failure.";
        }
        return std::string(handshakeOfValue(value).sentence());
    }
};

const HandshakeCategory& handshakeCategory()
{
    static const HandshakeCategory category;
    return category;
}

} // namespace

const std::error_category& peerCategory() noexcept
{
    static const PeerCategory category;
    return category;
}

std::error_code make_error_code(PeerError error) noexcept
{
    return {static_cast<int>(error), peerCategory()};
}

std::error_code handshakeErrorCode(HandshakeFailure failure) noexcept
{
    return {handshakeValue(failure), handshakeCategory()};
}

std::optional<HandshakeFailure> handshakeFailureOf(std::error_code code) noexcept
{
    if (code.category() != handshakeCategory() || !isHandshakeValue(code.value())) {
        return std::nullopt;
    }
    return handshakeOfValue(code.value());
}

// ---------------------------------------------------------------------------------------------
// State

struct Peer::State
{
    State(const asio::any_io_executor& strand, Session s) : session(std::move(s)), pingTimer(strand) {}

    struct Waiting
    {
        CallCompletion done;
        std::unique_ptr<asio::steady_timer> timer;
        std::uint64_t serial = 0; // tells this call's time-out from that of an earlier call with the same id
    };

    Session session;
    std::uint32_t nextId = 1;
    std::uint64_t nextSerial = 0;
    std::unordered_map<std::uint32_t, Waiting> waiting;

    asio::steady_timer pingTimer;
    Clock::time_point nextTick;
    Clock::time_point lastHeard; // by the timing's clock; set when the peer is made
    Clock::time_point lastMoved; // the last tick that found the outbound queue empty or moving
    std::uint64_t lastProgress = 0;

    Handlers handlers;
    std::deque<std::pair<std::uint32_t, Call>> early;
    std::optional<std::vector<Topic>> earlySubscribe;

    // The other end's packets held back while the link's queue is over its high mark, with the
    // bytes each came in.
    std::deque<std::pair<Packet, std::size_t>> heldBack;
    std::size_t heldBackBytes = 0;

    // Replies that wait for room in the link's queue, in the order they were given.
    struct WaitingReply
    {
        std::uint32_t id;
        Data frame;
        std::shared_ptr<const void> hold;
    };
    std::deque<WaitingReply> waitingReplies;

    // A pong waits in the link's queue: it answers any ping that comes meanwhile too.
    bool pongUnwritten = false;

    bool started = false;
    bool openFailed = false;         // a frame failed to open: the link is closing, later frames are ignored
    bool authenticatedHeard = false; // onAuthenticated has run
    bool admitted = true;            // false while the computer has not admitted the device yet
    std::error_code closeError;

    // whenStreamDrained's callbacks: the channel, the level, the callback.
    struct DrainWaiter
    {
        std::uint32_t channel;
        std::size_t level;
        std::function<void()> drained;
    };
    std::vector<DrainWaiter> drainWaiters;
};

// ---------------------------------------------------------------------------------------------
// Making and starting

std::shared_ptr<Peer> Peer::make(std::shared_ptr<Link> link, Session session, Timing timing)
{
    return std::make_shared<Peer>(Token{}, std::move(link), std::move(session), timing);
}

Peer::Peer(Token, std::shared_ptr<Link> link, Session session, Timing timing)
    : m_link(std::move(link)), m_timing(timing),
      m_state(std::make_unique<State>(m_link->executor(), std::move(session)))
{
    m_state->lastHeard = now();
    m_state->lastMoved = m_state->lastHeard;
}

Peer::Clock::time_point Peer::now() const
{
    return m_timing.now ? m_timing.now() : Clock::now();
}

Peer::~Peer()
{
    // Nobody holds the peer any more, so no strand work of it is running. Calls still waiting
    // are finished on the strand, as every completion is, and the link is closed.
    const auto failure = make_error_code(PeerError::networkConnectionLost);
    for (auto& [id, waiting] : m_state->waiting) {
        asio::post(m_link->executor(), [done = std::move(waiting.done), failure] { done(failure, Reply{}); });
    }
    m_state->waiting.clear();
    m_link->close();
}

void Peer::start()
{
    if (m_state->started) {
        return;
    }
    m_state->started = true;
    std::weak_ptr<Peer> weak = weak_from_this();
    m_link->setOnFrame([weak](std::vector<std::uint8_t> frame) {
        if (auto self = weak.lock()) {
            self->receive(std::move(frame));
        }
    });
    m_link->setOnClose([weak](std::error_code error) {
        if (auto self = weak.lock()) {
            self->linkClosed(error);
        }
    });
    m_link->setOnQueueMoved([weak] {
        if (auto self = weak.lock()) {
            self->queueMoved();
        }
    });
    if (m_link->closed()) {
        // The link ended before the peer took it over; its close will not be reported again.
        linkClosed({});
        return;
    }
    scheduleTick(Clock::now() + m_timing.pingInterval);
}

// ---------------------------------------------------------------------------------------------
// Handlers

void Peer::install(Handlers handlers)
{
    asio::post(m_link->executor(), [weak = weak_from_this(), handlers = std::move(handlers)]() mutable {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        State& state = *self->m_state;
        if (self->m_closed.load()) {
            if (handlers.onClose) {
                handlers.onClose(state.closeError);
            }
            return;
        }
        state.handlers = std::move(handlers);
        if (state.handlers.onAuthenticated && self->m_authenticated.load() && !state.authenticatedHeard) {
            state.authenticatedHeard = true;
            auto onAuthenticated = state.handlers.onAuthenticated;
            onAuthenticated();
        }
        self->flushEarly();
    });
}

void Peer::flushEarly()
{
    State& state = *m_state;
    if (state.handlers.onCall) {
        auto early = std::exchange(state.early, {});
        for (auto& [id, call] : early) {
            if (!state.handlers.onCall) {
                break;
            }
            auto onCall = state.handlers.onCall;
            onCall(std::move(call), reply(id));
        }
    }
    if (state.earlySubscribe && state.handlers.onSubscribe) {
        auto topics = std::move(*state.earlySubscribe);
        state.earlySubscribe.reset();
        auto onSubscribe = state.handlers.onSubscribe;
        onSubscribe(std::move(topics));
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void Peer::receive(std::vector<std::uint8_t> frame)
{
    State& state = *m_state;
    if (m_closed.load() || state.openFailed) {
        return;
    }
    // Opened in place: the frame's own buffer becomes the plaintext, with no copy.
    try {
        state.session.openInto(frame, frame);
    } catch (const std::exception&) {
        // Tampered, replayed, reordered or forged: the session cannot resynchronise, so this
        // connection ends; nothing else (another connection, the process) is affected.
        state.openFailed = true;
        m_link->close();
        return;
    }
    Data plaintext = std::move(frame);
    state.lastHeard = now();
    if (!m_authenticated.load()) {
        // Before decoding: a first frame that opens proves the other end holds the session's
        // keys, even when its contents turn out to be unreadable.
        m_authenticated.store(true);
        raiseFrameLimitIfAdmitted();
        if (state.handlers.onAuthenticated) {
            state.authenticatedHeard = true;
            auto onAuthenticated = state.handlers.onAuthenticated;
            onAuthenticated();
        }
    }
    // Stream chunks are most of the bytes: they are handed on in the opened buffer itself
    // rather than copied out of it. Byte form: 01, the channel (4 bytes, big-endian), the bytes.
    const std::size_t size = plaintext.size();
    if (size >= 1 + streamHeaderSize && plaintext[0] == streamTag) {
        const bool holding = holdingBack();
        if (state.handlers.onStream || holding) {
            const std::uint32_t channel = std::uint32_t{plaintext[1]} << 24 |
                                          std::uint32_t{plaintext[2]} << 16 |
                                          std::uint32_t{plaintext[3]} << 8 | std::uint32_t{plaintext[4]};
            plaintext.erase(plaintext.begin(), plaintext.begin() + 1 + streamHeaderSize);
            if (holding) {
                holdBack(Packet{Packet::Stream{channel, std::move(plaintext)}}, size);
            } else {
                state.handlers.onStream(channel, std::move(plaintext));
            }
        }
        return;
    }
    Packet packet;
    try {
        packet = Packet::decode(plaintext);
    } catch (const std::exception&) {
        return; // a kind this version does not know: dropped without an answer
    }
    dispatch(std::move(packet), size);
}

void Peer::dispatch(Packet packet, std::size_t size)
{
    State& state = *m_state;
    if (std::holds_alternative<Packet::Ping>(packet.value)) {
        answerPing();
        return;
    }
    if (std::holds_alternative<Packet::Pong>(packet.value)) {
        return;
    }
    if (auto* message = std::get_if<Message>(&packet.value)) {
        if (auto* answer = std::get_if<MessageCase::Reply>(message)) {
            // The answer to one of this end's own calls adds nothing to the queue.
            const auto it = state.waiting.find(answer->id);
            if (it == state.waiting.end()) {
                return; // timed out already, never made, or answered twice
            }
            auto done = std::move(it->second.done);
            state.waiting.erase(it);
            done({}, std::move(answer->_1));
            return;
        }
    }
    if (holdingBack()) {
        holdBack(std::move(packet), size);
        return;
    }
    deliver(std::move(packet));
}

void Peer::answerPing()
{
    State& state = *m_state;
    if (state.pongUnwritten) {
        return; // the pong still waiting answers this ping too
    }
    state.pongUnwritten = true;
    const auto result = trySendNow(Packet{Packet::Pong{}}, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->m_state->pongUnwritten = false;
        }
    });
    if (result != SendResult::sent) {
        state.pongUnwritten = false;
    }
}

bool Peer::holdingBack() const
{
    return !m_state->heldBack.empty() || m_link->overHighMark();
}

void Peer::holdBack(Packet packet, std::size_t size)
{
    State& state = *m_state;
    state.heldBack.emplace_back(std::move(packet), size);
    state.heldBackBytes += size;
    if (state.heldBack.size() >= maxHeldBackPackets || state.heldBackBytes >= maxHeldBackBytes) {
        // An end that sends faster than it reads: what it sends waits in its own socket now.
        m_link->pauseReading(true);
    }
}

void Peer::queueMoved()
{
    State& state = *m_state;
    while (!m_closed.load() && !state.waitingReplies.empty() &&
           replyFits(state.waitingReplies.front().frame.size())) {
        auto next = std::move(state.waitingReplies.front());
        state.waitingReplies.pop_front();
        sendReplyFrame(next.id, std::move(next.frame), std::move(next.hold));
    }
    while (!m_closed.load() && !state.heldBack.empty() && !m_link->overHighMark()) {
        auto [packet, size] = std::move(state.heldBack.front());
        state.heldBack.pop_front();
        state.heldBackBytes -= size;
        deliver(std::move(packet));
    }
    if (!m_closed.load() && m_link->readPaused() && state.heldBack.size() < maxHeldBackPackets &&
        state.heldBackBytes < maxHeldBackBytes) {
        m_link->pauseReading(false);
    }
}

void Peer::deliver(Packet packet)
{
    State& state = *m_state;
    if (auto* stream = std::get_if<Packet::Stream>(&packet.value)) {
        if (state.handlers.onStream) {
            state.handlers.onStream(stream->channel, std::move(stream->bytes));
        }
        return;
    }
    auto* message = std::get_if<Message>(&packet.value);
    if (message == nullptr) {
        return;
    }
    if (auto* event = std::get_if<MessageCase::Event>(message)) {
        if (state.handlers.onEvent) {
            auto onEvent = state.handlers.onEvent;
            onEvent(std::move(event->_0));
        }
    } else if (auto* subscribe = std::get_if<MessageCase::Subscribe>(message)) {
        if (state.handlers.onSubscribe) {
            auto onSubscribe = state.handlers.onSubscribe;
            onSubscribe(std::move(subscribe->_0));
        } else {
            state.earlySubscribe = std::move(subscribe->_0);
        }
    } else if (auto* call = std::get_if<MessageCase::Call>(message)) {
        if (state.handlers.onCall) {
            auto onCall = state.handlers.onCall;
            onCall(std::move(call->_1), reply(call->id));
        } else if (state.early.size() >= maxEarlyCalls) {
            Reply busy = ReplyCase::Error{std::string(replySentence::busy)};
            sendReplyNow(call->id, *replyFrame(call->id, busy, largestReplyFrame), nullptr);
        } else {
            state.early.emplace_back(call->id, std::move(call->_1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Sending

void Peer::send(Packet packet)
{
    asio::post(m_link->executor(), [weak = weak_from_this(), packet = std::move(packet)] {
        if (auto self = weak.lock()) {
            self->sendNow(packet);
        }
    });
}

void Peer::sendNow(const Packet& packet)
{
    (void)trySendNow(packet);
}

Peer::SendResult Peer::trySendNow(const Packet& packet, Link::WrittenHandler written)
{
    if (m_closed.load()) {
        return SendResult::closed;
    }
    // The packet is written once into the buffer that goes to the link, with room for the tag,
    // and sealed there in place.
    Data frame;
    if (const auto* stream = std::get_if<Packet::Stream>(&packet.value)) {
        // The same bytes Packet::encode makes.
        const auto header = streamHeader(stream->channel);
        frame.reserve(stream->bytes.size() + streamFrameRoom);
        frame.assign(header.begin(), header.end());
        frame.insert(frame.end(), stream->bytes.begin(), stream->bytes.end());
    } else {
        try {
            frame = packet.encode(crypto::tagSize);
        } catch (const std::exception&) {
            return SendResult::unencodable;
        }
    }
    return sealAndSend(std::move(frame), std::move(written));
}

Peer::SendResult Peer::trySendStream(std::uint32_t channel, Data bytes, Link::WrittenHandler written)
{
    if (m_closed.load()) {
        return SendResult::closed;
    }
    const auto header = streamHeader(channel);
    if (bytes.capacity() - bytes.size() >= streamFrameRoom) {
        // Moving the bytes up by the header stays within the buffer: the chunk is never held
        // twice.
        bytes.insert(bytes.begin(), header.begin(), header.end());
        return sealAndSend(std::move(bytes), std::move(written));
    }
    Data frame;
    frame.reserve(bytes.size() + streamFrameRoom);
    frame.assign(header.begin(), header.end());
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    Data().swap(bytes);
    return sealAndSend(std::move(frame), std::move(written));
}

Peer::SendResult Peer::sealAndSend(Data frame, Link::WrittenHandler written)
{
    // The other end refuses a frame above the link's largest; sending one would cost the whole
    // connection, so the packet is not sealed at all (sealing would spend a counter).
    if (frame.size() > Link::maxFrame - crypto::tagSize) {
        return SendResult::tooLarge;
    }
    try {
        m_state->session.sealInto(frame, frame);
    } catch (const std::exception&) {
        // The counter is exhausted (a nonce would repeat) or the cipher failed: this session
        // cannot send any more.
        m_link->close();
        return SendResult::sealFailed;
    }
    m_link->sendNow(std::move(frame), std::move(written));
    return SendResult::sent;
}

Peer::ReplyFunction Peer::reply(std::uint32_t id)
{
    return ReplyFunction(weak_from_this(), id);
}

void Peer::ReplyFunction::operator()(Reply reply, std::shared_ptr<const void> hold) const
{
    if (const auto self = m_peer.lock(); !self || self->isClosed()) {
        return;
    }
    // Encoded here: the strand is shared by every connection of its I/O thread, and a large
    // reply's text (tens of megabytes of Base64) would hold up all of them while it is made.
    auto frame = encode(reply);
    if (!frame) {
        // The caller would otherwise lose its connection to an oversize frame.
        Reply tooLarge = ReplyCase::Error{std::string(peerSentence::replyTooLarge)};
        frame = encode(tooLarge);
    }
    send(std::move(*frame), std::move(hold));
}

std::optional<Data> Peer::ReplyFunction::encode(Reply& reply, std::size_t limit) const
{
    return replyFrame(m_id, reply, std::min(limit, largestReplyFrame));
}

void Peer::ReplyFunction::send(Data frame, std::shared_ptr<const void> hold) const
{
    auto self = m_peer.lock();
    if (!self || self->isClosed()) {
        return;
    }
    asio::post(self->m_link->executor(),
               [weak = m_peer, id = m_id, frame = std::move(frame), hold = std::move(hold)]() mutable {
                   if (auto peer = weak.lock()) {
                       peer->sendReplyNow(id, std::move(frame), std::move(hold));
                   }
               });
}

std::optional<Data> Peer::replyFrame(std::uint32_t id, Reply& answer, std::size_t limit)
{
    Packet packet = replyPacket(id, std::move(answer));
    try {
        return packet.encode(crypto::tagSize, limit);
    } catch (const json::TooLargeError&) {
        // Left as it was, for a caller that encodes it again with more room.
        answer = std::move(std::get<MessageCase::Reply>(std::get<Message>(packet.value))._1);
        return std::nullopt;
    } catch (const std::exception&) {
        // The caller would otherwise wait for its time-out.
        return replyPacket(id, ReplyCase::Error{std::string(peerSentence::unencodableReply)}).encode(crypto::tagSize);
    }
}

void Peer::sendReplyNow(std::uint32_t id, Data frame, std::shared_ptr<const void> hold)
{
    if (m_closed.load()) {
        return;
    }
    State& state = *m_state;
    if (!state.waitingReplies.empty() || !replyFits(frame.size())) {
        // A phone reading slowly gets its answers late, in order, rather than losing its
        // connection to a queue past its bound.
        state.waitingReplies.push_back(State::WaitingReply{id, std::move(frame), std::move(hold)});
        return;
    }
    sendReplyFrame(id, std::move(frame), std::move(hold));
}

bool Peer::replyFits(std::size_t size) const
{
    const std::size_t queued = m_link->bytesUnwritten();
    return queued == 0 || (size <= replyQueueRoom && queued <= replyQueueRoom - size);
}

void Peer::sendReplyFrame(std::uint32_t id, Data frame, std::shared_ptr<const void> hold)
{
    // The hold goes with the frame: its handler is dropped, and the hold with it, once the
    // frame has been written or the link has dropped it.
    Link::WrittenHandler written;
    if (hold) {
        written = [hold = std::move(hold)] {};
    }
    if (sealAndSend(std::move(frame), std::move(written)) == SendResult::tooLarge) {
        // The caller would otherwise lose its connection to an oversize frame.
        (void)trySendNow(replyPacket(id, ReplyCase::Error{std::string(peerSentence::replyTooLarge)}));
    }
}

void Peer::sendEvent(Event event)
{
    send(Packet{Message{MessageCase::Event{std::move(event)}}});
}

std::size_t Peer::sendStream(std::uint32_t channel, Data bytes)
{
    const std::size_t size = bytes.size() + streamFrameRoom;
    std::size_t unsent = 0;
    {
        std::lock_guard lock(m_streamLock);
        unsent = m_unsentStream[channel] += size;
    }
    asio::post(m_link->executor(),
               [weak = weak_from_this(), channel, size, bytes = std::move(bytes)]() mutable {
                   auto self = weak.lock();
                   if (!self) {
                       return;
                   }
                   const auto result = self->trySendStream(channel, std::move(bytes), [weak, channel, size] {
                       if (auto peer = weak.lock()) {
                           peer->streamWritten(channel, size);
                       }
                   });
                   if (result != SendResult::sent) {
                       self->streamWritten(channel, size);
                   }
               });
    return unsent;
}

std::size_t Peer::unsentStream(std::uint32_t channel) const
{
    std::lock_guard lock(m_streamLock);
    const auto found = m_unsentStream.find(channel);
    return found == m_unsentStream.end() ? 0 : found->second;
}

void Peer::whenStreamDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained)
{
    asio::post(m_link->executor(), [weak = weak_from_this(), channel, level, drained = std::move(drained)]() mutable {
        auto self = weak.lock();
        if (!self || self->m_closed.load()) {
            return;
        }
        if (self->unsentStream(channel) <= level) {
            drained();
            return;
        }
        self->m_state->drainWaiters.push_back({channel, level, std::move(drained)});
    });
}

void Peer::streamWritten(std::uint32_t channel, std::size_t bytes)
{
    std::size_t unsent = 0;
    {
        std::lock_guard lock(m_streamLock);
        const auto found = m_unsentStream.find(channel);
        if (found == m_unsentStream.end()) {
            return;
        }
        found->second -= std::min(found->second, bytes);
        unsent = found->second;
        if (unsent == 0) {
            m_unsentStream.erase(found);
        }
    }
    auto& waiters = m_state->drainWaiters;
    if (waiters.empty() || m_closed.load()) {
        return;
    }
    std::vector<std::function<void()>> ready;
    std::erase_if(waiters, [&](State::DrainWaiter& waiter) {
        if (waiter.channel != channel || unsent > waiter.level) {
            return false;
        }
        ready.push_back(std::move(waiter.drained));
        return true;
    });
    for (auto& drained : ready) {
        drained();
    }
}

void Peer::subscribe(std::vector<Topic> topics)
{
    send(Packet{Message{MessageCase::Subscribe{std::move(topics)}}});
}

// ---------------------------------------------------------------------------------------------
// Calls

void Peer::call(Call request, Clock::duration timeout, CallCompletion done)
{
    asio::post(m_link->executor(), [weak = weak_from_this(), request = std::move(request), timeout,
                                    done = std::move(done)]() mutable {
        auto self = weak.lock();
        if (!self) {
            done(make_error_code(PeerError::networkConnectionLost), Reply{});
            return;
        }
        self->startCall(std::move(request), timeout, std::move(done));
    });
}

void Peer::startCall(Call request, Clock::duration timeout, CallCompletion done)
{
    State& state = *m_state;
    if (m_closed.load()) {
        done(make_error_code(PeerError::networkConnectionLost), Reply{});
        return;
    }
    std::uint32_t id = state.nextId;
    // Only after four billion calls with one of them still unanswered could the number be
    // taken; skipping it keeps every waiting call reachable by its reply.
    while (state.waiting.contains(id)) {
        ++id;
    }
    state.nextId = id + 1; // wraps from 4,294,967,295 to 0
    const std::uint64_t serial = ++state.nextSerial;
    auto timer = std::make_unique<asio::steady_timer>(m_link->executor());
    timer->expires_after(timeout);
    timer->async_wait([weak = weak_from_this(), id, serial](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->callTimedOut(id, serial);
        }
    });
    state.waiting.emplace(id, State::Waiting{std::move(done), std::move(timer), serial});
    sendNow(Packet{Message{MessageCase::Call{id, std::move(request)}}});
}

void Peer::callTimedOut(std::uint32_t id, std::uint64_t serial)
{
    State& state = *m_state;
    const auto it = state.waiting.find(id);
    if (it == state.waiting.end() || it->second.serial != serial) {
        return; // the reply came first
    }
    auto done = std::move(it->second.done);
    state.waiting.erase(it);
    done(make_error_code(PeerError::timedOut), Reply{});
}

Reply Peer::callAndWait(Call request, Clock::duration timeout)
{
    if (runningOnIoThread(m_link->executor())) {
        throw std::logic_error("Peer::callAndWait on an I/O thread would wait for itself");
    }
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    call(std::move(request), timeout, [promise](std::error_code error, Reply answer) {
        if (error) {
            promise->set_exception(std::make_exception_ptr(std::system_error(error)));
        } else {
            promise->set_value(std::move(answer));
        }
    });
    return future.get();
}

void Peer::setNextCallIdForTesting(std::uint32_t id)
{
    asio::post(m_link->executor(), [weak = weak_from_this(), id] {
        if (auto self = weak.lock()) {
            self->m_state->nextId = id;
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Liveness

void Peer::scheduleTick(Clock::time_point at)
{
    State& state = *m_state;
    state.nextTick = at;
    state.pingTimer.expires_at(at);
    state.pingTimer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->tick();
        }
    });
}

void Peer::tick()
{
    State& state = *m_state;
    if (m_closed.load()) {
        return;
    }
    // The monotonic clock: a wall-clock jump must neither close a healthy connection nor keep a
    // dead one.
    const auto at = now();
    const std::uint64_t progress = m_link->outboundProgress();
    if (progress != state.lastProgress || m_link->framesUnwritten() == 0) {
        state.lastProgress = progress;
        state.lastMoved = at;
    }
    // A frame that a relay may hold whole gets the time it takes at a slow pace, for both rules:
    // the other end's pings can wait behind it at the relay too.
    const auto allowance = m_link->stallAllowance();
    if (at - state.lastMoved > m_timing.stallLimit + allowance) {
        m_link->close();
        return;
    }
    if (m_link->readPaused()) {
        // Its frames are not being read: what it takes of ours shows it is there.
        state.lastHeard = std::max(state.lastHeard, state.lastMoved);
    }
    if (at - state.lastHeard > m_timing.silenceLimit + allowance) {
        m_link->close();
        return;
    }
    sendNow(Packet{Packet::Ping{}});
    scheduleTick(state.nextTick + m_timing.pingInterval);
}

// ---------------------------------------------------------------------------------------------
// Closing

void Peer::close()
{
    m_link->close();
}

void Peer::linkClosed(std::error_code error)
{
    State& state = *m_state;
    if (m_closed.load()) {
        return;
    }
    m_closed.store(true);
    state.closeError = error;
    state.pingTimer.cancel();

    auto waiting = std::exchange(state.waiting, {});
    const auto failure = error ? error : make_error_code(PeerError::networkConnectionLost);
    for (auto& [id, call] : waiting) {
        call.timer.reset();
        call.done(failure, Reply{});
    }

    state.drainWaiters.clear();
    // Replies still waiting give their holds back; packets held back are not handed on.
    state.waitingReplies.clear();
    state.heldBack.clear();
    state.heldBackBytes = 0;
    // The early queue and a kept subscription stay: only a refusal of the device reads them.
    auto handlers = std::exchange(state.handlers, {});
    if (handlers.onClose) {
        handlers.onClose(error);
    }
}

// ---------------------------------------------------------------------------------------------
// Admission helpers (used by accept)

void Peer::awaitAdmission()
{
    m_state->admitted = false;
}

void Peer::admit()
{
    m_state->admitted = true;
    raiseFrameLimitIfAdmitted();
}

void Peer::raiseFrameLimitIfAdmitted()
{
    if (m_state->admitted && m_authenticated.load() && m_link->currentMaxFrame() < Link::maxFrame) {
        m_link->setMaxFrame(Link::maxFrame);
    }
}

void Peer::rejectQueuedCalls(std::string_view sentence, Clock::duration delay)
{
    auto early = std::exchange(m_state->early, {});
    for (auto& [id, call] : early) {
        (void)trySendNow(replyPacket(id, ReplyCase::Error{std::string(sentence)}));
    }
    // The timer holds the peer, so the replies get their time to leave even when nobody else
    // keeps the connection.
    auto timer = std::make_shared<asio::steady_timer>(m_link->executor(), delay);
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) { self->close(); });
}

} // namespace lw
