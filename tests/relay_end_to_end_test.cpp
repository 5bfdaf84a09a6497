// The host as it runs with away access, reached through the fake relay service: the host
// context wires the relay client, the host server and the push sender, and everything between
// the phone and the relay is the real host. A phone opens its session at the relay, the relay
// announces it on the control socket, and the data socket the host opens goes through the same
// admission as a LAN connection, except that asking the user is not allowed.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/push_sender.h"
#include "host/server/relay_client.h"
#include "kit/link/keychain.h"
#include "platform/keychain_store.h"
#include "tests/support/fake_relay.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;
using Json = nlohmann::json;

HostFixture::Config throughRelay(const FakeRelay& relay)
{
    HostFixture::Config config;
    config.relayUrl = relay.baseUrl();
    return config;
}

// A base, so the relay exists before the host is made from it and outlives it.
struct WithRelay
{
    FakeRelay relay;
};

class RelayEndToEndTest : public ::testing::Test, protected WithRelay
{
protected:
    explicit RelayEndToEndTest(bool realPush = false) : host(configFor(relay, realPush)) {}

    static HostFixture::Config configFor(const FakeRelay& relay, bool realPush)
    {
        HostFixture::Config config = throughRelay(relay);
        config.realPush = realPush;
        return config;
    }

    // Up on both sides: the relay holds an open control socket, and the host knows it is up.
    bool waitUntilUp()
    {
        return relay.waitFor([](const FakeRelay::Seen& s) {
            return !s.controls.empty() && s.controls.back().open;
        }) && nettest::waitUntil([&] { return host.context().relay->isUp(); }, 10s);
    }

    // A link from a phone to the relay, for session `session`.
    std::shared_ptr<Link> phoneLink(const std::string& session)
    {
        return Link::connect(ioContext().get_executor(), relay.phoneUrl(hostId(), session));
    }

    std::string hostId() { return host.context().store->identity().id(); }

    HostFixture host;
};

TEST_F(RelayEndToEndTest, APhonePairsByInviteAndCallsThroughTheRelay)
{
    ASSERT_TRUE(waitUntilUp());
    HostPhone phone("Ann's iPhone", "iOS");
    auto result = phone.start(phoneLink("s1"), {host.hostKey(), host.startPairing()}).get();
    ASSERT_TRUE(result) << result.errorText;
    PhoneConnection connection(result.peer);
    // While the relay is up, hello names it, so the phone knows where to find the host away.
    EXPECT_EQ(result.host.relay, relay.baseUrl());

    const auto devices = host.devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].key, phone.deviceKey());
    EXPECT_EQ(host.auditLines(), std::vector<std::string>{"Ann's iPhone\tpaired\tiOS"});

    const Reply hello = connection.call(CallCase::Hello{"Ann's iPhone"});
    const auto* info = std::get_if<ReplyCase::Hello>(&hello);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->_0.hostId, hostId());
    EXPECT_EQ(info->_0.relay, relay.baseUrl());

    // The host's data socket named the session, the host and the token its control socket
    // carried.
    const auto token = host.context().relay->relayToken();
    ASSERT_TRUE(token);
    const auto seen = relay.seen();
    ASSERT_EQ(seen.controls.size(), 1u);
    EXPECT_EQ(seen.controls[0].target, "/h/" + hostId() + "?t=" + *token);
    ASSERT_EQ(seen.data.size(), 1u);
    EXPECT_EQ(seen.data[0].target, "/a/" + hostId() + "/s1?t=" + *token);

    // The paired phone comes back through the relay without an invite.
    connection.close();
    auto again = phone.start(phoneLink("s2"), {host.hostKey(), std::nullopt}).get();
    EXPECT_TRUE(again) << again.errorText;
}

TEST_F(RelayEndToEndTest, AnUnknownPhoneCannotAskTheUserThroughTheRelay)
{
    ASSERT_TRUE(waitUntilUp());
    HostPhone phone("Mallory's Phone", "iOS");
    const auto result = phone.start(phoneLink("s1"), {host.hostKey(), std::nullopt}, /*ask=*/true).get();
    EXPECT_FALSE(result);
    EXPECT_EQ(handshakeFailureOf(result.error), HandshakeFailure::rejected(ServerHelloStatus::unknownDevice))
        << result.errorText;
    EXPECT_TRUE(host.prompter->seen().shown.empty());
    EXPECT_TRUE(phone.codes().empty());
    EXPECT_TRUE(host.devices().empty());
    EXPECT_TRUE(host.auditLines().empty());
}

// The push sender sends for real here, to the fake relay's /push.
class RelayPushEndToEndTest : public RelayEndToEndTest
{
protected:
    RelayPushEndToEndTest() : RelayEndToEndTest(/*realPush=*/true) {}

