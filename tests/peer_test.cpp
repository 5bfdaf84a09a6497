// The encrypted connection on its own, over an in-memory link pair with real sessions: the far
// end is driven by hand, so every frame the peer gets and every frame it sends is checked.

#include "kit/link/peer.h"
#include "tests/support/io_threads.h"
#include "tests/support/memory_link.h"
#include "tests/support/process.h"
#include "tests/support/raw_end.h"
#include "tests/support/test_values.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::RawEnd;

struct SessionPair
{
    Session mine;
    Session theirs;
};

SessionPair sessionPair()
{
    const crypto::SymmetricKey one(randomBytes(32));
    const crypto::SymmetricKey two(randomBytes(32));
    return {Session(one, two), Session(two, one)};
}

using test::callPacket;

Packet replyPacket(std::uint32_t id, Reply reply)
{
    return Packet{Message{MessageCase::Reply{id, std::move(reply)}}};
}

Packet subscribePacket(std::vector<Topic> topics)
{
    return Packet{Message{MessageCase::Subscribe{std::move(topics)}}};
}

std::size_t countOf(const RawEnd::Seen& seen, std::size_t index)
{
    std::size_t count = 0;
    for (const auto& packet : seen.packets) {
        count += packet.value.index() == index ? 1 : 0;
    }
    return count;
}
constexpr std::size_t pingIndex = 2;
constexpr std::size_t pongIndex = 3;

// Everything the peer hands its owner, and whether each handler ran on the link's strand.
struct Record
{
    struct CallSeen
    {
        Call call;
        Peer::ReplyFunction reply;
    };
    std::vector<CallSeen> calls;
    std::vector<Event> events;
    std::vector<std::pair<std::uint32_t, Data>> streams;
    std::vector<std::vector<Topic>> subscriptions;
    std::vector<std::error_code> closes;
    int authenticated = 0;
    bool offStrand = false;
    // In the order the handlers ran: "call", "subscribe".
    std::vector<std::string> order;
};

class Recorder
{
public:
    Peer::Handlers handlers(const std::shared_ptr<Link>& link, bool withCalls = true)
    {
        auto state = m_state;
        auto strand = link->executor();
        auto note = [state, strand](auto change) {
            {
                std::lock_guard lock(state->mutex);
                const auto* target = strand.target<boost::asio::strand<boost::asio::any_io_executor>>();
                if (target == nullptr || !target->running_in_this_thread()) {
                    state->record.offStrand = true;
                }
                change(state->record);
            }
            state->changed.notify_all();
        };
        Peer::Handlers h;
        if (withCalls) {
            h.onCall = [note](Call call, Peer::ReplyFunction reply) {
                note([&](Record& r) {
                    r.calls.push_back({std::move(call), std::move(reply)});
                    r.order.push_back("call");
                });
            };
        }
        h.onEvent = [note](Event event) { note([&](Record& r) { r.events.push_back(std::move(event)); }); };
        h.onStream = [note](std::uint32_t channel, Data bytes) {
            note([&](Record& r) { r.streams.emplace_back(channel, std::move(bytes)); });
        };
        h.onSubscribe = [note](std::vector<Topic> topics) {
            note([&](Record& r) {
                r.subscriptions.push_back(std::move(topics));
                r.order.push_back("subscribe");
            });
        };
        h.onClose = [note](std::error_code error) { note([&](Record& r) { r.closes.push_back(error); }); };
        h.onAuthenticated = [note] { note([](Record& r) { ++r.authenticated; }); };
        return h;
    }

    Record record() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->record;
    }

    bool waitFor(const std::function<bool(const Record&)>& predicate,
                 std::chrono::milliseconds timeout = 10s) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->record); });
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Record record;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The outcome of one call the peer made. Its state outlives the test body, since a peer
// dropped at the end of a test still finishes its waiting calls.
class CallOutcome
{
public:
    Peer::CallCompletion completion()
    {
        return [inner = m_inner](std::error_code error, Reply reply) {
            if (inner->completions.fetch_add(1) == 0) {
                inner->promise.set_value({error, std::move(reply)});
            }
        };
    }

