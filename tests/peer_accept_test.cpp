// Host-side admission over an in-memory link pair: the phone's end is driven by hand, so each
// hello, each answer (or its absence) and each close is checked exactly.

#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "platform/dispatch.h"
#include "tests/support/io_threads.h"
#include "tests/support/memory_link.h"
#include "tests/support/raw_end.h"
#include "tests/support/test_values.h"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = ServerHelloStatus;
using test::RawEnd;

Data bytesOfText(const std::string& text)
{
    return Data(text.begin(), text.end());
}

// What admission reported to its owner.
struct Outcome
{
    std::vector<std::optional<Status>> failures;
    Clock::time_point failedAt;
    int accepts = 0;
    bool isNew = false;
    bool acceptedAuthenticated = false;
    bool acceptedClosed = false;
    std::shared_ptr<Peer> peer;
    std::vector<std::string> codes;
    Peer::DecideFunction decide;
};

class AcceptTest : public ::testing::Test
{
public:
    struct Options
    {
        Peer::Admission verdict;
        bool withAsk = true;
        Clock::duration helloTimeout = 10s;
        bool holdAdmission = false; // keep the admission answer for the test to give
    };

    // Hands the computer's end of a fresh link pair to admission, and returns the phone's end.
    std::unique_ptr<RawEnd> accept(Options options)
    {
        auto links = test::makeMemoryLinkPair(io.executor());
        hostLink = links.b;
        auto state = m_state;
        Peer::AdmissionFunction admission = [state, options](const Handshake::ClientHello&,
                                                             Peer::AdmissionAnswer answer) {
            if (options.holdAdmission) {
                std::lock_guard lock(state->mutex);
                state->heldAnswer = std::move(answer);
                state->changed.notify_all();
                return;
            }
            // Answered from another thread, as the host answers from its main queue.
            Queue::main().async([answer = std::move(answer), verdict = options.verdict] { answer(verdict); });
        };
        Peer::AskHandler onAsk;
        if (options.withAsk) {
            onAsk = [state](Handshake::ClientHello, std::string code, Peer::DecideFunction decide) {
                update(state, [&](Outcome& o) {
                    o.codes.push_back(std::move(code));
                    o.decide = std::move(decide);
                });
            };
        }
        Peer::accept(
            links.b, host, std::move(admission),
            [state](std::shared_ptr<Peer> peer, Handshake::ClientHello, bool isNew) {
                update(state, [&](Outcome& o) {
                    ++o.accepts;
                    o.isNew = isNew;
                    o.acceptedAuthenticated = peer->authenticated();
                    o.acceptedClosed = peer->isClosed();
                    o.peer = std::move(peer);
                });
            },
            options.helloTimeout,
            [state](std::optional<Status> status) {
                update(state, [&](Outcome& o) {
                    o.failures.push_back(status);
                    o.failedAt = Clock::now();
                });
            },
            std::move(onAsk), timing);
        return std::make_unique<RawEnd>(links.a);
    }

    // The phone's hello, as Peer::connect makes it.
    Handshake::Hello hello(std::optional<Data> pairToken = std::nullopt, bool ask = false)
    {
        return Handshake::hello(device, "Phone", "test", host.publicKey(), pairToken, ask);
    }

    static Data frameOf(const Handshake::ClientHello& h) { return bytesOfText(json::encode(h)); }

    // Waits for the computer's answer and decodes it.
    static std::optional<Handshake::ServerHello> answer(const RawEnd& phone)
    {
        if (!phone.waitFor([](const RawEnd::Seen& s) { return !s.rawFrames.empty() || s.closes > 0; })) {
            return std::nullopt;
        }
        const auto seen = phone.seen();
        if (seen.rawFrames.empty()) {
            return std::nullopt;
        }
        return json::decode<Handshake::ServerHello>(seen.rawFrames[0]);
    }

    // Sends the hello, completes the phone's side of the handshake and gives the phone's end
    // its session.
    void handshake(RawEnd& phone, Handshake::Hello h, Status expected = Status::ok)
    {
        phone.sendRaw(frameOf(h.hello));
        const auto server = answer(phone);
        ASSERT_TRUE(server);
        ASSERT_EQ(server->status, expected);
        phone.setSession(Handshake::finish(h.hello, h.ephemeral, *server, host.publicKey(), device));
    }

