// A real host on 127.0.0.1 and phones that connect through the kit: pairing by invite and by
// asking the user, known devices coming back, removed ones refused, and the host state
// (devices, connection counts, audit lines) after each, including phones that leave halfway.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "kit/wire/json_coding.h"
#include "platform/dispatch.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/loopback.h"
#include "tests/support/memory_link.h"
#include "tests/support/test_values.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Status = ServerHelloStatus;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;

std::optional<HandshakeFailure> failureOf(const std::error_code& error)
{
    return handshakeFailureOf(error);
}

const std::string compared = "\tcode compared on both screens";

class HostPairingTest : public ::testing::Test
{
protected:
    explicit HostPairingTest(HostFixture::Config config = {}) : host(std::move(config)) {}

    // Pairs `phone` by invite and leaves it connected.
    std::unique_ptr<PhoneConnection> pairByInvite(HostPhone& phone)
    {
        auto connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
        EXPECT_TRUE(connection) << phone.error.message();
        return connection;
    }

    bool waitConnected(const std::string& id, std::int64_t count)
    {
        return host.waitForStore([&](HostStore& store) {
            const auto& connected = store.connected();
            const auto found = connected.find(id);
            return count == 0 ? found == connected.end() : found != connected.end() && found->second == count;
        });
    }

    HostFixture host;
};

TEST_F(HostPairingTest, PairingByInviteStoresTheDeviceAndUsesUpTheInvite)
{
    HostPhone phone("Ann's iPhone", "iOS");
    const Data token = host.startPairing();
    const auto connection = phone.connect(host.port(), {host.hostKey(), token});
    ASSERT_TRUE(connection) << phone.error.message();

    const auto devices = host.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key, phone.deviceKey());
    EXPECT_EQ(devices[0].name, "Ann's iPhone");
    EXPECT_TRUE(devices[0].lastSeen.has_value());
    EXPECT_FALSE(host.invitePending());
    EXPECT_TRUE(waitConnected(phone.deviceId(), 1));
    EXPECT_EQ(host.auditLines(), std::vector<std::string>{"Ann's iPhone\tpaired\tiOS"});
    EXPECT_TRUE(host.prompter->seen().shown.empty());

    // The hello the phone sent is answered for this host and this device.
    const Reply hello = connection->call(CallCase::Hello{"Ann's iPhone"});
    const auto* info = std::get_if<ReplyCase::Hello>(&hello);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->_0.hostId, host.context().store->identity().id());
    EXPECT_EQ(info->_0.version, "9.9.9");
    EXPECT_FALSE(info->_0.readOnly);

    // The code is used up: a second phone with the same invite is refused.
    HostPhone second("Bob's iPhone");
    EXPECT_FALSE(second.connect(host.port(), {host.hostKey(), token}));
    EXPECT_EQ(failureOf(second.error), HandshakeFailure::rejected(Status::badProof));
}

TEST_F(HostPairingTest, TwoPhonesProvingOneInviteAtOnceAdmitExactlyOne)
{
    const Data token = host.startPairing();
    const std::uint16_t port = host.port();
    std::vector<std::unique_ptr<HostPhone>> phones;
    std::vector<std::future<Peer::ConnectResult>> attempts;
    for (int i = 0; i < 6; ++i) {
        phones.push_back(std::make_unique<HostPhone>("Phone " + std::to_string(i)));
        attempts.push_back(phones.back()->start(port, {host.hostKey(), token}));
    }
    int admitted = 0;
    for (auto& attempt : attempts) {
        const auto result = attempt.get();
        if (result) {
            ++admitted;
        } else {
            EXPECT_EQ(failureOf(result.error), HandshakeFailure::rejected(Status::badProof))
                << result.errorText;
        }
    }
    EXPECT_EQ(admitted, 1);
    EXPECT_EQ(host.devices().size(), 1u);
}