    std::optional<std::pair<std::error_code, Reply>> wait(std::chrono::milliseconds timeout = 10s)
    {
        if (m_inner->future.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return m_inner->future.get();
    }

    int completions() const { return m_inner->completions.load(); }

private:
    struct Inner
    {
        std::promise<std::pair<std::error_code, Reply>> promise;
        std::future<std::pair<std::error_code, Reply>> future = promise.get_future();
        std::atomic<int> completions{0};
    };
    std::shared_ptr<Inner> m_inner = std::make_shared<Inner>();
};

PeerTiming slowTiming()
{
    // Liveness stays out of the way of tests about something else.
    return {std::chrono::hours{1}, std::chrono::hours{2}};
}

class PeerTest : public ::testing::Test
{
protected:
    void startPeer(PeerTiming timing = slowTiming())
    {
        links = test::makeMemoryLinkPair(io.executor());
        auto sessions = sessionPair();
        other = std::make_unique<RawEnd>(links.b);
        other->setSession(std::move(sessions.theirs));
        links.a->start();
        peer = Peer::make(links.a, std::move(sessions.mine), timing);
        std::promise<void> started;
        boost::asio::post(links.a->executor(), [&] {
            peer->start();
            started.set_value();
        });
        started.get_future().wait();
    }

    void install(bool withCalls = true) { peer->install(recorder.handlers(peer->link(), withCalls)); }

    // Waits until the far end has received `count` packets.
    bool waitPackets(std::size_t count)
    {
        return other->waitFor([count](const RawEnd::Seen& s) { return s.packets.size() >= count; });
    }

    // A round trip through the peer's strand: everything sent before it has been handled.
    void roundTrip()
    {
        const auto pongs = countOf(other->seen(), pongIndex);
        other->send(Packet{Packet::Ping{}});
        ASSERT_TRUE(other->waitFor([&](const RawEnd::Seen& s) { return countOf(s, pongIndex) > pongs; }));
    }

    // Runs `fn` on the peer's strand and answers its result.
    template <class F>
    auto onStrand(F fn)
    {
        std::promise<decltype(fn())> result;
        boost::asio::post(peer->link()->executor(), [&] { result.set_value(fn()); });
        return result.get_future().get();
    }

    // Everything the far end has sent so far has been handled by the peer: a pass through the far
    // end's strand (which hands its frames over) and then through the peer's.
    void settle()
    {
        std::promise<void> far;
        boost::asio::post(other->link()->executor(), [&] { far.set_value(); });
        far.get_future().wait();
        onStrand([] { return true; });
    }

    // Stops the far end taking the peer's frames and fills the peer's queue past its high mark.
    void fillQueueUnread()
    {
        links.stopTakingFromA(true);
        (void)peer->sendStream(7, Data(Link::queueHighMark + 1024, 's'));
        ASSERT_TRUE(nettest::waitUntil([&] { return onStrand([&] { return peer->link()->overHighMark(); }); },
                                       std::chrono::seconds{10}));
    }

    nettest::IoThreads io{3};
    test::MemoryLinkPair links;
    Recorder recorder;
    std::shared_ptr<Peer> peer;
    std::unique_ptr<RawEnd> other;
};

TEST_F(PeerTest, HandsEachKindOfPacketToItsHandler)
{
    struct Case
    {
        const char* name;
        Packet incoming;
        std::function<bool(const Record&)> handled;
    };
    const std::vector<Case> cases = {
        {"event", Packet{Message{MessageCase::Event{EventCase::Notice{"hi"}}}},
         [](const Record& r) {
             return r.events.size() == 1 && r.events[0] == Event{EventCase::Notice{"hi"}};
         }},
        {"stream", Packet{Packet::Stream{1'000'001, Data{'a', 'b'}}},
         [](const Record& r) {
             return r.streams.size() == 1 && r.streams[0] == std::pair{1'000'001U, Data{'a', 'b'}};
         }},
        {"empty stream chunk", Packet{Packet::Stream{7, {}}},
         [](const Record& r) {
             return r.streams.size() == 1 && r.streams[0].first == 7 && r.streams[0].second.empty();
         }},
        {"subscribe", subscribePacket({Topic::machine, Topic::runs}),
         [](const Record& r) {
             return r.subscriptions == std::vector<std::vector<Topic>>{{Topic::machine, Topic::runs}};
         }},
        {"call", callPacket(42, CallCase::Machine{}),
         [](const Record& r) { return r.calls.size() == 1 && r.calls[0].call == Call{CallCase::Machine{}}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = Recorder{};
        startPeer();
        install();
        other->send(c.incoming);
        EXPECT_TRUE(recorder.waitFor(c.handled));
        roundTrip();
        const auto record = recorder.record();
        EXPECT_FALSE(record.offStrand);
        EXPECT_EQ(record.authenticated, 1);
        EXPECT_TRUE(record.closes.empty());
    }
}

TEST_F(PeerTest, AReplyFunctionAnswersItsOwnCallFromAnyThread)
{
    startPeer();
    install();
    other->send(callPacket(7, CallCase::Machine{}));
    other->send(callPacket(9, CallCase::Containers{}));
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 2; }));
    auto calls = recorder.record().calls;
    std::thread([&] { calls[1].reply(ReplyCase::Text{"nine"}); }).join();
    std::thread([&] { calls[0].reply(ReplyCase::Text{"seven"}); }).join();
    ASSERT_TRUE(waitPackets(2));
    const auto replies = other->replies();
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].id, 9U);
    EXPECT_EQ(replies[0]._1, Reply{ReplyCase::Text{"nine"}});
    EXPECT_EQ(replies[1].id, 7U);
    EXPECT_EQ(replies[1]._1, Reply{ReplyCase::Text{"seven"}});
}

