// Many paired phones on one host at once (a short version of bench/many_phones.sh): they all
// connect together, subscribe to machine and runs, open a port forward each and make calls
// back to back. Every call is answered, every phone gets the events it subscribed to, and once
// they have all gone the host holds no client, terminal or forward of any of them.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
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
constexpr std::uint16_t crowdForwardPort = 5432;

TEST(HostCrowd, ManyPhonesAtOnceAreAllServedAndLeaveNothingBehind)
{
    HostFixture host;
    PhoneCrowd crowd(phoneCount);
    HostFixture::onMain([&] {
        for (std::size_t i = 0; i < crowd.size(); ++i) {
            host.context().store->addDevice(crowd.deviceKeys()[i], "Crowd phone " + std::to_string(i), "iOS");
        }
    });
    host.context().store->waitForDeviceWrites();

    std::string failure;
    ASSERT_TRUE(crowd.connectAll(host.port(), host.hostKey(), crowdForwardPort, failure)) << failure;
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

// One device's connections past its cap, and anyone's past the host's, are refused with a
// sentence the phone shows, and leave nothing attached; a place freed is taken again.
TEST(HostCrowd, ConnectionsPastTheDevicesCapOrTheHostsAreRefusedWithASentence)
{
    HostFixture::Config config;
    config.maxConnectionsPerDevice = 2;
    config.maxConnections = 3;
    HostFixture host(config);
    test::HostPhone ann("Ann's iPhone");
    test::HostPhone ben("Ben's iPad");
    test::HostPhone cal("Cal's iPhone");
    HostFixture::onMain([&] {
        for (const auto* phone : {&ann, &ben, &cal}) {
            host.context().store->addDevice(phone->deviceKey(), phone->name(), "iOS");
        }
    });
    host.context().store->waitForDeviceWrites();
    const Peer::Target target{host.hostKey(), {}};
    const auto connect = [&](test::HostPhone& phone) { return phone.start(host.port(), target).get(); };
    const auto connections = [](HostStore& store, const std::string& id) {
        const auto found = store.connected().find(id);
        return found == store.connected().end() ? std::int64_t{0} : found->second;
    };

    auto ann1 = connect(ann);
    auto ann2 = connect(ann);
    ASSERT_TRUE(ann1) << ann1.errorText;
    ASSERT_TRUE(ann2) << ann2.errorText;
    const auto ann3 = connect(ann);
    EXPECT_FALSE(ann3);
    EXPECT_EQ(ann3.errorText, HostServer::tooManyDeviceConnections);
    auto ben1 = connect(ben);
    ASSERT_TRUE(ben1) << ben1.errorText;
    const auto cal1 = connect(cal);
    EXPECT_FALSE(cal1);
    EXPECT_EQ(cal1.errorText, HostServer::tooManyConnections);
    EXPECT_EQ(host.server().clientCount(), 3u);
    EXPECT_TRUE(host.waitForStore([&](HostStore& store) {
        return connections(store, ann.deviceId()) == 2 && connections(store, cal.deviceId()) == 0;
    }));

    ann1.peer->close();
    ASSERT_TRUE(host.waitForStore([&](HostStore& store) { return connections(store, ann.deviceId()) == 1; }));
    auto cal2 = connect(cal);
    EXPECT_TRUE(cal2) << cal2.errorText;
}

} // namespace
} // namespace lw