TEST_F(HostPairingTest, AKnownDeviceComesBackWithoutAPromptOrALine)
{
    HostPhone phone;
    auto first = pairByInvite(phone);
    ASSERT_TRUE(first);
    first->close();
    ASSERT_TRUE(waitConnected(phone.deviceId(), 0));
    const auto seenBefore = host.devices().at(0).lastSeen;

    const auto again = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(again) << phone.error.message();
    EXPECT_TRUE(waitConnected(phone.deviceId(), 1));
    EXPECT_EQ(host.auditLines().size(), 1u); // only the first "paired"
    EXPECT_TRUE(host.prompter->seen().shown.empty());
    ASSERT_TRUE(host.devices().at(0).lastSeen);
    EXPECT_GE(host.devices().at(0).lastSeen->seconds, seenBefore->seconds);
}

TEST_F(HostPairingTest, TwoConnectionsOfOneDeviceCountTwoAndClosingOneLeavesOne)
{
    HostPhone phone;
    auto first = pairByInvite(phone);
    ASSERT_TRUE(first);
    auto second = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(second);
    EXPECT_TRUE(waitConnected(phone.deviceId(), 2));
    EXPECT_EQ(host.server().clientCount(), 2u);
    first->close();
    EXPECT_TRUE(waitConnected(phone.deviceId(), 1));
    EXPECT_EQ(host.server().clientCount(), 1u);
}

TEST_F(HostPairingTest, ARemovedDeviceIsDisconnectedAndThenRefused)
{
    HostPhone phone;
    auto connection = pairByInvite(phone);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(waitConnected(phone.deviceId(), 1));

    HostFixture::onMain([&] { host.context().store->removeDevice(phone.deviceId()); });
    host.context().store->waitForDeviceWrites();
    EXPECT_TRUE(connection->waitClosed());
    EXPECT_TRUE(waitConnected(phone.deviceId(), 0));
    EXPECT_TRUE(host.terminals->waitFor([](const auto& seen) { return seen.closedAll == 1; }));
    EXPECT_EQ(host.server().clientCount(), 0u);

    EXPECT_FALSE(phone.connect(host.port(), {host.hostKey(), std::nullopt}));
    EXPECT_EQ(failureOf(phone.error), HandshakeFailure::rejected(Status::unknownDevice));
}

TEST_F(HostPairingTest, ChangingReadOnlyClosesTheConnectionAndTheNextOneServesTheNewRule)
{
    HostPhone phone;
    auto connection = pairByInvite(phone);
    ASSERT_TRUE(connection);
    HostFixture::onMain([&] { host.context().store->setReadOnly(phone.deviceId(), true); });
    host.context().store->waitForDeviceWrites();
    EXPECT_TRUE(connection->waitClosed());

    auto again = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(again);
    const Reply hello = again->call(CallCase::Hello{"Ann's iPhone"});
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Hello>(hello));
    EXPECT_TRUE(std::get<ReplyCase::Hello>(hello)._0.readOnly);
}

TEST_F(HostPairingTest, AskingTheUserAllowsDeclinesOrTimesOut)
{
    // Allowed: the phone's first call waits through the question and is answered after it.
    HostPhone allowed("Ann's iPad", "iPadOS");
    auto attempt = allowed.start(host.port(), {host.hostKey(), std::nullopt}, true);
    ASSERT_TRUE(host.prompter->waitShown(1));
    ASSERT_TRUE(allowed.waitCodes(1));
    const std::string code = allowed.codes()[0];
    EXPECT_EQ(host.prompter->seen().shown[0].text, pairingPromptText("Ann's iPad", "iPadOS", code));
    EXPECT_TRUE(HostFixture::onMain([&] { return host.server().promptOpen(); }));
    host.prompter->click(0, true);
    auto result = attempt.get();
    ASSERT_TRUE(result) << result.errorText;
    EXPECT_EQ(result.host.hostId, host.context().store->identity().id());
    EXPECT_TRUE(waitConnected(allowed.deviceId(), 1));
    EXPECT_EQ(host.auditLines(), (std::vector<std::string>{"Ann's iPad\tpair-allowed" + compared,
                                                           "Ann's iPad\tpaired\tiPadOS"}));

    // Declined: nothing stored, one line.
    HostPhone declined("Eve's iPhone");
    attempt = declined.start(host.port(), {host.hostKey(), std::nullopt}, true);
    ASSERT_TRUE(host.prompter->waitShown(2));
    host.prompter->click(1, false);
    result = attempt.get();
    EXPECT_FALSE(result);
    EXPECT_EQ(failureOf(result.error), HandshakeFailure::declined()) << result.errorText;
    EXPECT_EQ(host.devices().size(), 1u);
    EXPECT_EQ(host.auditLines().back(), "Eve's iPhone\tpair-declined" + compared);
}