    Outcome outcome() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome;
    }

    bool waitFor(const std::function<bool(const Outcome&)>& predicate,
                 std::chrono::milliseconds timeout = 10s) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->outcome); });
    }

    Peer::AdmissionAnswer heldAnswer()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->heldAnswer != nullptr; });
        return m_state->heldAnswer;
    }

    nettest::IoThreads io{3};
    const Identity host = Identity::generate();
    const Identity device = Identity::generate();
    const Data token = randomBytes(32);
    AcceptTiming timing{{std::chrono::hours{1}, std::chrono::hours{2}}, 150ms, 150ms};
    std::shared_ptr<Link> hostLink;

    // A fresh record, for the next row of a table. The old one lets go of the peer and the
    // decide function it kept, which hold the callbacks that hold the record.
    void resetOutcome()
    {
        Outcome old;
        {
            std::lock_guard lock(m_state->mutex);
            std::swap(old, m_state->outcome);
            m_state->heldAnswer = nullptr;
        }
        m_state = std::make_shared<State>();
    }

    ~AcceptTest() override { resetOutcome(); }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        Outcome outcome;
        Peer::AdmissionAnswer heldAnswer;
    };

    template <class Change>
    static void update(const std::shared_ptr<State>& state, Change change)
    {
        {
            std::lock_guard lock(state->mutex);
            change(state->outcome);
        }
        state->changed.notify_all();
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

using test::callPacket;

TEST_F(AcceptTest, AnswersEachHelloByItsVerdict)
{
    enum class Result
    {
        failed,
        refused,
        accepted,
        asked
    };
    struct Case
    {
        const char* name;
        std::function<Data(AcceptTest&)> frame;
        Peer::Admission verdict;
        bool withAsk;
        Result result;
        std::optional<Status> status; // the answer's status; for `failed` none is sent
        bool isNew = false;
    };
    const Identity otherHost = Identity::generate();
    const auto known = Peer::Admission{true, false, std::nullopt, true};
    const auto unknown = Peer::Admission{false, false, std::nullopt, true};
    const auto withToken = Peer::Admission{false, false, token, true};
    const auto revoked = Peer::Admission{false, true, std::nullopt, true};
    const auto revokedWithToken = Peer::Admission{false, true, token, true};
    const auto overRelay = Peer::Admission{false, false, std::nullopt, false};
    const std::vector<Case> cases = {
        {"bytes that are no hello",
         [](AcceptTest&) { return bytesOfText("hello?"); },
         known,
         true,
         Result::failed,
         {}},
        {"version 2",
         [](AcceptTest& t) {
             auto h = t.hello().hello;
             h.v = 2;
             return frameOf(h);
         },
         known,
         true,
         Result::failed,
         {}},
        {"a 31-byte device key",
         [](AcceptTest& t) {
             auto h = t.hello().hello;
             h.deviceKey.pop_back();
             return frameOf(h);
         },
         known,
         true,
         Result::failed,
         {}},
        {"an all-zero ephemeral key",
         [](AcceptTest& t) {
             auto h = t.hello().hello;
             h.eph.assign(32, 0);
             return frameOf(h);
         },
         known,
         true,
         Result::failed,
         {}},
        {"an all-zero device key, asking",
         [](AcceptTest& t) {
             auto h = t.hello(std::nullopt, true).hello;
             h.deviceKey.assign(32, 0);
             return frameOf(h);
         },
         unknown,
         true,
         Result::failed,
         {}},
        {"another computer's id, with a valid proof",
         [&](AcceptTest& t) {
             return frameOf(
                 Handshake::hello(t.device, "Phone", "test", otherHost.publicKey(), t.token, false).hello);
         },
         withToken, true, Result::refused, Status::wrongHost},
        {"a known device", [](AcceptTest& t) { return frameOf(t.hello().hello); }, known, true,
         Result::accepted, Status::ok, false},
        {"a known device with a proof of nothing",
         [](AcceptTest& t) {
             auto h = t.hello().hello;
             h.pairProof = Data(32, 7);
             return frameOf(h);
         },
         known, true, Result::accepted, Status::ok, false},
        {"a valid proof for the current invite",
         [](AcceptTest& t) { return frameOf(t.hello(t.token).hello); }, withToken, true, Result::accepted,
         Status::ok, true},
        {"a proof after the invite was cleared",
         [](AcceptTest& t) { return frameOf(t.hello(t.token).hello); }, unknown, true, Result::refused,
         Status::badProof},
        {"a proof for another invite", [](AcceptTest& t) { return frameOf(t.hello(randomBytes(32)).hello); },
         withToken, true, Result::refused, Status::badProof},
        {"asking on the local network",
         [](AcceptTest& t) { return frameOf(t.hello(std::nullopt, true).hello); }, unknown, true,
         Result::asked, Status::pending},
        {"asking through the relay", [](AcceptTest& t) { return frameOf(t.hello(std::nullopt, true).hello); },
         overRelay, true, Result::refused, Status::unknownDevice},
        {"asking where nobody can be asked",
         [](AcceptTest& t) { return frameOf(t.hello(std::nullopt, true).hello); }, unknown, false,
         Result::refused, Status::unknownDevice},
        {"a removed device", [](AcceptTest& t) { return frameOf(t.hello().hello); }, revoked, true,
         Result::refused, Status::revoked},
        {"a removed device that asks",
         [](AcceptTest& t) { return frameOf(t.hello(std::nullopt, true).hello); }, revoked, true,
         Result::asked, Status::pending},
        {"a removed device with a valid proof", [](AcceptTest& t) { return frameOf(t.hello(t.token).hello); },
         revokedWithToken, true, Result::accepted, Status::ok, true},
        {"an unknown device", [](AcceptTest& t) { return frameOf(t.hello().hello); }, unknown, true,
         Result::refused, Status::unknownDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetOutcome();
        auto phone = accept({c.verdict, c.withAsk});
        phone->sendRaw(c.frame(*this));
        const auto server = answer(*phone);
        switch (c.result) {
        case Result::failed: {
            EXPECT_FALSE(server) << "nothing is answered";
            ASSERT_TRUE(phone->waitClosed());
            ASSERT_TRUE(waitFor([](const Outcome& o) { return !o.failures.empty(); }));
            EXPECT_EQ(outcome().failures, std::vector<std::optional<Status>>{std::nullopt});
            break;
        }
        case Result::refused: {
            ASSERT_TRUE(server);
            EXPECT_EQ(server->status, *c.status);
            EXPECT_EQ(server->v, 1);
            EXPECT_EQ(server->eph.size(), 32U);
            ASSERT_TRUE(phone->waitClosed());
            const auto o = outcome();
            EXPECT_EQ(o.failures, std::vector<std::optional<Status>>{c.status});
            EXPECT_GE(phone->seen().closedAt - o.failedAt, timing.refusalClose)
                << "the answer had time to leave";
            break;
        }
        case Result::accepted: {
            ASSERT_TRUE(server);
            EXPECT_EQ(server->status, Status::ok);
            ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1; }));
            EXPECT_EQ(outcome().isNew, c.isNew);
            EXPECT_FALSE(outcome().acceptedAuthenticated) << "nothing sealed has arrived yet";
            break;
        }
        case Result::asked: {
            ASSERT_TRUE(server);
            EXPECT_EQ(server->status, Status::pending);
            ASSERT_TRUE(waitFor([](const Outcome& o) { return o.codes.size() == 1; }));
            EXPECT_EQ(outcome().accepts, 0);
            break;
        }
        }
        // Whatever happened, onFail ran at most once, and never next to onAccept or onAsk.
        const auto o = outcome();
        EXPECT_LE(o.failures.size(), 1U);
        EXPECT_EQ(o.failures.size() + static_cast<std::size_t>(o.accepts) + o.codes.size(), 1U);
    }
}