    // Pairs a phone through the relay and registers its push token.
    std::unique_ptr<PhoneConnection> pairAndRegister(HostPhone& phone, const std::string& session,
                                                     Data pushToken, const std::string& environment)
    {
        auto result = phone.start(phoneLink(session), {host.hostKey(), host.startPairing()}).get();
        EXPECT_TRUE(result) << result.errorText;
        if (!result) {
            return nullptr;
        }
        auto connection = std::make_unique<PhoneConnection>(result.peer);
        const Reply registered =
            connection->call(CallCase::RegisterPush{std::move(pushToken), environment, false});
        EXPECT_TRUE(std::holds_alternative<ReplyCase::Ok>(registered));
        return connection;
    }

    std::vector<FakeRelay::PushRequest> waitForPushes(std::size_t count)
    {
        relay.waitFor([&](const FakeRelay::Seen& s) { return s.pushes.size() >= count; });
        return relay.seen().pushes;
    }
};

lw::Run needingYou()
{
    lw::Run run;
    run.id = "r1";
    run.agent = AgentKind::claude;
    run.title = "Update the lockfile";
    run.repo = "web";
    run.path = "/home/ann/src/web";
    run.state = lw::Run::State::needsYou;
    Pending pending;
    pending.id = "p1";
    pending.kind = Pending::Kind::permission;
    pending.summary = "Run npm install?";
    run.pending = pending;
    return run;
}

TEST_F(RelayPushEndToEndTest, ARegisteredPhoneGetsNeedsYouPushesUntilItIsRemoved)
{
    ASSERT_TRUE(waitUntilUp());
    HostPhone ann("Ann's iPhone", "iOS");
    HostPhone ben("Ben's iPad", "iPadOS");
    auto annConnection = pairAndRegister(ann, "s1", Data(32, 0xAB), "production");
    ASSERT_NE(annConnection, nullptr);
    auto benConnection = pairAndRegister(ben, "s2", Data{0x01, 0x02}, "development");
    ASSERT_NE(benConnection, nullptr);

    host.agents->raiseNeedsYou(needingYou());
    auto pushes = waitForPushes(2);
    ASSERT_EQ(pushes.size(), 2u);
    const auto token = host.context().relay->relayToken();
    ASSERT_TRUE(token);
    std::map<std::string, Json> byDevice; // keyed by the phone's push token
    for (const auto& push : pushes) {
        EXPECT_EQ(push.method, "POST");
        EXPECT_EQ(push.target, "/push");
        EXPECT_EQ(push.contentType, "application/json");
        const Json body = Json::parse(push.body);
        byDevice[body.value("deviceToken", "")] = body;
    }
    std::string annHex; // 32 bytes of 0xAB as hex
    for (int i = 0; i < 32; ++i) {
        annHex += "ab";
    }
    ASSERT_EQ(byDevice.count(annHex), 1u);
    ASSERT_EQ(byDevice.count("0102"), 1u);
    const Json& body = byDevice[annHex];
    EXPECT_EQ(body.size(), 6u);
    EXPECT_EQ(body["hostId"], hostId());
    EXPECT_EQ(body["token"], *token); // the token the relay knows the host by
    EXPECT_EQ(body["environment"], "production");
    EXPECT_EQ(body["collapseId"], "r1");
    const Json expectedPayload = {
        {"aps",
         {{"alert", {{"title", "Claude needs you · web"}, {"body", "Run npm install?"}}},
          {"sound", "default"},
          {"category", "APPROVAL"},
          {"thread-id", "r1"},
          {"interruption-level", "time-sensitive"}}},
        {"run", "r1"},
        {"pending", "p1"},
        {"host", hostId()},
    };
    EXPECT_EQ(body["payload"], expectedPayload);
    // The two requests differ only in the phone's target.
    Json other = byDevice["0102"];
    EXPECT_EQ(other["environment"], "development");
    other["deviceToken"] = annHex;
    other["environment"] = "production";
    EXPECT_EQ(other, body);
    // A phone is connected: nothing is shown on this screen.
    EXPECT_TRUE(host.notifier->posted().empty());

    // Removing Ann's phone drops its target: the next push goes to Ben alone.
    const std::string annId = ann.deviceId();
    HostFixture::onMain([&] { host.context().store->removeDevice(annId); });
    // The removal takes effect once it is on disk, back on the main queue.
    EXPECT_TRUE(nettest::waitUntil([&] { return host.context().push->targets().count(annId) == 0; }, 10s));
    host.agents->raiseNeedsYou(needingYou());
    pushes = waitForPushes(3);
    EXPECT_FALSE(relay.waitFor([](const FakeRelay::Seen& s) { return s.pushes.size() > 3; }, 300ms));
    ASSERT_EQ(pushes.size(), 3u);
    EXPECT_EQ(Json::parse(pushes[2].body)["deviceToken"], "0102");
}

