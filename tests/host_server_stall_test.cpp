// Connections from anyone on the network that never finish their hello: they must not hold up a
// phone that pairs meanwhile, each must be closed without an answer (at the hello limit, or
// earlier to make room for newer ones), and a
// first frame announcing the largest size must be refused at once without the host setting that
// much memory aside. The host's limit is 8 s; these tests give it a shorter one.

#include "host/server/host_server.h"
#include "kit/link/handshake.h"
#include "kit/wire/json_coding.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/loopback.h"
#include "tests/support/phone_crowd.h"

#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::HostPhone;
using test::residentBytes;
using Clock = std::chrono::steady_clock;

constexpr auto helloLimit = 2s;

class HostStallTest : public ::testing::Test
{
protected:
    HostStallTest() : host(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.helloTimeout = helloLimit;
        return c;
    }

    // Pairs a new phone by invite and makes its first call after hello; how long that took.
    std::optional<Clock::duration> pairAndCall(HostPhone& phone)
    {
        const Data token = host.startPairing();
        const auto started = Clock::now();
        auto connection = phone.connect(host.port(), {host.hostKey(), token});
        if (!connection) {
            ADD_FAILURE() << "pairing failed: " << phone.error.message();
            return std::nullopt;
        }
        try {
            (void)connection->call(CallCase::TmuxList{});
        } catch (const std::system_error& error) {
            ADD_FAILURE() << "the first call failed: " << error.code().message();
            return std::nullopt;
        }
        const auto elapsed = Clock::now() - started;
        connection->close();
        return elapsed;
    }

    // The first half of a real hello's frame: its length prefix and half its body.
    nettest::Bytes halfAHello()
    {
        const auto hello =
            Handshake::hello(Identity::generate(), "Stalled", "iOS", host.hostKey(), std::nullopt, false);
        const std::string text = lw::json::encode(hello.hello);
        auto frame = nettest::lengthPrefixed(nettest::bytesOf(text));
        frame.resize(4 + text.size() / 2);
        return frame;
    }

    HostFixture host;
};

TEST_F(HostStallTest, StalledConnectionsDelayNoPairingAndAreClosedAtTheHelloLimit)
{
    HostPhone warmUp("Warm-up phone");
    ASSERT_TRUE(pairAndCall(warmUp));
    HostPhone baselinePhone("Baseline phone");
    const auto baseline = pairAndCall(baselinePhone);
    ASSERT_TRUE(baseline);

    // 50 connections that say nothing and 50 that stop halfway through their hello.
    std::vector<nettest::Connection> stalled;
    std::vector<Clock::time_point> openedAt;
    for (int i = 0; i < 100; ++i) {
        // Taken before connecting: the host's clock for this connection cannot start earlier.
        openedAt.push_back(Clock::now());
        auto connection = nettest::connectLoopback(host.port());
        ASSERT_TRUE(connection);
        if (i >= 50) {
            connection->write(halfAHello());
        }
        stalled.push_back(std::move(*connection));
    }

    // A phone pairs and makes its first call while all of them are held open, as quickly as
    // without them (within a margin for a loaded machine, far below the hello limit that a
    // phone queued behind them would have to wait out).
    HostPhone phone("Phone among the stalls");
    const auto loaded = pairAndCall(phone);
    ASSERT_TRUE(loaded);
    EXPECT_LT(*loaded, *baseline + 1s)
        << "baseline " << std::chrono::duration<double>(*baseline).count() << " s, "
        << "with the stalls " << std::chrono::duration<double>(*loaded).count() << " s";
    EXPECT_EQ(host.devices().size(), 3u);

    // Each stalled connection is closed by the host, never answered: most of them at once to
    // make room for later ones (only a few from one address are kept in their handshake), the
    // rest at the limit, not before.
    const auto ends = nettest::waitForEnds(stalled, helloLimit + 10s);
    std::size_t silentClosedEarly = 0;
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        SCOPED_TRACE((i < 50 ? "silent connection " : "half a hello, connection ") + std::to_string(i));
        ASSERT_TRUE(ends[i].endedAt) << "still open "
                                     << std::chrono::duration<double>(helloLimit + 10s).count()
                                     << " s after it was opened";
        silentClosedEarly += i < 50 && *ends[i].endedAt - openedAt[i] < helloLimit ? 1 : 0;
        EXPECT_LT(*ends[i].endedAt - openedAt[i], helloLimit + 5s);
        EXPECT_EQ(ends[i].bytes, 0u) << "a stalled connection was answered";
    }
    // Only a few silent ones are kept from one address; the others made room for later ones.
    EXPECT_GE(silentClosedEarly, 50 - HostServerOptions{}.handshakes.perSource);
    EXPECT_TRUE(host.waitForStore([&](HostStore&) { return host.server().clientCount() == 0; }));
    EXPECT_TRUE(host.connected().empty());
}

TEST_F(HostStallTest, AFirstFrameAnnouncing48MiBIsRefusedAtOnceWithoutTheMemory)
{
    const std::size_t before = residentBytes();
    // Sixteen at once: a host that set the announced size aside for each would grow by 768 MiB.
    std::vector<nettest::Connection> large;
    for (int i = 0; i < 16; ++i) {
        auto connection = nettest::connectLoopback(host.port());
        ASSERT_TRUE(connection);
        connection->write(nettest::header(static_cast<std::uint32_t>(Link::maxFrame)));
        // A few bytes of the body, so a host that reads it has begun to.
        connection->write(nettest::Bytes(100, 0x7B));
        large.push_back(std::move(*connection));
    }
    const auto started = Clock::now();
    const auto ends = nettest::waitForEnds(large, helloLimit + 10s);
    for (std::size_t i = 0; i < large.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        ASSERT_TRUE(ends[i].endedAt);
        EXPECT_LT(*ends[i].endedAt - started, helloLimit / 2) << "refused at once, not at the hello limit";
        EXPECT_EQ(ends[i].bytes, 0u) << "answered";
    }
    const std::size_t after = residentBytes();
    EXPECT_LT(after, before + Link::maxFrame)
        << "grew by " << (after - std::min(after, before)) / 1024 << " KiB";

    HostPhone phone;
    EXPECT_TRUE(pairAndCall(phone));
}

} // namespace
} // namespace lw
