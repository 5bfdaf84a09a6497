// Many paired phones on one host for a minute, for bench/many_phones.sh, and pairing while
// connections stall, for bench/stalled_pairing.sh.
//
//   lw_many_phones [--phones 100] [--seconds 60] [--pause-ms 10]
//   lw_many_phones --stalls 100 [--rounds 20]
//       new phones pair by invite and make their first call, one after another, `rounds`
//       times with nothing else connected and `rounds` times while `stalls` connections are held
//       open without finishing their hello (half of them silent, half stopped halfway through
//       a hello); prints the median of each and the difference. Target: under 100 ms.
//
// A whole host (the tests' fixture: the real host server with fake agents, listings, terminals
// and forwards, on 127.0.0.1) and that many phones in this process. The phones all connect at
// once, subscribe to machine and runs, open a port forward each and make calls back to back
// (`pause-ms` between an answer and the next call) for the given time; halfway through the runs
// change once. The process's resident memory is read halfway and at the end, before the phones
// leave; afterwards the host must hold no client, terminal or forward of theirs. The phones
// live in the same process, but their share of the memory is made at connect time and does not
// grow with the calls, so the growth is the host's. The last line reads:
//   many phones: calls=<n> failed=<n> rss_growth_pct=<x>
// Exit status 0 when every call was answered, every phone got its events, the growth is within
// 10 % and nothing was left behind.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "kit/link/handshake.h"
#include "kit/wire/json_coding.h"
#include "tests/support/host_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/phone_crowd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::crowdCall;
using test::residentBytes;

int run(std::size_t phones, std::chrono::seconds duration, std::chrono::milliseconds pause)
{
    test::HostFixture::Config config;
    config.tickInterval = 2s; // the host's own period
    test::HostFixture host(config);
    test::PhoneCrowd crowd(phones);
    test::HostFixture::onMain([&] {
        const auto keys = crowd.deviceKeys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            host.context().store->addDevice(keys[i], "Crowd phone " + std::to_string(i), "iOS");
        }
    });
    host.context().store->waitForDeviceWrites();

    bool ok = true;
    const auto fail = [&](const std::string& why) {
        std::cerr << why << '\n';
        ok = false;
    };

    std::string failure;
    const auto connectStarted = Clock::now();
    if (!crowd.connectAll(host.port(), host.hostKey(), 5432, failure)) {
        std::cerr << "connecting failed: " << failure << '\n';
        std::printf("many phones: calls=0 failed=%zu rss_growth_pct=0\n", phones);
        return 1;
    }
    std::printf("%zu phones connected, subscribed and forwarding in %.0f ms\n", phones,
                std::chrono::duration<double, std::milli>(Clock::now() - connectStarted).count());

    crowd.startCalling(crowdCall, pause);
    const auto started = Clock::now();
    std::this_thread::sleep_for(duration / 2);
    const std::size_t middle = residentBytes();
    Run changed;
    changed.id = "bench-run";
    changed.title = "Halfway";
    changed.state = Run::State::working;
    host.agents->changeRuns({changed});
    std::this_thread::sleep_until(started + duration);
    const std::size_t end = residentBytes();
    if (!crowd.stopCalling()) {
        fail("the calls did not stop");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const auto totals = crowd.totals();

    std::size_t withEvents = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
        const auto received = crowd.received(i);
        // A snapshot at every tick (half of them at least, for a loaded machine), and the run list with the
        // run that changed halfway.
        const bool runs = received.lastRuns.size() == 1 && received.lastRuns[0].id == "bench-run";
        withEvents += received.machine >= static_cast<std::size_t>(duration / 4s) && runs ? 1 : 0;
    }
    if (withEvents != crowd.size()) {
        fail(std::to_string(crowd.size() - withEvents) + " phones missed their events");
    }
    if (totals.failed > 0 || totals.answered != totals.calls) {
        fail("first failure: " + crowd.firstFailure());
    }

    if (!crowd.disconnectAll()) {
        fail("not every phone's connection ended");
    }
    const bool empty = host.waitForStore([&](HostStore& store) { return store.connected().empty(); }, 30s) &&
                       host.server().clientCount() == 0;
    const auto terminals = host.terminals->seen();
    const auto forwards = host.forwarding->forwards();
    const bool forwardsEnded = host.forwarding->waitFor([](const auto& all) {
        return std::all_of(all.begin(), all.end(), [](const auto& f) { return f.cancelled || f.closed; });
    });
    if (!empty) {
        fail("the host still holds " + std::to_string(host.server().clientCount()) + " clients");
    }
    if (host.terminals->seen().closedAll != terminals.hubs || terminals.hubs != static_cast<int>(phones)) {
        fail("terminal hubs made " + std::to_string(terminals.hubs) + ", closed " +
             std::to_string(host.terminals->seen().closedAll));
    }
    if (!forwardsEnded || forwards.size() != phones) {
        fail("forwards made " + std::to_string(forwards.size()) + ", not all ended");
    }

    const double growth =
        100.0 * (static_cast<double>(end) - static_cast<double>(middle)) / static_cast<double>(middle);
    if (growth > 10.0) {
        fail("resident memory grew by more than 10 %");
    }
    std::printf("%llu calls in %.1f s (%.0f per second), %llu answered, %llu failed; every phone got its "
                "events: %s\n",
                static_cast<unsigned long long>(totals.calls), seconds,
                static_cast<double>(totals.calls) / seconds, static_cast<unsigned long long>(totals.answered),
                static_cast<unsigned long long>(totals.failed), withEvents == crowd.size() ? "yes" : "no");
    std::printf(
        "resident memory: %.1f MiB halfway, %.1f MiB at the end; after they left: %zu clients, %d of %d "
        "terminal hubs closed, %zu forwards all ended: %s\n",
        static_cast<double>(middle) / 1048576.0, static_cast<double>(end) / 1048576.0,
        host.server().clientCount(), host.terminals->seen().closedAll, terminals.hubs, forwards.size(),
        forwardsEnded ? "yes" : "no");
    std::printf("many phones: calls=%llu failed=%llu rss_growth_pct=%.1f\n",
                static_cast<unsigned long long>(totals.calls), static_cast<unsigned long long>(totals.failed),
                growth);
    return ok ? 0 : 1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