TEST_F(PeerTest, AnswersPingsWhileNoHandlerIsSetAndDropsWhatNobodyTakes)
{
    startPeer();
    other->send(Packet{Packet::Ping{}});
    ASSERT_TRUE(other->waitFor([](const RawEnd::Seen& s) { return countOf(s, pongIndex) == 1; }));

    // No event or stream handler: dropped. A reply nobody waits for: ignored. A frame that
    // opens but is no packet: dropped without an answer. None of it closes the connection.
    install(/*withCalls=*/false);
    peer->install({});
    other->send(Packet{Message{MessageCase::Event{EventCase::Notice{"nobody listens"}}}});
    other->send(Packet{Packet::Stream{3, Data{1, 2, 3}}});
    other->send(replyPacket(99, ReplyCase::Ok{}));
    other->sendSealed(Data{0x09, 0x00});
    other->sendSealed(Data{0x00, '{'});
    roundTrip();
    EXPECT_FALSE(peer->isClosed());
    const auto seen = other->seen();
    EXPECT_EQ(seen.packets.size(), 2U) << "only the two pongs";
    const auto record = recorder.record();
    EXPECT_TRUE(record.events.empty());
    EXPECT_TRUE(record.streams.empty());
}

TEST_F(PeerTest, AFirstFrameThatOpensButIsNoPacketStillAuthenticates)
{
    startPeer();
    install();
    EXPECT_FALSE(peer->authenticated());
    other->sendSealed(Data{0xFF});
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.authenticated == 1; }));
    EXPECT_TRUE(peer->authenticated());
    roundTrip();
    EXPECT_FALSE(peer->isClosed());
    EXPECT_EQ(recorder.record().authenticated, 1);
}

TEST_F(PeerTest, AFrameThatDoesNotOpenClosesTheConnectionAndNeverAuthenticates)
{
    struct Case
    {
        const char* name;
        std::function<Data(RawEnd&)> frame;
    };
    const std::vector<Case> cases = {
        {"garbage", [](RawEnd&) { return Data(40, 0x5A); }},
        {"shorter than a tag", [](RawEnd&) { return Data(15, 0); }},
        {"one flipped bit",
         [](RawEnd& end) {
             auto sealed = end.seal(Packet{Packet::Ping{}});
             sealed[0] ^= 0x01;
             return sealed;
         }},
        {"a frame from later in the stream",
         [](RawEnd& end) {
             (void)end.seal(Packet{Packet::Ping{}});
             return end.seal(Packet{Packet::Ping{}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = Recorder{};
        startPeer();
        install();
        other->sendRaw(c.frame(*other));
        ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
        EXPECT_FALSE(peer->authenticated());
        EXPECT_TRUE(peer->isClosed());
        const auto record = recorder.record();
        EXPECT_EQ(record.authenticated, 0);
        EXPECT_EQ(record.closes, std::vector<std::error_code>{std::error_code{}});
        EXPECT_TRUE(other->waitClosed());
    }
}

TEST_F(PeerTest, SixtyFourEarlyCallsWaitAndTheSixtyFifthIsBusy)
{
    startPeer();
    for (std::uint32_t id = 1; id <= 65; ++id) {
        other->send(callPacket(id, CallCase::Hello{"call " + std::to_string(id)}));
    }
    ASSERT_TRUE(waitPackets(1));
    auto replies = other->replies();
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].id, 65U);
    EXPECT_EQ(replies[0]._1, Reply{ReplyCase::Error{"Busy"}});

    other->send(callPacket(66, CallCase::Hello{"call 66"}));
    ASSERT_TRUE(waitPackets(2));
    EXPECT_EQ(other->replies().at(1).id, 66U) << "later calls are refused too while the 64 wait";

    install();
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 64; }));
    auto calls = recorder.record().calls;
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(calls[i].call, Call{CallCase::Hello{"call " + std::to_string(i + 1)}});
        calls[i].reply(ReplyCase::Text{std::to_string(i + 1)});
    }
    ASSERT_TRUE(waitPackets(66));
    replies = other->replies();
    for (std::size_t i = 2; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i]._1, Reply{ReplyCase::Text{std::to_string(replies[i].id)}});
    }
}