// Keys are drawn ahead of the answers that use them: none may be handed out twice.
TEST_F(AcceptTest, EveryAnswerCarriesAFreshEphemeralKey)
{
    std::set<Data> keys;
    for (int i = 0; i < 4; ++i) {
        resetOutcome();
        auto phone = accept({{false, false, std::nullopt, true}});
        phone->sendRaw(frameOf(hello().hello));
        const auto server = answer(*phone);
        ASSERT_TRUE(server);
        EXPECT_EQ(server->status, Status::unknownDevice);
        keys.insert(server->eph);
    }
    EXPECT_EQ(keys.size(), 4U);
}

TEST_F(AcceptTest, ASilentPhoneFailsAtTheHelloLimitWithoutAnAnswer)
{
    const auto started = Clock::now();
    auto phone = accept({{true, false, std::nullopt, true}, true, 100ms});
    ASSERT_TRUE(phone->waitClosed());
    ASSERT_TRUE(waitFor([](const Outcome& o) { return !o.failures.empty(); }));
    EXPECT_GE(outcome().failedAt - started, 100ms);
    EXPECT_EQ(outcome().failures, std::vector<std::optional<Status>>{std::nullopt});
    EXPECT_TRUE(phone->seen().rawFrames.empty());
}

// A known device is answered before it proves it holds its key, and the key is in every hello
// in clear: a link whose first sealed frame does not come within the proof limit is closed.
TEST_F(AcceptTest, AnOkThatIsNeverProvedIsClosedAtTheProofLimitAndAProvedOneStays)
{
    timing.proofTimeout = 300ms;
    auto unproved = accept({{true, false, std::nullopt, true}});
    const auto started = Clock::now();
    unproved->sendRaw(frameOf(hello().hello));
    const auto server = answer(*unproved);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->status, Status::ok);
    ASSERT_TRUE(unproved->waitClosed());
    EXPECT_GE(Clock::now() - started, 300ms);
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1; }));
    EXPECT_FALSE(outcome().peer->authenticated());

    resetOutcome();
    auto proved = accept({{true, false, std::nullopt, true}});
    handshake(*proved, hello());
    proved->send(callPacket(1, CallCase::Hello{"Phone"}));
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1 && o.peer->authenticated(); }));
    EXPECT_FALSE(proved->waitClosed(900ms)) << "a proved link was closed";
}