class HostPairingTimeoutTest : public HostPairingTest
{
protected:
    HostPairingTimeoutTest() : HostPairingTest(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.promptTimeout = 300ms;
        return c;
    }
};

TEST_F(HostPairingTimeoutTest, AnUnansweredQuestionDeclinesTheDevice)
{
    HostPhone phone;
    auto result = phone.start(host.port(), {host.hostKey(), std::nullopt}, true).get();
    EXPECT_FALSE(result);
    EXPECT_EQ(failureOf(result.error), HandshakeFailure::declined()) << result.errorText;
    EXPECT_EQ(host.prompter->seen().dismissed, 1);
    EXPECT_TRUE(host.devices().empty());
    EXPECT_EQ(host.auditLines(), std::vector<std::string>{"Ann's iPhone\tpair-declined" + compared});
}

TEST_F(HostPairingTest, ASecondPhoneAskingWhileTheQuestionIsOpenIsRefusedAtOnce)
{
    HostPhone first("First");
    auto firstAttempt = first.start(host.port(), {host.hostKey(), std::nullopt}, true);
    ASSERT_TRUE(host.prompter->waitShown(1));

    HostPhone second("Second");
    const auto secondResult = second.start(host.port(), {host.hostKey(), std::nullopt}, true).get();
    EXPECT_FALSE(secondResult);
    EXPECT_EQ(failureOf(secondResult.error), HandshakeFailure::declined());
    EXPECT_EQ(host.prompter->seen().shown.size(), 1u);
    EXPECT_TRUE(host.auditLines().empty());

    // A connected phone is served while the question is open.
    HostPhone known("Known");
    auto connection = pairByInvite(known);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Hello>(connection->call(CallCase::Hello{"Known"})));

    host.prompter->click(0, true);
    EXPECT_TRUE(firstAttempt.get());
    EXPECT_EQ(host.devices().size(), 2u);
}

TEST_F(HostPairingTest, ThroughTheRelayNobodyIsAskedButAnInviteWorks)
{
    HostPhone asking;
    auto links = test::makeMemoryLinkPair(ioContext().get_executor());
    host.server().accept(links.b, false);
    auto result = asking.start(links.a, {host.hostKey(), std::nullopt}, true).get();
    EXPECT_FALSE(result);
    EXPECT_EQ(failureOf(result.error), HandshakeFailure::rejected(Status::unknownDevice));
    EXPECT_TRUE(host.prompter->seen().shown.empty());

    HostPhone invited;
    links = test::makeMemoryLinkPair(ioContext().get_executor());
    host.server().accept(links.b, false);
    result = invited.start(links.a, {host.hostKey(), host.startPairing()}).get();
    ASSERT_TRUE(result) << result.errorText;
    EXPECT_TRUE(waitConnected(invited.deviceId(), 1));
}

TEST_F(HostPairingTest, APhoneThatLeavesWhileTheUserDecidesLeavesNoClientBehind)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        HostPhone phone("Leaver " + std::to_string(round));
        // The phone's side by hand: connect over a link pair, so the test can cut the phone's
        // link after its first call has reached the host and before the user answers.
        auto links = test::makeMemoryLinkPair(ioContext().get_executor());
        host.server().accept(links.b, true);
        auto attempt = phone.start(links.a, {host.hostKey(), std::nullopt}, true);
        ASSERT_TRUE(host.prompter->waitShown(static_cast<std::size_t>(round) + 1));
        ASSERT_TRUE(phone.waitCodes(1));
        links.a->close();
        EXPECT_FALSE(attempt.get());
        host.prompter->click(static_cast<std::size_t>(round), true);
        // Whatever the phone managed to send before it left, it has no client and no count.
        HostFixture::onMain([] {});
        EXPECT_EQ(host.server().clientCount(), 0u);
        EXPECT_TRUE(host.connected().empty());
        EXPECT_FALSE(HostFixture::onMain([&] { return host.server().promptOpen(); }));
    }
}