TEST_F(PeerTest, OnlyTheLastEarlySubscriptionIsKeptAndArrivesAfterTheQueuedCalls)
{
    startPeer();
    other->send(subscribePacket({Topic::machine}));
    other->send(callPacket(1, CallCase::Runs{}));
    other->send(subscribePacket({Topic::runs}));
    other->send(callPacket(2, CallCase::Repos{}));
    roundTrip();
    install();
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.order.size() == 3; }));
    const auto record = recorder.record();
    EXPECT_EQ(record.order, (std::vector<std::string>{"call", "call", "subscribe"}));
    EXPECT_EQ(record.subscriptions, std::vector<std::vector<Topic>>{{Topic::runs}});
}

TEST_F(PeerTest, OnAuthenticatedRunsOnceEvenWhenInstalledAfterTheFirstFrame)
{
    startPeer();
    roundTrip(); // the first frame opens while no handler is set
    EXPECT_TRUE(peer->authenticated());
    install();
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.authenticated == 1; }));
    roundTrip();
    install();
    roundTrip();
    EXPECT_EQ(recorder.record().authenticated, 1);
}

TEST_F(PeerTest, CallsAreNumberedFromOneAndTimeOutWhenUnanswered)
{
    startPeer();
    install();
    CallOutcome first;
    peer->call(CallCase::Machine{}, 50ms, first.completion());
    const auto outcome = first.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, make_error_code(PeerError::timedOut));
    const auto seen = other->seen();
    ASSERT_EQ(seen.packets.size(), 1U);
    const auto& sent = std::get<MessageCase::Call>(std::get<Message>(seen.packets[0].value));
    EXPECT_EQ(sent.id, 1U);

    // The late reply to call 1 is ignored; call 2 gets its own.
    other->send(replyPacket(1, ReplyCase::Text{"late"}));
    CallOutcome second;
    peer->call(CallCase::Ports{}, 10s, second.completion());
    ASSERT_TRUE(waitPackets(2));
    other->send(replyPacket(2, ReplyCase::Text{"second"}));
    const auto answered = second.wait();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(answered->first);
    EXPECT_EQ(answered->second, Reply{ReplyCase::Text{"second"}});
    EXPECT_EQ(first.completions(), 1);
}

TEST_F(PeerTest, TheCallAfterNumber4294967295IsNumberedZero)
{
    startPeer();
    peer->setNextCallIdForTesting(std::numeric_limits<std::uint32_t>::max());
    CallOutcome a;
    CallOutcome b;
    peer->call(CallCase::Machine{}, 10s, a.completion());
    peer->call(CallCase::Machine{}, 10s, b.completion());
    ASSERT_TRUE(waitPackets(2));
    const auto seen = other->seen();
    EXPECT_EQ(std::get<MessageCase::Call>(std::get<Message>(seen.packets[0].value)).id, 4'294'967'295U);
    EXPECT_EQ(std::get<MessageCase::Call>(std::get<Message>(seen.packets[1].value)).id, 0U);
}

TEST_F(PeerTest, ClosingFailsEachWaitingCallOnceAndEndsOnce)
{
    startPeer();
    install();
    std::array<CallOutcome, 3> calls;
    for (auto& call : calls) {
        peer->call(CallCase::Machine{}, 10s, call.completion());
    }
    ASSERT_TRUE(waitPackets(3));
    other->link()->close(); // the other end goes away without an error
    for (auto& call : calls) {
        const auto outcome = call.wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->first, make_error_code(PeerError::networkConnectionLost));
    }
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
    EXPECT_TRUE(peer->isClosed());

    // After the end: a call fails at once, sending does nothing, closing again changes nothing.
    CallOutcome late;
    peer->call(CallCase::Machine{}, 10s, late.completion());
    const auto outcome = late.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, make_error_code(PeerError::networkConnectionLost));
    peer->sendEvent(EventCase::Notice{"gone"});
    peer->close();
    std::promise<void> drained;
    boost::asio::post(peer->link()->executor(), [&] { drained.set_value(); });
    drained.get_future().wait();
    for (auto& call : calls) {
        EXPECT_EQ(call.completions(), 1);
    }
    EXPECT_EQ(recorder.record().closes.size(), 1U);
}

