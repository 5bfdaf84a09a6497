// The computer's and the phone's halves of the link in one process, over real TCP connections
// on 127.0.0.1: pairing, every refusal, calls and their time-outs, a tampered frame, and a
// failure injected at every step of the way up.

#include "kit/link/peer.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/io_threads.h"
#include "tests/support/link_acceptor.h"
#include "tests/support/test_host.h"
#include "tests/support/test_phone.h"

#include <boost/asio/strand.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Status = ServerHelloStatus;
using test::TestHost;
using test::TestPhone;

std::error_code rejected(Status status)
{
    return handshakeErrorCode(HandshakeFailure::rejected(status));
}

class LoopbackTest : public ::testing::Test
{
protected:
    nettest::IoThreads io{3};
};

TEST_F(LoopbackTest, PairsByInviteAndThenConnectsAsAKnownDevice)
{
    TestHost host(io.executor());
    TestPhone phone(io.executor());
    const auto invite = host.startPairing();

    auto paired = phone.connect(host.port(), {invite.hostKey, invite.token});
    ASSERT_TRUE(paired) << paired.errorText;
    EXPECT_EQ(paired.host.hostId, host.identity().id());
    EXPECT_EQ(paired.host.name, "Test Mac");
    EXPECT_TRUE(host.isKnown(phone.deviceKey()));
    ASSERT_TRUE(host.waitFor([](const TestHost::Seen& s) { return s.attached == 1; }));
    EXPECT_EQ(host.seen().acceptedNew, 1);

    auto again = phone.connect(host.port(), {invite.hostKey, std::nullopt});
    ASSERT_TRUE(again) << again.errorText;
    EXPECT_EQ(host.seen().acceptedNew, 1) << "a known device is not new";

    // The invite paired one device; its token is no longer current.
    TestPhone second(io.executor(), "Second Phone");
    const auto late = second.connect(host.port(), {invite.hostKey, invite.token});
    EXPECT_EQ(late.error, rejected(Status::badProof));
    EXPECT_FALSE(host.isKnown(second.deviceKey()));
}

TEST_F(LoopbackTest, PairsByAskingWhenTheUserAllowsAndShowsTheSameCodeOnBothEnds)
{
    TestHost host(io.executor());
    TestPhone phone(io.executor());
    std::string phoneCode;
    auto result = phone.connect(host.port(), {host.hostKey(), std::nullopt},
                                [&phoneCode](std::string code) { phoneCode = std::move(code); });
    ASSERT_TRUE(result) << result.errorText;
    const auto seen = host.seen();
    ASSERT_EQ(seen.codes.size(), 1U);
    EXPECT_EQ(seen.codes[0], phoneCode);
    EXPECT_EQ(seen.acceptedNew, 1);
    EXPECT_TRUE(host.isKnown(phone.deviceKey()));
}

TEST_F(LoopbackTest, AskingEndsDeclinedWhenTheUserSaysNo)
{
    TestHost::Options options;
    options.prompt = TestHost::Prompt::deny;
    TestHost host(io.executor(), options);
    TestPhone phone(io.executor());
    int asked = 0;
    const auto result =
        phone.connect(host.port(), {host.hostKey(), std::nullopt}, [&asked](std::string) { ++asked; });
    EXPECT_EQ(result.error, handshakeErrorCode(HandshakeFailure::declined()));
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(host.isKnown(phone.deviceKey()));
    EXPECT_EQ(host.seen().accepted, 0);
    EXPECT_TRUE(host.seen().failures.empty()) << "a decline is no admission failure";
}