TEST_F(HostPairingTest, ADeviceAllowedAfterItsPhoneHungUpIsStoredButNotAttached)
{
    HostPhone phone("Gone Phone", "iOS");
    auto links = test::makeMemoryLinkPair(ioContext().get_executor());
    host.server().accept(links.b, true);
    auto attempt = phone.start(links.a, {host.hostKey(), std::nullopt}, true);
    ASSERT_TRUE(host.prompter->waitShown(1));
    ASSERT_TRUE(phone.waitCodes(1));
    // The phone's first call is posted on its link's strand right after the code is shown; two
    // hops on that strand put the hang-up behind it, so the host has opened that call (the proof
    // of the phone's key) before it sees the end.
    boost::asio::post(links.a->executor(), [a = links.a] {
        boost::asio::post(a->executor(), [a] { a->close(); });
    });
    EXPECT_FALSE(attempt.get());
    host.prompter->click(0, true);

    EXPECT_TRUE(host.waitForStore([&](HostStore& store) { return store.device(phone.deviceKey()).has_value(); }));
    EXPECT_EQ(host.auditLines(), (std::vector<std::string>{"Gone Phone\tpair-allowed" + compared,
                                                           "Gone Phone\tpaired\tiOS"}));
    HostFixture::onMain([] {});
    EXPECT_EQ(host.server().clientCount(), 0u);
    EXPECT_TRUE(host.connected().empty());

    // It comes back as a known device: no question asked.
    auto again = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(again) << phone.error.message();
    EXPECT_EQ(host.prompter->seen().shown.size(), 1u);
}

TEST_F(HostPairingTest, AConnectionThatEndsWhileItIsBeingAttachedLeavesNoTrace)
{
    HostPhone phone;
    auto first = pairByInvite(phone);
    ASSERT_TRUE(first);
    first->close();
    ASSERT_TRUE(waitConnected(phone.deviceId(), 0));

    // A known device is attached once its first sealed frame opens, in a step on the main queue;
    // the connection ends right after the handshake, from either end, with or without a call
    // on its way, so its end lands before, during or after that step.
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto links = test::makeMemoryLinkPair(ioContext().get_executor());
        host.server().accept(links.b, true);
        auto result = phone.start(links.a, {host.hostKey(), std::nullopt}).get();
        ASSERT_TRUE(result) << result.errorText;
        if (round % 3 != 0) {
            result.peer->call(CallCase::Devices{}, 10s, [](std::error_code, Reply) {});
        }
        (round % 2 == 0 ? links.a : links.b)->close();
    }
    EXPECT_TRUE(host.waitForStore(
        [&](HostStore& store) { return store.connected().empty() && host.server().clientCount() == 0; }));

    // Work of the rounds still queued has run by the time a fresh connection is served; nothing
    // came back.
    auto last = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(last) << phone.error.message();
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(last->call(CallCase::Devices{})));
    EXPECT_TRUE(waitConnected(phone.deviceId(), 1));
    EXPECT_EQ(host.server().clientCount(), 1u);
    last->close();
    EXPECT_TRUE(waitConnected(phone.deviceId(), 0));
    EXPECT_EQ(host.server().clientCount(), 0u);
    EXPECT_EQ(host.auditLines().size(), 1u) << "only the first pairing";
}

class HostSilentLinkTest : public HostPairingTest
{
protected:
    HostSilentLinkTest() : HostPairingTest(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.helloTimeout = 200ms;
        return c;
    }
};