TEST_F(PeerTest, InstallingOnAClosedPeerReportsTheEndAtOnce)
{
    startPeer();
    other->link()->close();
    ASSERT_TRUE(other->waitClosed());
    // The fixture keeps the peer past this body, and a handler installed before the peer saw
    // the end is kept and runs later: what it writes to is shared with it.
    auto ended = std::make_shared<std::promise<std::error_code>>();
    Peer::Handlers handlers;
    handlers.onClose = [ended](std::error_code error) { ended->set_value(error); };
    // The peer learns of the end on its strand; install until it has.
    for (int attempt = 0; attempt < 1000 && !peer->isClosed(); ++attempt) {
        std::this_thread::yield();
    }
    peer->install(std::move(handlers));
    auto future = ended->get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(future.get());
}

TEST_F(PeerTest, ADroppedPeerFailsItsWaitingCalls)
{
    startPeer();
    CallOutcome call;
    peer->call(CallCase::Machine{}, 10s, call.completion());
    ASSERT_TRUE(waitPackets(1));
    peer.reset();
    const auto outcome = call.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->first, make_error_code(PeerError::networkConnectionLost));
    EXPECT_TRUE(other->waitClosed());
}

TEST_F(PeerTest, RepliesThatCannotLeaveAreAnsweredWithASentence)
{
    startPeer();
    install();
    other->send(callPacket(1, CallCase::Machine{}));
    other->send(callPacket(2, CallCase::FileRead{"/big", 0}));
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 2; }));
    auto calls = recorder.record().calls;

    MachineSnapshot snapshot;
    snapshot.cpu = std::numeric_limits<double>::quiet_NaN();
    calls[0].reply(ReplyCase::Machine{snapshot});
    // A text one byte longer than fits the largest frame once encoded and sealed.
    const auto emptySize = Packet{Message{MessageCase::Reply{2, ReplyCase::Text{""}}}}.encode().size();
    const std::size_t fits = Link::maxFrame - crypto::tagSize - emptySize;
    calls[1].reply(ReplyCase::Text{std::string(fits + 1, 'a')});

    ASSERT_TRUE(other->waitFor([](const RawEnd::Seen& s) { return s.packets.size() >= 2; }, 120s));
    const auto replies = other->replies();
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].id, 1U);
    EXPECT_EQ(replies[0]._1, Reply{ReplyCase::Error{"The Mac couldn't encode this answer."}});
    EXPECT_EQ(replies[1].id, 2U);
    EXPECT_EQ(replies[1]._1, Reply{ReplyCase::Error{"This answer is too large to send."}});

    // Other packets that cannot leave are dropped, and the connection goes on.
    peer->sendEvent(EventCase::Machine{snapshot});
    peer->sendStream(1, Data(Link::maxFrame, 0));
    roundTrip();
    EXPECT_FALSE(peer->isClosed());
    EXPECT_EQ(other->seen().unopened, 0);
}