TEST_F(AcceptTest, ALinkClosedBeforeTheHelloFailsOnce)
{
    auto phone = accept({{true, false, std::nullopt, true}, true, 200ms});
    phone->link()->close();
    ASSERT_TRUE(waitFor([](const Outcome& o) { return !o.failures.empty(); }));
    // The hello limit passing later changes nothing.
    const auto limit = Clock::now() + 400ms;
    EXPECT_FALSE(waitFor([](const Outcome& o) { return o.failures.size() > 1; }, 400ms));
    EXPECT_GE(Clock::now(), limit - 5ms);
    EXPECT_EQ(outcome().failures, std::vector<std::optional<Status>>{std::nullopt});
}

TEST_F(AcceptTest, AFirstFrameAbove64KiBClosesWithoutAnAnswer)
{
    auto phone = accept({{true, false, std::nullopt, true}});
    auto h = hello().hello;
    h.deviceName = std::string(70 * 1024, 'x');
    phone->sendRaw(frameOf(h));
    ASSERT_TRUE(phone->waitClosed());
    ASSERT_TRUE(waitFor([](const Outcome& o) { return !o.failures.empty(); }));
    EXPECT_EQ(outcome().failures, std::vector<std::optional<Status>>{std::nullopt});
    EXPECT_TRUE(phone->seen().rawFrames.empty());
}

TEST_F(AcceptTest, AnAdmissionAnswerAfterTheLinkClosedFailsWithoutAnAnswer)
{
    Options options{{true, false, std::nullopt, true}};
    options.holdAdmission = true;
    auto phone = accept(options);
    phone->sendRaw(frameOf(hello().hello));
    auto answerLater = heldAnswer();
    ASSERT_TRUE(answerLater);
    phone->link()->close();
    ASSERT_TRUE(phone->waitClosed());
    EXPECT_TRUE(outcome().failures.empty()) << "the hello arrived: the close alone is no failure yet";
    answerLater(Peer::Admission{true, false, std::nullopt, true});
    ASSERT_TRUE(waitFor([](const Outcome& o) { return !o.failures.empty(); }));
    EXPECT_EQ(outcome().failures, std::vector<std::optional<Status>>{std::nullopt});
    EXPECT_EQ(outcome().accepts, 0);
}

TEST_F(AcceptTest, AKnownDevicesFirstCallIsHandledByThePeerAndLiftsTheFrameCap)
{
    auto phone = accept({{true, false, std::nullopt, true}});
    handshake(*phone, hello());
    // Sent the moment the answer arrived, before the owner has installed anything.
    phone->send(callPacket(1, CallCase::Hello{"Phone"}));
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1; }));
    auto peer = outcome().peer;

    // The fixture keeps the peer, and these handlers with it, past this body: what they write to
    // is shared with them, so a late call or chunk after a failed wait finds it still there.
    auto received = std::make_shared<std::promise<Call>>();
    Peer::Handlers handlers;
    handlers.onCall = [received](Call call, Peer::ReplyFunction reply) {
        received->set_value(call);
        reply(ReplyCase::Ok{});
    };
    auto streamed = std::make_shared<std::promise<Data>>();
    handlers.onStream = [streamed](std::uint32_t, Data bytes) { streamed->set_value(std::move(bytes)); };
    peer->install(std::move(handlers));
    auto call = received->get_future();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(call.get(), Call{CallCase::Hello{"Phone"}});
    EXPECT_TRUE(peer->authenticated());

    // Authenticated and admitted: frames may now be larger than 64 KiB.
    phone->send(Packet{Packet::Stream{1, Data(100 * 1024, 1)}});
    auto bytes = streamed->get_future();
    ASSERT_EQ(bytes.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(bytes.get().size(), 100U * 1024);
    EXPECT_FALSE(peer->isClosed());
}

