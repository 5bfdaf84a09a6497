// Calls over the wire on a whole host: two phones calling at once, each call answered on its own
// connection with its own reply, a slow call holding back neither phone's quick ones, the audit
// lines signed by the right device, and the read-only rule of a real connection.

#include "host/server/call_dispatcher.h"
#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/push_sender.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/reply_text.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;

using test::describe;

class HostCallsTest : public ::testing::Test
{
protected:
    std::unique_ptr<PhoneConnection> pair(HostPhone& phone)
    {
        auto connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
        EXPECT_TRUE(connection) << phone.error.message();
        return connection;
    }

    // The answers, by the label the test gave each call.
    struct Answers
    {
        std::map<std::string, std::string> byLabel;
    };

    // Sends the call without waiting; its answer (or the failure) lands under `label`.
    void send(PhoneConnection& connection, const std::string& label, Call call)
    {
        connection.peer()->call(
            std::move(call), 10s, [answers = m_answers, label](std::error_code error, Reply reply) {
                answers->update([&](Answers& a) {
                    a.byLabel[label] = error ? "failed: " + error.message() : describe(reply);
                });
            });
    }

    bool waitAnswers(std::size_t count)
    {
        return m_answers->waitFor([count](const Answers& a) { return a.byLabel.size() >= count; });
    }

    Answers answers() const { return m_answers->get(); }

    HostFixture host;
    std::shared_ptr<test::Watched<Answers>> m_answers = std::make_shared<test::Watched<Answers>>();
};

TEST_F(HostCallsTest, TwoPhonesCallAtOnceAndASlowCallHoldsBackNothing)
{
    HostPhone ana("Ana's iPhone");
    HostPhone ben("Ben's iPad", "iPadOS");
    auto a = pair(ana);
    auto b = pair(ben);
    ASSERT_TRUE(a && b);
    const std::size_t linesBefore = host.auditLines().size();

    // Ana's run list waits behind a long pass of the agent hub.
    host.agents->holdReads();
    send(*a, "ana slow runs", CallCase::Runs{});
    ASSERT_TRUE(host.agents->waitReadHeld());

    // Meanwhile both phones fire quick calls at once, each from its own thread.
    constexpr int rounds = 10;
    const auto fire = [&](PhoneConnection& connection, const std::string& who) {
        for (int i = 0; i < rounds; ++i) {
            const std::string n = " " + std::to_string(i);
            send(connection, who + " devices" + n, CallCase::Devices{});
            send(connection, who + " signal" + n, CallCase::Signal{0, 15});
            send(connection, who + " resize" + n, CallCase::TerminalResize{1, 80, 24});
            send(connection, who + " push" + n,
                 CallCase::RegisterPush{{static_cast<std::uint8_t>(i)}, "production", false});
            send(connection, who + " processes" + n, CallCase::Processes{false, 50});
        }
    };
    std::thread anaThread([&] { fire(*a, "ana"); });
    std::thread benThread([&] { fire(*b, "ben"); });
    anaThread.join();
    benThread.join();

    const std::size_t quick = 2 * rounds * 5;
    ASSERT_TRUE(waitAnswers(quick)) << answers().byLabel.size() << " answered";
    auto seen = answers().byLabel;
    EXPECT_FALSE(seen.contains("ana slow runs")) << "the slow call was answered before its pass ended";
    for (const auto& who : {"ana", "ben"}) {
        for (int i = 0; i < rounds; ++i) {
            const std::string n = " " + std::to_string(i);
            SCOPED_TRACE(who + n);
            EXPECT_EQ(seen[who + std::string(" devices") + n], "devices");
            EXPECT_EQ(seen[who + std::string(" signal") + n], "error: " + std::string(cannotStopSentence));
            EXPECT_EQ(seen[who + std::string(" resize") + n], "ok");
            EXPECT_EQ(seen[who + std::string(" push") + n], "ok");
            EXPECT_EQ(seen[who + std::string(" processes") + n], "error: " + std::string(notAvailableYet));
        }
    }

    host.agents->releaseReads();
    ASSERT_TRUE(waitAnswers(quick + 1));
    EXPECT_EQ(answers().byLabel.at("ana slow runs"), "runs");

    // Every signal attempt is on record once, signed by the phone that made it.
    const auto lines = host.auditLines();
    ASSERT_EQ(lines.size(), linesBefore + 2 * rounds);
    std::map<std::string, int> bySigner;
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
        const auto tab = lines[i].find('\t');
        EXPECT_EQ(lines[i].substr(tab + 1), "signal (pid: 0, signal: 15)");
        ++bySigner[lines[i].substr(0, tab)];
    }
    EXPECT_EQ(bySigner, (std::map<std::string, int>{{"Ana's iPhone", rounds}, {"Ben's iPad", rounds}}));

    // Each phone's push target is its own, and the last one it registered.
    const auto targets = host.context().push->targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.at(ana.deviceId()).token.size(), 1u);
    EXPECT_EQ(targets.at(ben.deviceId()).token.size(), 1u);
}

TEST_F(HostCallsTest, AReadOnlyConnectionIsRefusedChangesAndServedReads)
{
    HostPhone phone("Kid's iPhone");
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    HostFixture::onMain([&] { host.context().store->setReadOnly(phone.deviceId(), true); });
    host.context().store->waitForDeviceWrites();
    ASSERT_TRUE(connection->waitClosed());
    connection = phone.connect(host.port(), {host.hostKey(), std::nullopt});
    ASSERT_TRUE(connection) << phone.error.message();
    const std::size_t linesBefore = host.auditLines().size();

    const std::string refused = "error: " + std::string(replySentence::readOnly);
    EXPECT_EQ(refused,
              "error: This device is read-only. Change it on the Mac in Lanternwick \u2192 Devices.");
    EXPECT_EQ(describe(connection->call(CallCase::ForwardOpen{8080})), refused);
    EXPECT_EQ(describe(connection->call(CallCase::Signal{0, 9})), refused);
    EXPECT_EQ(describe(connection->call(CallCase::DeviceRevoke{phone.deviceId()})), refused);
    EXPECT_TRUE(host.forwarding->forwards().empty());
    EXPECT_EQ(host.devices().size(), 1u);

    // What only looks, or touches nothing but the phone's own name, is served.
    EXPECT_EQ(describe(connection->call(CallCase::Devices{})), "devices");
    EXPECT_EQ(describe(connection->call(CallCase::DeviceRename{"Kid's old iPhone"})), "ok");
    EXPECT_EQ(host.devices().at(0).name, "Kid's old iPhone");
    EXPECT_EQ(host.auditLines().size(), linesBefore) << "a refused or read call wrote a line";
}

// A listing larger than its kind's bound is answered with the link's "too large" sentence (found
// while it is encoded, off the main queue), a listing within it whole, and the connection goes on.
TEST_F(HostCallsTest, AListingPastItsBoundIsAnsweredTooLargeAndTheConnectionGoesOn)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    host.listings->setRows(0, {}, 100);
    EXPECT_EQ(describe(connection->call(CallCase::Ports{})), "ports");
    host.listings->setRows(0, {}, 200'000); // some 10 MB of rows: past the 4 MiB of a listing
    EXPECT_EQ(describe(connection->call(CallCase::Ports{})), "error: " + std::string(peerSentence::replyTooLarge));
    EXPECT_EQ(describe(connection->call(CallCase::Machine{})), "machine");
}

} // namespace
} // namespace lw