TEST_F(PeerTest, PacketsSentFromManyThreadsAreSealedInCounterOrder)
{
    startPeer();
    constexpr std::uint32_t threads = 8;
    constexpr std::uint32_t perThread = 250;
    std::vector<std::thread> senders;
    for (std::uint32_t t = 0; t < threads; ++t) {
        senders.emplace_back([this, t] {
            for (std::uint32_t i = 0; i < perThread; ++i) {
                peer->sendStream(t, Data{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(waitPackets(threads * perThread));
    const auto seen = other->seen();
    EXPECT_EQ(seen.unopened, 0) << "every frame opened, so every frame left in counter order";
    std::vector<int> next(threads, 0);
    for (const auto& packet : seen.packets) {
        const auto& stream = std::get<Packet::Stream>(packet.value);
        const int index = stream.bytes[0] << 8 | stream.bytes[1];
        EXPECT_EQ(index, next[stream.channel]++) << "packets of one thread leave in the order sent";
    }
}

TEST_F(PeerTest, PingsWhileHeardAndClosesAfterTheSilenceLimit)
{
    const PeerTiming timing{30ms, 300ms};
    startPeer(timing);
    install();

    // Answer each ping for longer than the silence limit: the connection stays.
    const auto started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastAnswer = started;
    for (std::size_t pings = 1; pings <= 15; ++pings) {
        ASSERT_TRUE(other->waitFor([&](const RawEnd::Seen& s) { return countOf(s, pingIndex) >= pings; }));
        other->send(Packet{Packet::Pong{}});
        lastAnswer = std::chrono::steady_clock::now();
    }
    EXPECT_GT(lastAnswer - started, timing.silenceLimit);
    EXPECT_FALSE(peer->isClosed());

    // Then fall silent: closed at the first tick after the limit, not before it.
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
    ASSERT_TRUE(other->waitClosed());
    const auto silence = other->seen().closedAt - lastAnswer;
    EXPECT_GT(silence, timing.silenceLimit);
    EXPECT_LT(silence, timing.silenceLimit + timing.pingInterval + 2s);
    EXPECT_GT(countOf(other->seen(), pingIndex), 15U) << "pings went on while silent, until the close";
}

// A clock the test moves by hand. It counts how often it was read at its current time, so a
// test can wait until the liveness tick has looked at the time it set.
class ManualClock
{
public:
    std::chrono::steady_clock::time_point now()
    {
        std::lock_guard lock(m_mutex);
        ++m_readsSinceMove;
        m_changed.notify_all();
        return m_start + m_offset;
    }

    void advanceTo(std::chrono::steady_clock::duration offset)
    {
        std::lock_guard lock(m_mutex);
        m_offset = offset;
        m_readsSinceMove = 0;
    }

    bool waitReads(int reads)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_readsSinceMove >= reads; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration m_offset{};
    int m_readsSinceMove = 0;
};

// The real limits, on a clock the test moves: silence is measured from the last opened frame,
// exactly 35 s of it is tolerated and anything more closes the connection at the next tick.
TEST_F(PeerTest, ClosesOnlyAfterMoreThanThirtyFiveSecondsOfSilenceByItsClock)
{
    auto clock = std::make_shared<ManualClock>();
    PeerTiming timing;
    timing.pingInterval = 5ms;
    timing.now = [clock] { return clock->now(); };
    ASSERT_EQ(timing.silenceLimit, 35s);
    startPeer(timing);
    install();

    // Three ticks saw each time. When a tick closes, the link's close is queued ahead of the
    // next tick, which then never comes: a third read proves the first two kept the connection.
    const auto ticksSeeNoClose = [&] {
        EXPECT_TRUE(clock->waitReads(3));
        EXPECT_FALSE(peer->isClosed());
    };
    ticksSeeNoClose();
    clock->advanceTo(35s);
    ticksSeeNoClose();

    // A frame heard at 35 s starts the silence again.
    roundTrip();
    clock->advanceTo(70s);
    ticksSeeNoClose();
    const auto pingsBefore = countOf(other->seen(), pingIndex);
    EXPECT_GT(pingsBefore, 0U) << "each tick that kept the connection sent a ping";

    clock->advanceTo(70s + 1ms);
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
    EXPECT_EQ(recorder.record().closes, std::vector<std::error_code>{std::error_code{}});
    EXPECT_TRUE(other->waitClosed());
}

// A chunk whose buffer leaves room for the frame is sealed where it lies, any other is copied
// into a frame: either way the other end opens every frame and reads the bytes sent.
TEST_F(PeerTest, StreamBytesArriveWholeWhetherOrNotTheirBufferHasRoomForTheFrame)
{
    startPeer();
    install();
    const std::size_t size = 70'000;
    const std::vector<std::size_t> spares = {0, Peer::streamFrameRoom - 1, Peer::streamFrameRoom,
                                             Peer::streamFrameRoom + 4096};
    std::vector<Packet> expected;
    for (std::uint32_t i = 0; i < spares.size(); ++i) {
        Data bytes;
        bytes.reserve(size + spares[i]);
        for (std::size_t b = 0; b < size; ++b) {
            bytes.push_back(static_cast<std::uint8_t>(b * 7 + i));
        }
        expected.push_back(Packet{Packet::Stream{i + 1, bytes}});
        EXPECT_EQ(peer->sendStream(i + 1, std::move(bytes)), size + Peer::streamFrameRoom)
            << "spare " << spares[i];
    }
    ASSERT_TRUE(waitPackets(spares.size()));
    const auto seen = other->seen();
    EXPECT_EQ(seen.unopened, 0);
    EXPECT_EQ(seen.packets, expected);
    for (std::uint32_t i = 0; i < spares.size(); ++i) {
        auto drained = std::make_shared<std::promise<void>>();
        peer->whenStreamDrained(i + 1, 0, [drained] { drained->set_value(); });
        EXPECT_EQ(drained->get_future().wait_for(10s), std::future_status::ready) << "spare " << spares[i];
    }
}

TEST_F(PeerTest, StreamBytesCountAsUnsentPerChannelUntilTheirFrameHasLeft)
{
    startPeer();
    install();
    EXPECT_EQ(peer->sendStream(5, Data(1000, 'a')), 1000u + Peer::streamFrameRoom)
        << "the frame's own bytes count";
    EXPECT_EQ(peer->sendStream(6, Data(10, 'b')), 10u + Peer::streamFrameRoom)
        << "each channel counts its own";
    auto drained = std::make_shared<std::promise<void>>();
    peer->whenStreamDrained(5, 0, [drained] { drained->set_value(); });
    ASSERT_EQ(drained->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(peer->unsentStream(5), 0u);
    ASSERT_TRUE(waitPackets(2));
    EXPECT_TRUE(other->waitFor([](const RawEnd::Seen& s) {
        return s.packets.size() >= 2 && s.packets[0] == Packet{Packet::Stream{5, Data(1000, 'a')}} &&
               s.packets[1] == Packet{Packet::Stream{6, Data(10, 'b')}};
    }));

    // A closed peer sends nothing, counts nothing as waiting and calls back no more.
    peer->close();
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
    (void)peer->sendStream(5, Data(100, 'c'));
    std::atomic<bool> late = false;
    peer->whenStreamDrained(5, 0, [&late] { late = true; });
    auto afterClose = std::make_shared<std::promise<void>>();
    boost::asio::post(peer->link()->executor(), [afterClose] { afterClose->set_value(); });
    afterClose->get_future().wait();
    EXPECT_EQ(peer->unsentStream(5), 0u);
    EXPECT_FALSE(late.load());
}

// While the peer's own queue is over its high mark (the other end reads nothing), the other
// end's calls, subscriptions and stream chunks wait, in order, and reach the owner once the queue
// is down to its low mark; pings are still read, and one waiting pong answers them all.
TEST_F(PeerTest, WhileItsQueueIsOverTheMarkTheOtherEndsWorkWaitsInOrderAndPingsAreRead)
{
    startPeer();
    install();
    fillQueueUnread();

    other->send(callPacket(1, CallCase::Hello{"first"}));
    other->send(subscribePacket({Topic::runs}));
    other->send(Packet{Packet::Stream{3, Data{'x'}}});
    other->send(Packet{Packet::Ping{}});
    other->send(callPacket(2, CallCase::Hello{"second"}));
    other->send(Packet{Packet::Ping{}});
    other->send(Packet{Packet::Ping{}});
    settle();
    EXPECT_EQ(onStrand([&] { return peer->link()->framesUnwritten(); }), 2u)
        << "the stream chunk and one pong wait in the queue";
    EXPECT_TRUE(recorder.record().calls.empty());
    EXPECT_TRUE(recorder.record().subscriptions.empty());
    EXPECT_TRUE(recorder.record().streams.empty());
    EXPECT_FALSE(onStrand([&] { return peer->link()->readPaused(); }));

    links.stopTakingFromA(false);
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 2; }));
    const auto record = recorder.record();
    EXPECT_EQ(record.order, (std::vector<std::string>{"call", "subscribe", "call"}));
    EXPECT_EQ(record.calls[0].call, Call{CallCase::Hello{"first"}});
    EXPECT_EQ(record.calls[1].call, Call{CallCase::Hello{"second"}});
    ASSERT_EQ(record.streams.size(), 1u);
    EXPECT_EQ(record.streams[0].first, 3u);
    ASSERT_TRUE(waitPackets(2));
    EXPECT_EQ(countOf(other->seen(), pongIndex), 1u) << "one pong answered the three pings";
}

// An end that goes on sending while it reads nothing is read no more once the peer holds back
// its bound: the rest waits in the connection, and everything arrives in order afterwards.
TEST_F(PeerTest, PastItsBoundOfHeldBackPacketsThePeerStopsReading)
{
    startPeer();
    install();
    fillQueueUnread();
    const std::uint32_t calls = Peer::maxHeldBackPackets + 10;
    for (std::uint32_t id = 1; id <= calls; ++id) {
        other->send(callPacket(id, CallCase::Hello{std::to_string(id)}));
    }
    ASSERT_TRUE(nettest::waitUntil([&] { return onStrand([&] { return peer->link()->readPaused(); }); },
                                   std::chrono::seconds{10}));
    EXPECT_TRUE(recorder.record().calls.empty());

    links.stopTakingFromA(false);
    ASSERT_TRUE(recorder.waitFor([&](const Record& r) { return r.calls.size() == calls; }));
    const auto record = recorder.record();
    for (std::uint32_t i = 0; i < calls; ++i) {
        EXPECT_EQ(record.calls[i].call, Call{CallCase::Hello{std::to_string(i + 1)}});
    }
    EXPECT_FALSE(onStrand([&] { return peer->link()->readPaused(); }));
    EXPECT_FALSE(peer->isClosed());
}

// Three answers of 40 MB for an end that reads nothing for a while: they would pass the link's
// bound together, so all but the first wait in the peer, keeping their holds, and reach the other
// end in order once it reads; the connection stays.
TEST_F(PeerTest, LargeRepliesWaitForRoomInTheQueueAndArriveInOrderWhenTheOtherEndReads)
{
    startPeer();
    install();
    for (std::uint32_t id = 1; id <= 4; ++id) {
        other->send(callPacket(id, CallCase::Hello{std::to_string(id)}));
    }
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 4; }));
    links.stopTakingFromA(true);

    constexpr std::size_t size = 40 * 1000 * 1000;
    std::vector<std::weak_ptr<const void>> holds;
    const auto calls = recorder.record().calls;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto hold = std::make_shared<int>(0);
        holds.push_back(hold);
        calls[i].reply(ReplyCase::Text{std::string(size, static_cast<char>('a' + i))}, hold);
    }
    ASSERT_TRUE(nettest::waitUntil(
        [&] { return onStrand([&] { return peer->link()->framesUnwritten(); }) == 1; }, std::chrono::seconds{30}));
    EXPECT_LE(onStrand([&] { return peer->link()->bytesUnwritten(); }), Peer::replyQueueRoom);
    for (const auto& hold : holds) {
        EXPECT_FALSE(hold.expired()) << "a reply that has not left gave its hold back";
    }
    // A small answer waits its turn behind them too.
    calls[3].reply(ReplyCase::Ok{});

    links.stopTakingFromA(false);
    ASSERT_TRUE(other->waitFor([](const RawEnd::Seen& s) { return s.packets.size() >= 4; }, 60s));
    const auto replies = other->replies();
    ASSERT_EQ(replies.size(), 4u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(replies[i].id, i + 1);
        EXPECT_EQ(replies[i]._1, Reply{ReplyCase::Text{std::string(size, static_cast<char>('a' + i))}});
    }
    EXPECT_EQ(replies[3]._1, Reply{ReplyCase::Ok{}});
    EXPECT_TRUE(nettest::waitUntil(
        [&] { return std::all_of(holds.begin(), holds.end(), [](const auto& h) { return h.expired(); }); },
        std::chrono::seconds{10}));
    EXPECT_FALSE(peer->isClosed());
}