TEST_F(LoopbackTest, EachRefusalReachesThePhoneWithItsStatus)
{
    struct Case
    {
        const char* name;
        bool askAllowed;
        std::function<Peer::Target(TestHost&, TestPhone&)> prepare;
        bool ask;
        Status status;
    };
    const Identity otherHost = Identity::generate();
    const std::vector<Case> cases = {
        {"an unknown device", true,
         [](TestHost& h, TestPhone&) {
             return Peer::Target{h.hostKey(), std::nullopt};
         },
         false, Status::unknownDevice},
        {"a removed device", true,
         [](TestHost& h, TestPhone& p) {
             h.revoke(p.deviceKey());
             return Peer::Target{h.hostKey(), std::nullopt};
         },
         false, Status::revoked},
        {"another computer's key", true,
         [&](TestHost& h, TestPhone&) {
             return Peer::Target{otherHost.publicKey(), h.startPairing().token};
         },
         false, Status::wrongHost},
        {"a made-up invite token", true,
         [](TestHost& h, TestPhone&) {
             return Peer::Target{h.hostKey(), randomBytes(32)};
         },
         false, Status::badProof},
        {"asking through the relay", false,
         [](TestHost& h, TestPhone&) {
             return Peer::Target{h.hostKey(), std::nullopt};
         },
         true, Status::unknownDevice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHost::Options options;
        options.askAllowed = c.askAllowed;
        TestHost host(io.executor(), options);
        TestPhone phone(io.executor());
        const auto target = c.prepare(host, phone);
        const auto result = c.ask ? phone.connect(host.port(), target, [](std::string) {})
                                  : phone.connect(host.port(), target);
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, rejected(c.status)) << result.errorText;
        ASSERT_TRUE(host.waitFor([](const TestHost::Seen& s) { return !s.failures.empty(); }));
        EXPECT_EQ(host.seen().failures, std::vector<std::optional<Status>>{c.status});
        EXPECT_EQ(host.seen().accepted, 0);
    }
}

TEST_F(LoopbackTest, ACallTimesOutAndTheConnectionCarriesOn)
{
    TestHost host(io.executor());
    host.setCallAnswer([](const Call& call) -> std::optional<Reply> {
        if (std::holds_alternative<CallCase::Machine>(call)) {
            return std::nullopt; // never answered
        }
        return ReplyCase::Text{"answered"};
    });
    TestPhone phone(io.executor());
    host.addKnown(phone.deviceKey());
    auto result = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(result) << result.errorText;

    const auto started = std::chrono::steady_clock::now();
    try {
        (void)result.peer->callAndWait(CallCase::Machine{}, 100ms);
        ADD_FAILURE() << "the call was answered";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), make_error_code(PeerError::timedOut));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_EQ(result.peer->callAndWait(CallCase::Ports{}, 10s), Reply{ReplyCase::Text{"answered"}});
    EXPECT_FALSE(result.peer->isClosed());

    // Subscribing is answered by an event.
    result.peer->subscribe({Topic::machine, Topic::runs});
    ASSERT_TRUE(phone.waitEvents(1));
    EXPECT_EQ(phone.events()[0], Event{EventCase::Notice{"subscribed machine,runs"}});
}

TEST_F(LoopbackTest, ATamperedFrameClosesThatPeerAndLeavesAnotherWorking)
{
    TestHost host(io.executor());
    TestPhone steady(io.executor(), "Steady");
    TestPhone tampering(io.executor(), "Tampering");
    host.addKnown(steady.deviceKey());
    host.addKnown(tampering.deviceKey());

    auto good = steady.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(good) << good.errorText;

    // Writes: 0 the hello, 1 the hello call, 2 the next call, which has one bit flipped.
    auto record = std::make_shared<test::FaultRecord>();
    auto transport = makeTcpTransport(boost::asio::make_strand(io.executor()), "127.0.0.1", host.port(), 6s);
    auto link = std::make_shared<Link>(
        test::withFault(transport, {2, test::FaultPlan::Action::tamper, test::FaultPlan::Operation::write},
                        record),
        Link::Framing::lengthPrefixed, Link::connectedLabel);
    auto bad = tampering.connect(link, {host.hostKey(), std::nullopt});
    ASSERT_TRUE(bad) << bad.errorText;
    ASSERT_TRUE(host.waitFor([](const TestHost::Seen& s) { return s.attached == 2; }));

    try {
        (void)bad.peer->callAndWait(CallCase::Machine{}, 10s);
        ADD_FAILURE() << "a tampered call was answered";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), make_error_code(PeerError::networkConnectionLost));
    }
    EXPECT_TRUE(record->fired.load());
    ASSERT_TRUE(host.waitFor([](const TestHost::Seen& s) { return s.clientsClosed == 1; }));

    EXPECT_EQ(good.peer->callAndWait(CallCase::Machine{}, 10s), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(host.clients().size(), 1U);
    auto later = tampering.connect(host.port(), {host.hostKey(), std::nullopt});
    EXPECT_TRUE(later) << "the host still accepts connections: " << later.errorText;
}