// A host whose away access is off never reaches the relay, and hello names no relay.
TEST(RelayEndToEndAwayOff, NothingReachesTheRelayAndHelloNamesNone)
{
    FakeRelay relay;
    HostFixture::Config config = throughRelay(relay);
    config.awayAccess = false;
    HostFixture host(config);
    HostPhone phone;
    auto connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
    ASSERT_NE(connection, nullptr) << phone.error.message();
    const Reply hello = connection->call(CallCase::Hello{"Ann's iPhone"});
    const auto* info = std::get_if<ReplyCase::Hello>(&hello);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->_0.relay, std::nullopt);
    EXPECT_FALSE(relay.waitFor([](const FakeRelay::Seen& s) { return !s.controls.empty(); }, 300ms));
    EXPECT_FALSE(host.context().relay->isUp());
}

// The relay client starts with the host, not when the context is made.
TEST(RelayEndToEndStart, TheRelayIsReachedOnlyOnceTheHostStarts)
{
    FakeRelay relay;
    HostFixture::Config config = throughRelay(relay);
    config.startHost = false;
    HostFixture host(config);
    EXPECT_FALSE(relay.waitFor([](const FakeRelay::Seen& s) { return !s.controls.empty(); }, 300ms));
    HostFixture::onMain([&] { host.context().start(); });
    EXPECT_TRUE(
        relay.waitFor([](const FakeRelay::Seen& s) { return !s.controls.empty() && s.controls[0].open; }));
    // The server started first: the listener is up and a phone announced at once is served.
    EXPECT_NE(host.port(), 0);
}

// A relay token that is there but cannot be read is reported to the user and never replaced:
// the relay knows the host by it.
TEST(RelayEndToEndToken, AnUnreadableTokenIsReportedAndNothingIsOpened)
{
    FakeRelay relay;
    HostFixture::Config config = throughRelay(relay);
    config.startHost = false;
    HostFixture host(config);
    const auto item = KeychainStore(KeychainStore::defaultRoot(), Keychain::hostService)
                          .itemPath(RelayClient::tokenAccount);
    std::filesystem::create_directories(item / "inside");
    HostFixture::onMain([&] { host.context().start(); });
    EXPECT_TRUE(host.waitForStore([](HostStore& store) {
        return store.lastError().value_or("").starts_with("Couldn't read the relay token: ");
    }));
    EXPECT_FALSE(relay.waitFor([](const FakeRelay::Seen& s) { return !s.controls.empty(); }, 300ms));
    EXPECT_TRUE(std::filesystem::is_directory(item / "inside"));
}

// Over TLS the relay must prove the name the relay URL gives, for the sockets and the pushes.
TEST(RelayEndToEndTls, AVerifiedRelayCarriesThePhoneAndAnotherNameIsRefused)
{
    nettest::TestCa ca;
    {
        const auto certificate = ca.issue("relay", {"IP:127.0.0.1"});
        FakeRelay relay(FakeRelay::Tls{certificate.certificate, certificate.key});
        HostFixture::Config config = throughRelay(relay);
        config.relayCaFile = ca.certificate().string();
        HostFixture host(config);
        ASSERT_TRUE(nettest::waitUntil([&] { return host.context().relay->isUp(); }, 10s));
        HostPhone phone;
        auto link = Link::connect(ioContext().get_executor(),
                                  relay.phoneUrl(host.context().store->identity().id(), "s1"), [&] {
                                      Link::WebSocketOptions options;
                                      options.extraTrustedCaFile = ca.certificate().string();
                                      return options;
                                  }());
        auto result = phone.start(link, {host.hostKey(), host.startPairing()}).get();
        EXPECT_TRUE(result) << result.errorText;
    }
    {
        const auto certificate = ca.issue("relay", {"DNS:relay.example.net"});
        FakeRelay relay(FakeRelay::Tls{certificate.certificate, certificate.key});
        HostFixture::Config config = throughRelay(relay);
        config.relayCaFile = ca.certificate().string();
        HostFixture host(config);
        ASSERT_TRUE(relay.waitFor([](const FakeRelay::Seen& s) { return s.tlsFailures >= 2; }));
        EXPECT_TRUE(relay.seen().controls.empty()); // the token never left the host
        EXPECT_FALSE(host.context().relay->isUp());
    }
}

} // namespace
} // namespace lw
