// What the host sends without being asked, end to end: the events at subscription and at each
// tick, run lists and needs-you (with the push and, when no phone is connected, the local
// notification), the counts the snapshots carry, and the phone's stream bytes.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/process.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;

// The case names of the events, in order.
std::vector<std::string> kinds(const std::vector<Event>& events)
{
    std::vector<std::string> names;
    for (const auto& event : events) {
        names.push_back(
            std::visit([](const auto& e) { return std::string(std::decay_t<decltype(e)>::wire); }, event));
    }
    return names;
}

lw::Run runIn(std::string id, lw::Run::State state)
{
    lw::Run run;
    run.id = std::move(id);
    run.title = "Tidy the parser";
    run.repo = "compiler";
    run.state = state;
    return run;
}

constexpr auto tick = 100ms;

class HostEventsTest : public ::testing::Test
{
protected:
    explicit HostEventsTest(HostFixture::Config config = {}) : host(std::move(config)) {}

    std::unique_ptr<PhoneConnection> pair(HostPhone& phone)
    {
        auto connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
        EXPECT_TRUE(connection) << phone.error.message();
        return connection;
    }

    // No further event arrives within `ticks` ticks.
    static bool staysQuiet(const PhoneConnection& connection, int ticks = 5)
    {
        const std::size_t count = connection.events().size();
        return !connection.waitEvents(count + 1, ticks * tick);
    }

    // Lets an event already on its way when the subscription changed arrive: a tick that
    // looked at the topics just before may still be sending its snapshot.
    static void settle(const PhoneConnection& connection)
    {
        for (int i = 0; i < 10 && !staysQuiet(connection, 2); ++i) {
        }
    }

    HostFixture host;
};

TEST_F(HostEventsTest, SubscriptionsSendMachineThenRunsThenMachineAtEachTick)
{
    host.agents->changeRuns({runIn("r1", lw::Run::State::working)});
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);

    connection->subscribe({Topic::machine, Topic::runs, Topic::machine});
    // The run list, after the subscription's snapshot, and snapshots at each tick from then on.
    // A tick may land before the subscription's own events are sent (the topics are in place
    // first), so what comes before the run list is one snapshot or more; HostQuietTickerTest
    // shows the subscription's own two events alone.
    ASSERT_TRUE(connection->waitEvents(4));
    ASSERT_TRUE(nettest::waitUntil(
        [&] {
            const auto names = kinds(connection->events());
            const auto runsAt = std::find(names.begin(), names.end(), "runs");
            return runsAt != names.end() && names.end() - runsAt >= 3;
        },
        10s));
    auto events = connection->events();
    const auto names = kinds(events);
    const auto runsAt =
        static_cast<std::size_t>(std::find(names.begin(), names.end(), "runs") - names.begin());
    EXPECT_GE(runsAt, 1u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "runs"), 1) << "the run list is sent once";
    EXPECT_EQ(std::count(names.begin(), names.end(), "machine"), static_cast<long>(names.size()) - 1);
    const auto& runs = std::get<EventCase::Runs>(events[runsAt])._0;
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, "r1");

    // An empty subscription stops everything.
    connection->subscribe({});
    settle(*connection);
    host.agents->changeRuns({});
    EXPECT_TRUE(staysQuiet(*connection));

    // Runs alone: the run list at once, and no more machine snapshots.
    const std::size_t before = connection->events().size();
    connection->subscribe({Topic::runs});
    ASSERT_TRUE(connection->waitEvents(before + 1));
    EXPECT_EQ(kinds(connection->events()).back(), "runs");
    EXPECT_TRUE(staysQuiet(*connection));
}

// A ticker that never fires within the test: what a subscription sends by itself.
class HostQuietTickerTest : public HostEventsTest
{
protected:
    HostQuietTickerTest() : HostEventsTest(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.tickInterval = std::chrono::hours{1};
        return c;
    }
};

TEST_F(HostQuietTickerTest, ASubscriptionSendsTheSnapshotThenTheRunListOnce)
{
    host.agents->changeRuns({runIn("r1", lw::Run::State::working)});
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);

    connection->subscribe({Topic::runs, Topic::machine, Topic::runs});
    ASSERT_TRUE(connection->waitEvents(2));
    EXPECT_TRUE(staysQuiet(*connection));
    EXPECT_EQ(kinds(connection->events()), (std::vector<std::string>{"machine", "runs"}));
}

TEST_F(HostEventsTest, NoSnapshotIsTakenWhileNobodySubscribesToMachine)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    connection->subscribe({Topic::runs});
    ASSERT_TRUE(connection->waitEvents(1));
    const int samples = host.samples();
    EXPECT_TRUE(staysQuiet(*connection));
    EXPECT_EQ(host.samples(), samples);

    connection->subscribe({Topic::machine});
    EXPECT_TRUE(host.waitSamples(samples + 2));
}

