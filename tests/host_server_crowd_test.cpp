// Many paired phones on one host at once (a short version of bench/many_phones.sh): they all
// connect together, subscribe to machine and runs, open a port forward each and make calls
// back to back. Every call is answered, every phone gets the events it subscribed to, and once
// they have all gone the host holds no client, terminal or forward of any of them.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "tests/support/host_fixture.h"
#include "tests/support/phone_crowd.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::crowdCall;
using test::HostFixture;
using test::PhoneCrowd;

constexpr std::size_t phoneCount = 20;
constexpr std::uint16_t forwardPort = 5432;

TEST(HostCrowd, ManyPhonesAtOnceAreAllServedAndLeaveNothingBehind)
{
    HostFixture host;
    PhoneCrowd crowd(phoneCount);
    HostFixture::onMain([&] {
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            host.context().store->addDevice(crowd.deviceKeys()[i], "Crowd phone " + std::to_string(i), "iOS");
        }
    });

    std::string failure;
    ASSERT_TRUE(crowd.connectAll(host.port(), host.hostKey(), forwardPort, failure)) << failure;
    ASSERT_TRUE(host.waitForStore([&](HostStore& store) { return store.connected().size() == phoneCount; }));
    EXPECT_EQ(host.server().clientCount(), phoneCount);
    EXPECT_EQ(host.forwarding->forwards().size(), phoneCount);

    crowd.startCalling(crowdCall, 5ms);
    // Events while the calls go on: snapshots at every tick, and a change of the runs.
    ASSERT_TRUE(crowd.waitEach([](const PhoneCrowd::Received& r) { return r.machine > 0 && r.runs > 0; }));
    lw::Run run;
    run.id = "crowd-run";
    run.title = "Everyone sees this";
    run.state = lw::Run::State::working;
    host.agents->changeRuns({run});
    EXPECT_TRUE(crowd.waitEach([](const PhoneCrowd::Received& r) {
        return r.lastRuns.size() == 1 && r.lastRuns[0].id == "crowd-run";
    }));
    const auto startedCalling = std::chrono::steady_clock::now();
    while (crowd.totals().calls < 20 * phoneCount &&
           std::chrono::steady_clock::now() - startedCalling < 60s) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(crowd.stopCalling());

    const auto totals = crowd.totals();
    EXPECT_GE(totals.calls, 20 * phoneCount);
    EXPECT_EQ(totals.failed, 0u) << crowd.firstFailure();
    EXPECT_EQ(totals.answered, totals.calls);
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        EXPECT_GE(crowd.received(i).machine, 2u) << "phone " << i;
    }

    ASSERT_TRUE(crowd.disconnectAll());
    EXPECT_TRUE(host.waitForStore([&](HostStore& store) { return store.connected().empty(); }));
    EXPECT_EQ(host.server().clientCount(), 0u);
    EXPECT_TRUE(host.terminals->waitFor([](const test::FakeTerminals::Seen& seen) {
        return seen.hubs == static_cast<int>(phoneCount) && seen.closedAll == seen.hubs;
    })) << "hubs "
        << host.terminals->seen().hubs << ", closed " << host.terminals->seen().closedAll;
    EXPECT_TRUE(host.forwarding->waitFor([](const auto& forwards) {
        return std::all_of(forwards.begin(), forwards.end(), [](const auto& f) { return f.cancelled; });
    }));
}

} // namespace
} // namespace lw