TEST_F(AcceptTest, ApprovingAfterTheFirstCallArrivedHandsOverAnAuthenticatedPeer)
{
    auto phone = accept({{false, false, std::nullopt, true}});
    const auto h = hello(std::nullopt, true);
    phone->sendRaw(frameOf(h.hello));
    const auto server = answer(*phone);
    ASSERT_TRUE(server);
    ASSERT_EQ(server->status, Status::pending);
    phone->setSession(Handshake::finish(h.hello, h.ephemeral, *server, host.publicKey(), device));
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.codes.size() == 1; }));
    EXPECT_EQ(outcome().codes[0], Handshake::confirmationCode(h.hello, server->eph, host.publicKey()));

    // The phone's first call arrives while the user decides; the pong to the ping behind it
    // shows it has been opened and queued.
    phone->send(callPacket(1, CallCase::Hello{"Phone"}));
    phone->send(Packet{Packet::Ping{}});
    ASSERT_TRUE(phone->waitFor([](const RawEnd::Seen& s) { return !s.packets.empty(); }));
    const auto decide = outcome().decide;
    ASSERT_TRUE(decide);
    std::thread([decide] { decide(true); }).join();
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1; }));
    const auto o = outcome();
    EXPECT_TRUE(o.isNew);
    EXPECT_TRUE(o.acceptedAuthenticated);

    // Shared with the handler: the fixture keeps the peer past this body.
    auto answered = std::make_shared<std::promise<void>>();
    Peer::Handlers handlers;
    handlers.onCall = [answered](Call, Peer::ReplyFunction reply) {
        reply(ReplyCase::Ok{});
        answered->set_value();
    };
    o.peer->install(std::move(handlers));
    ASSERT_EQ(answered->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(phone->waitFor([](const RawEnd::Seen& s) { return s.packets.size() >= 2; }));
    const auto replies = phone->replies();
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].id, 1U);
}

TEST_F(AcceptTest, DecliningAnswersEachQueuedCallThenCloses)
{
    auto phone = accept({{false, false, std::nullopt, true}});
    handshake(*phone, hello(std::nullopt, true), Status::pending);
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.codes.size() == 1; }));
    phone->send(callPacket(1, CallCase::Hello{"Phone"}));
    phone->send(callPacket(2, CallCase::Machine{}));
    // A ping round trip: both calls are queued once its pong is back.
    phone->send(Packet{Packet::Ping{}});
    ASSERT_TRUE(phone->waitFor([](const RawEnd::Seen& s) { return !s.packets.empty(); }));

    const auto declinedAt = Clock::now();
    outcome().decide(false);
    ASSERT_TRUE(phone->waitClosed());
    const auto replies = phone->replies();
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[0].id, 1U);
    EXPECT_EQ(replies[1].id, 2U);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply._1, Reply{ReplyCase::Error{"The Mac didn't allow this device."}});
    }
    EXPECT_GE(phone->seen().closedAt - declinedAt, timing.declineClose);
    EXPECT_TRUE(outcome().failures.empty());
    EXPECT_EQ(outcome().accepts, 0);
}

TEST_F(AcceptTest, AnUnapprovedDeviceStaysUnderTheFrameCapAfterAuthenticating)
{
    auto phone = accept({{false, false, std::nullopt, true}});
    handshake(*phone, hello(std::nullopt, true), Status::pending);
    phone->send(Packet{Packet::Ping{}});
    ASSERT_TRUE(phone->waitFor([](const RawEnd::Seen& s) { return !s.packets.empty(); })) << "authenticated";
    phone->send(Packet{Packet::Stream{1, Data(70 * 1024, 1)}});
    ASSERT_TRUE(phone->waitClosed());
}

TEST_F(AcceptTest, ADecisionAfterTheConnectionClosedStillHandsOverTheClosedPeer)
{
    auto phone = accept({{false, false, std::nullopt, true}});
    handshake(*phone, hello(std::nullopt, true), Status::pending);
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.codes.size() == 1; }));
    phone->link()->close();
    ASSERT_TRUE(phone->waitClosed());
    // Wait until the computer's end has seen the close.
    for (int i = 0; i < 2000 && !hostLink->closed(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(hostLink->closed());
    outcome().decide(true);
    ASSERT_TRUE(waitFor([](const Outcome& o) { return o.accepts == 1; }));
    // Shared with the handler: the fixture keeps the peer past this body.
    auto ended = std::make_shared<std::promise<std::error_code>>();
    Peer::Handlers handlers;
    handlers.onClose = [ended](std::error_code error) { ended->set_value(error); };
    outcome().peer->install(std::move(handlers));
    ASSERT_EQ(ended->get_future().wait_for(10s), std::future_status::ready) << "the owner learns of the end";
    EXPECT_TRUE(outcome().failures.empty());
}

} // namespace
} // namespace lw