TEST_F(HostEventsTest, RunChangesReachOnlyRunsSubscribers)
{
    HostPhone watcher("Watcher");
    HostPhone machineOnly("Machine only");
    auto runs = pair(watcher);
    auto machine = pair(machineOnly);
    ASSERT_TRUE(runs && machine);
    runs->subscribe({Topic::runs});
    ASSERT_TRUE(runs->waitEvents(1));

    host.agents->changeRuns({runIn("a", lw::Run::State::working), runIn("b", lw::Run::State::idle)});
    ASSERT_TRUE(runs->waitEvents(2));
    const auto list = std::get<EventCase::Runs>(runs->events()[1])._0;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].id, "b");
    EXPECT_TRUE(machine->events().empty());
}

TEST_F(HostEventsTest, NeedsYouGoesToRunsSubscribersAndToPushAndOnScreenOnlyWithNoPhone)
{
    lw::Run run = runIn("r9", lw::Run::State::needsYou);
    Pending pending;
    pending.id = "p3";
    pending.summary = "Allow rm -rf build?";
    run.pending = pending;

    // No phone at all: the push and a notification on this screen.
    host.agents->raiseNeedsYou(run);
    ASSERT_TRUE(host.waitPushed(1));
    EXPECT_EQ(host.pushed()[0].id, "r9");
    // The push goes first; the notification follows it.
    ASSERT_TRUE(host.notifier->waitPosted(1));
    const auto posted = host.notifier->posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0],
              (LocalNotification{"Claude needs you \u00B7 compiler", "Allow rm -rf build?", "p3"}));

    // A phone connected but subscribed to nothing: no event, the push, nothing on screen.
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    host.agents->raiseNeedsYou(run);
    ASSERT_TRUE(host.waitPushed(2));
    EXPECT_EQ(host.notifier->posted().size(), 1u);
    EXPECT_TRUE(connection->events().empty());

    // Subscribed to runs: the event too.
    connection->subscribe({Topic::runs});
    ASSERT_TRUE(connection->waitEvents(1));
    host.agents->raiseNeedsYou(run);
    ASSERT_TRUE(connection->waitEvents(2));
    const auto events = connection->events();
    const auto* needsYou = std::get_if<EventCase::NeedsYou>(&events[1]);
    ASSERT_NE(needsYou, nullptr);
    EXPECT_EQ(needsYou->_0.pending->id, "p3");
    EXPECT_TRUE(host.waitPushed(3));
    EXPECT_EQ(host.notifier->posted().size(), 1u);
}

TEST_F(HostEventsTest, SnapshotsCarryTheAgentAndListingCounts)
{
    host.listings->setRows(2, {"running", "exited", "running"}, 4);
    host.agents->changeRuns({runIn("a", lw::Run::State::needsYou), runIn("b", lw::Run::State::working),
                             runIn("c", lw::Run::State::idle)});
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    // Attaching refreshes the counts once.
    ASSERT_TRUE(host.listings->waitListings(3));
    // The last listing stores the counts just after it returns.
    ASSERT_TRUE(nettest::waitUntil(
        [&] {
            const auto c = host.server().counts();
            return c.tmuxSessions == 2 && c.containers == 3 && c.containersRunning == 2 && c.ports == 4;
        },
        10s));

    connection->subscribe({Topic::machine});
    ASSERT_TRUE(connection->waitEvents(1));
    const auto snapshot = std::get<EventCase::Machine>(connection->events()[0])._0;
    EXPECT_EQ(snapshot.counts.agentsRunning, 2);
    EXPECT_EQ(snapshot.counts.agentsNeedYou, 1);
    EXPECT_EQ(snapshot.counts.tmuxSessions, 2);
    EXPECT_EQ(snapshot.counts.containers, 3);
    EXPECT_EQ(snapshot.counts.containersRunning, 2);
    EXPECT_EQ(snapshot.counts.ports, 4);
}

TEST_F(HostEventsTest, StreamBytesFromThePhoneReachItsTerminals)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    connection->peer()->sendStream(7, Data{'l', 's', '\n'});
    ASSERT_TRUE(host.terminals->waitFor([](const auto& seen) { return !seen.written.empty(); }));
    const auto written = host.terminals->seen().written;
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].first, 7u);
    EXPECT_EQ(written[0].second, (Data{'l', 's', '\n'}));

    // Its terminals end with the connection.
    connection->close();
    EXPECT_TRUE(host.terminals->waitFor([](const auto& seen) { return seen.closedAll == 1; }));
}