int stalls(std::size_t count, std::size_t rounds)
{
    test::HostFixture host; // the host's own 8 s hello limit
    const auto pairings = [&](const char* name) {
        std::vector<double> millis;
        for (std::size_t i = 0; i < rounds; ++i) {
            test::HostPhone phone(name);
            const Data token = host.startPairing();
            const auto started = Clock::now();
            auto connection = phone.connect(host.port(), {host.hostKey(), token});
            if (!connection) {
                throw std::runtime_error("pairing failed: " + phone.error.message());
            }
            (void)connection->call(CallCase::TmuxList{});
            millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            connection->close();
        }
        return median(std::move(millis));
    };
    (void)pairings("Warm-up phone");
    const double baseline = pairings("Baseline phone");

    std::vector<nettest::Connection> stalled;
    const auto hello =
        Handshake::hello(Identity::generate(), "Stalled", "iOS", host.hostKey(), std::nullopt, false);
    const std::string text = json::encode(hello.hello);
    auto half = nettest::lengthPrefixed(nettest::bytesOf(text));
    half.resize(4 + text.size() / 2);
    const auto opened = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        auto connection = nettest::connectLoopback(host.port());
        if (!connection) {
            throw std::runtime_error("a stalled connection could not be made");
        }
        if (i % 2 == 1) {
            connection->write(half);
        }
        stalled.push_back(std::move(*connection));
    }
    const double loaded = pairings("Phone among the stalls");
    const auto held = Clock::now() - opened;
    if (held >= 8s) {
        std::cerr << "the pairings took longer than the hello limit; some stalled connections were closed "
                     "meanwhile\n";
    }
    std::printf(
        "%zu pairings and first calls each: median %.2f ms alone, %.2f ms with %zu stalled connections\n",
        rounds, baseline, loaded, count);
    std::printf("pairing among stalls: baseline_ms=%.2f stalled_ms=%.2f delay_ms=%.2f\n", baseline, loaded,
                loaded - baseline);
    return loaded - baseline < 100.0 ? 0 : 1;
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    const auto number = [&](const std::string& key, unsigned long fallback) {
        const auto it = options.find(key);
        return it == options.end() ? fallback : std::stoul(it->second);
    };
    try {
        if (options.contains("stalls")) {
            return lw::stalls(number("stalls", 100), number("rounds", 20));
        }
        return lw::run(number("phones", 100), std::chrono::seconds{number("seconds", 60)},
                       std::chrono::milliseconds{number("pause-ms", 10)});
    } catch (const std::exception& error) {
        std::cerr << "lw_many_phones: " << error.what() << '\n';
        return 1;
    }
}