TEST_F(PeerTest, RepliesStillWaitingGiveTheirHoldsBackWhenTheConnectionCloses)
{
    startPeer();
    install();
    other->send(callPacket(1, CallCase::Hello{"1"}));
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return r.calls.size() == 1; }));
    fillQueueUnread();
    auto hold = std::make_shared<int>(0);
    const std::weak_ptr<const void> watched = hold;
    recorder.record().calls[0].reply(ReplyCase::Text{std::string(47 * 1000 * 1000, 'r')}, std::move(hold));
    ASSERT_TRUE(nettest::waitUntil([&] { return onStrand([&] { return peer->link()->framesUnwritten(); }) == 1; },
                                   std::chrono::seconds{30}));
    EXPECT_FALSE(watched.expired());
    peer->close();
    EXPECT_TRUE(nettest::waitUntil([&] { return watched.expired(); }, std::chrono::seconds{10}));
}

// A frame that a relay may hold whole (this in-memory transport counts whole frames only) gets
// the time it takes at the slow pace before silence closes the connection too: the other end's
// pings may wait behind it.
TEST_F(PeerTest, AFrameBeingWrittenWholeExtendsTheSilenceLimitByItsTimeAtTheSlowPace)
{
    auto clock = std::make_shared<ManualClock>();
    PeerTiming timing;
    timing.pingInterval = 5ms;
    timing.now = [clock] { return clock->now(); };
    startPeer(timing);
    install();
    const std::size_t frame = 100 * Link::slowPace; // 100 s at the slow pace
    // Stopped and sent in one step on the strand: the peer pings at every tick, and a ping queued
    // in between would be the frame being written instead. The link weighs its queue, sealed or not.
    ASSERT_EQ(onStrand([&] {
                  links.stopTakingFromANow(true);
                  peer->link()->sendNow(Data(frame, 'z'));
                  return peer->link()->stallAllowance();
              }),
              std::chrono::steady_clock::duration{100s});

    clock->advanceTo(timing.silenceLimit + 1s);
    EXPECT_TRUE(clock->waitReads(3));
    EXPECT_FALSE(peer->isClosed()) << "closed at the plain silence limit";
    clock->advanceTo(timing.silenceLimit + 100s);
    EXPECT_TRUE(clock->waitReads(3));
    EXPECT_FALSE(peer->isClosed());
    clock->advanceTo(timing.silenceLimit + 100s + 1ms);
    ASSERT_TRUE(recorder.waitFor([](const Record& r) { return !r.closes.empty(); }));
}

} // namespace
} // namespace lw