TEST_F(HostEventsTest, PortForwardBytesGoToTheForwardAndItsEndIsAnnounced)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    const Reply opened = connection->call(CallCase::ForwardOpen{5173});
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Channel>(opened));
    const std::uint32_t channel = std::get<ReplyCase::Channel>(opened)._0;
    EXPECT_GE(channel, 1'000'000u);

    // Forwards are looked at first: the terminals never see these bytes.
    connection->peer()->sendStream(channel, Data{'G', 'E', 'T'});
    ASSERT_TRUE(
        host.forwarding->waitFor([](const auto& f) { return f.size() == 1 && f[0].received.size() == 1; }));
    EXPECT_EQ(host.forwarding->forwards()[0].port, 5173);
    EXPECT_EQ(host.forwarding->forwards()[0].received[0], (Data{'G', 'E', 'T'}));
    EXPECT_TRUE(host.terminals->seen().written.empty());

    // The local side ends it: the phone hears the channel closed, without an exit code, and
    // its bytes for that number go nowhere near the forward any more.
    host.forwarding->endFromLocalSide(0);
    ASSERT_TRUE(connection->waitEvents(1));
    const auto closed = std::get<EventCase::ChannelClosed>(connection->events()[0]);
    EXPECT_EQ(closed._0, channel);
    EXPECT_FALSE(closed.exitCode);
    connection->peer()->sendStream(channel, Data{'x'});
    ASSERT_TRUE(host.terminals->waitFor([](const auto& seen) { return seen.written.size() == 1; }));
    EXPECT_EQ(host.forwarding->forwards()[0].received.size(), 1u);

    // A forward still open when the connection goes is cancelled.
    const Reply second = connection->call(CallCase::ForwardOpen{8080});
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Channel>(second));
    connection->close();
    EXPECT_TRUE(host.forwarding->waitFor([](const auto& f) { return f.size() == 2 && f[1].cancelled; }));
}

TEST_F(HostEventsTest, ASlowRunListDoesNotHoldUpTheConnection)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    host.agents->setReadDelay(1500ms);
    connection->subscribe({Topic::runs});
    // The link keeps serving calls that do not need the hub while the run list is being read.
    const Reply devices = connection->call(CallCase::Devices{}, 1000ms);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(devices));
    EXPECT_TRUE(connection->events().empty());
    EXPECT_TRUE(connection->waitEvents(1));
}

class HostCountsTest : public HostEventsTest
{
protected:
    HostCountsTest() : HostEventsTest(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.countsInterval = 50ms;
        return c;
    }
};

TEST_F(HostCountsTest, EachConnectionRefreshesTheCountsUntilItCloses)
{
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    // Three listings per refresh: the one at attach and then several from the loop.
    ASSERT_TRUE(host.listings->waitListings(12));
    connection->close();
    ASSERT_TRUE(connection->waitClosed());
    ASSERT_TRUE(host.waitForStore([](HostStore& store) { return store.connected().empty(); }));
    // At most the refresh already under way finishes; no new one starts.
    const int after = host.listings->listings();
    EXPECT_FALSE(host.listings->waitListings(after + 4, 300ms));
}

TEST_F(HostCountsTest, CountsFallToZeroWhenTheListingsEmpty)
{
    host.listings->setRows(2, {"running", "exited", "running"}, 4);
    HostPhone phone;
    auto connection = pair(phone);
    ASSERT_TRUE(connection);
    const auto countsAre = [&](std::int64_t sessions, std::int64_t containers, std::int64_t running,
                               std::int64_t ports) {
        return nettest::waitUntil(
            [&] {
                const auto c = host.server().counts();
                return c.tmuxSessions == sessions && c.containers == containers &&
                       c.containersRunning == running && c.ports == ports;
            },
            10s);
    };
    ASSERT_TRUE(countsAre(2, 3, 2, 4));

    // Everything stopped: the next refresh stores zeros, not the last non-empty figures.
    host.listings->setRows(0, {}, 0);
    ASSERT_TRUE(countsAre(0, 0, 0, 0));
    connection->subscribe({Topic::machine});
    ASSERT_TRUE(connection->waitEvents(1));
    const auto snapshot = std::get<EventCase::Machine>(connection->events()[0])._0;
    EXPECT_EQ(snapshot.counts.tmuxSessions, 0);
    EXPECT_EQ(snapshot.counts.containers, 0);
    EXPECT_EQ(snapshot.counts.containersRunning, 0);
    EXPECT_EQ(snapshot.counts.ports, 0);
}

} // namespace
} // namespace lw