TEST_F(HostSilentLinkTest, ALinkThatSaysNothingIsClosedAndNeverBecomesAClient)
{
    auto links = test::makeMemoryLinkPair(ioContext().get_executor());
    // Shared with the handler, which runs on the I/O pool and may still be inside update() when
    // the wait has seen the flag and the test ends.
    auto closed = std::make_shared<test::Watched<bool>>();
    links.a->setOnClose([closed](std::error_code) { closed->update([](bool& c) { c = true; }); });
    links.a->start();
    host.server().accept(links.b, true);
    EXPECT_TRUE(closed->waitFor([](bool c) { return c; }));
    EXPECT_EQ(host.server().clientCount(), 0u);
    EXPECT_TRUE(host.auditLines().empty());
}

// Frames that follow the phone's hello before the host has admitted the device, on a real
// socket: whatever the timing of the verdict, such a frame reaches the connection; one that does
// not open ends it, one that opens is answered.
class HostEarlyFramesTest : public ::testing::Test
{
protected:
    using Bytes = nettest::Bytes;

    // The hello of `phone` as its first frame's body.
    Handshake::Hello helloOf(const HostPhone& phone, bool ask)
    {
        return Handshake::hello(phone.identity(), "Ann's iPhone", "iOS", host.hostKey(), std::nullopt, ask);
    }

    static Bytes bodyOf(const Handshake::ClientHello& hello)
    {
        const std::string text = lw::json::encode(hello);
        return Bytes(text.begin(), text.end());
    }

    static std::optional<Handshake::ServerHello> readAnswer(nettest::Connection& connection)
    {
        const auto frame = connection.readFrame();
        if (!frame) {
            return std::nullopt;
        }
        return lw::json::decode<Handshake::ServerHello>(*frame);
    }

    HostFixture host;
};

TEST_F(HostEarlyFramesTest, AnUnsealedFrameInTheHellosWriteEndsTheConnectionEveryTime)
{
    HostPhone phone;
    ASSERT_TRUE(phone.connect(host.port(), {host.hostKey(), host.startPairing()}));

    // Before, the frame was dropped unseen in about one run in three; forty runs catch that.
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        auto connection = nettest::connectLoopback(host.port());
        ASSERT_TRUE(connection);
        connection->noDelay();
        Bytes bytes = nettest::lengthPrefixed(bodyOf(helloOf(phone, false).hello));
        const Bytes garbage = nettest::lengthPrefixed(nettest::bytesOf("not sealed by anyone"));
        bytes.insert(bytes.end(), garbage.begin(), garbage.end());
        connection->write(bytes);

        const auto answer = readAnswer(*connection);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, ServerHelloStatus::ok);
        EXPECT_TRUE(connection->waitForEnd(5s)) << "the frame that does not open ends the connection";
    }
}

TEST_F(HostEarlyFramesTest, AFirstCallSealedBeforeTheUserAllowsIsAnsweredAfterAllow)
{
    HostPhone phone("Ann's iPad", "iPadOS");
    auto connection = nettest::connectLoopback(host.port());
    ASSERT_TRUE(connection);
    connection->noDelay();
    auto hello = helloOf(phone, true);
    connection->write(nettest::lengthPrefixed(bodyOf(hello.hello)));

    const auto answer = readAnswer(*connection);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, ServerHelloStatus::pending);
    Session session =
        Handshake::finish(hello.hello, hello.ephemeral, *answer, host.hostKey(), phone.identity());
    // Sealed and sent at once, while the question is still on its way to the screen.
    connection->write(nettest::lengthPrefixed(session.seal(test::callPacket(1, CallCase::Devices{}).encode())));

    ASSERT_TRUE(host.prompter->waitShown(1));
    host.prompter->click(0, true);

    const auto frame = connection->readFrame();
    ASSERT_TRUE(frame) << "the call is answered once the device is allowed";
    const Packet packet = Packet::decode(session.open(*frame));
    const auto* message = std::get_if<Message>(&packet.value);
    ASSERT_NE(message, nullptr);
    const auto* reply = std::get_if<MessageCase::Reply>(message);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->id, 1u);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(reply->_1));
}

} // namespace
} // namespace lw