// One failure at every step: the Nth frame read or written on one side fails, for N from 0
// until the way up (handshake and the first call) and one more call succeed untouched. Each run
// must end, in success or a clean error, within its deadline, and leave nothing behind: the
// phone's link and peer are freed and the computer holds no client.
TEST_F(LoopbackTest, AFailureAtEveryStepEndsCleanly)
{
    enum class FailingSide
    {
        phone,
        computer
    };
    struct Flow
    {
        const char* name;
        bool ask;
    };
    for (const auto side : {FailingSide::phone, FailingSide::computer}) {
        for (const auto flow : {Flow{"known device", false}, Flow{"asking the user", true}}) {
            SCOPED_TRACE(std::string(side == FailingSide::phone ? "phone side, " : "computer side, ") + flow.name);
            TestHost::Options options;
            options.listen = false;
            TestHost host(io.executor(), options);
            std::mutex planMutex;
            test::FaultPlan hostPlan;
            std::shared_ptr<test::FaultRecord> hostRecord;
            test::LinkAcceptor acceptor(
                io.executor(),
                [&](std::shared_ptr<LinkTransport> transport) {
                    std::lock_guard lock(planMutex);
                    return side == FailingSide::computer
                               ? test::withFault(std::move(transport), hostPlan, hostRecord)
                               : transport;
                },
                [&host](std::shared_ptr<Link> link) { host.accept(std::move(link), true); });

            bool succeeded = false;
            int runs = 0;
            for (std::size_t n = 0; n < 40 && !succeeded; ++n) {
                SCOPED_TRACE("failing operation " + std::to_string(n));
                ++runs;
                auto record = std::make_shared<test::FaultRecord>();
                {
                    std::lock_guard lock(planMutex);
                    hostPlan = {n};
                    hostRecord = record;
                }
                TestPhone phone(io.executor());
                if (!flow.ask) {
                    host.addKnown(phone.deviceKey());
                }
                std::weak_ptr<Link> weakLink;
                std::weak_ptr<Peer> weakPeer;
                bool calledTwice = false;
                {
                    std::shared_ptr<LinkTransport> transport = makeTcpTransport(
                        boost::asio::make_strand(io.executor()), "127.0.0.1", acceptor.port(), 6s);
                    if (side == FailingSide::phone) {
                        transport = test::withFault(std::move(transport), {n}, record);
                    }
                    auto link = std::make_shared<Link>(std::move(transport), Link::Framing::lengthPrefixed,
                                                       Link::connectedLabel);
                    weakLink = link;
                    auto promise = std::make_shared<std::promise<Peer::ConnectResult>>();
                    auto future = promise->get_future();
                    Peer::PhoneAskHandler onAsk;
                    if (flow.ask) {
                        onAsk = [](std::string) {};
                    }
                    Peer::connect(
                        std::move(link), phone.identity(), {host.hostKey(), std::nullopt}, phone.name(),
                        "test", 3s, std::move(onAsk),
                        [promise](Peer::ConnectResult result) { promise->set_value(std::move(result)); },
                        ConnectTiming{{}, 3s});
                    ASSERT_EQ(future.wait_for(20s), std::future_status::ready) << "the connect hung";
                    auto result = future.get();
                    if (result) {
                        weakPeer = result.peer;
                        try {
                            calledTwice =
                                result.peer->callAndWait(CallCase::Machine{}, 3s) == Reply{ReplyCase::Ok{}};
                        } catch (const std::system_error&) {
                            calledTwice = false;
                        }
                        result.peer->close();
                    } else {
                        EXPECT_NE(result.error, std::error_code{}) << "a failure always says why";
                        EXPECT_FALSE(result.errorText.empty());
                    }
                }
                succeeded = calledTwice && !record->fired.load();
                // Nothing outlives the run on the phone's side.
                for (int i = 0; i < 500 && (!weakLink.expired() || !weakPeer.expired()); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                EXPECT_TRUE(weakLink.expired()) << "the phone's link is still held";
                EXPECT_TRUE(weakPeer.expired()) << "the phone's peer is still held";
                // Nor on the computer's: every connection ended in exactly one outcome, and no
                // client stays attached.
                const auto outcomes = [](const TestHost::Seen& s) {
                    // A new device's acceptance follows the prompt that asked for it.
                    return static_cast<int>(s.failures.size() + s.codes.size()) + s.accepted - s.acceptedNew;
                };
                EXPECT_TRUE(host.waitFor([&](const TestHost::Seen& s) { return outcomes(s) >= runs; }, 20s));
                EXPECT_EQ(outcomes(host.seen()), runs);
                EXPECT_TRUE(
                    host.waitFor([](const TestHost::Seen& s) { return s.attached == s.clientsClosed; }, 20s))
                    << "a client stays attached";
            }
            EXPECT_TRUE(succeeded) << "no run got through";
            EXPECT_GT(runs, 4) << "the way up has several steps";
        }
    }
}

} // namespace
} // namespace lw
