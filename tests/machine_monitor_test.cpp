#include "host/server/machine_monitor.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Clocks the test moves by hand; safe to read from any thread, like the real ones.
class FakeClocks
{
public:
    static constexpr system_clock::time_point wallTime = system_clock::time_point(1750000000s) + 250ms;

    MachineClocks clocks()
    {
        return MachineClocks{
            [this] { return steady_clock::time_point(steady_clock::duration(m_steady.load())); },
            [] { return wallTime; }};
    }
    void advance(steady_clock::duration by) { m_steady += by.count(); }

private:
    std::atomic<steady_clock::duration::rep> m_steady{steady_clock::duration(1h).count()};
};

std::string procStat(const std::string& cpuLine)
{
    return cpuLine + "\ncpu0 1 1 1 1\nbtime 1700000000\n";
}

std::string netDev(std::uint64_t received, std::uint64_t sent)
{
    return "Inter-|   Receive                                                |  Transmit\n"
           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
           "fifo colls carrier compressed\n"
           "    lo: 77777 1 0 0 0 0 0 0 77777 1 0 0 0 0 0 0\n"
           "  eth0: " +
           std::to_string(received) + " 10 0 0 0 0 0 0 " + std::to_string(sent) + " 10 0 0 0 0 0 0\n";
}

TEST(MachineMonitor, RatesFromTwoReadings)
{
    struct Reading
    {
        std::string cpu; // the "cpu" line of /proc/stat
        std::uint64_t received;
        std::uint64_t sent;
    };
    struct Case
    {
        const char* name;
        Reading first;
        Reading second;
        steady_clock::duration elapsed;
        double cpu;
        std::uint64_t netIn;
        std::uint64_t netOut;
    };
    const Case cases[] = {
        {"half busy, 2 s apart",
         {"cpu 100 0 100 800", 1000, 0},
         {"cpu 150 0 150 900", 5000, 1000},
         2s,
         0.5,
         2000,
         500},
        {"nice counts busy", {"cpu 0 0 0 0", 0, 0}, {"cpu 0 30 0 10", 0, 0}, 2s, 0.75, 0, 0},
        {"only iowait grew: idle",
         {"cpu 10 0 10 100 0 0 0 0", 0, 0},
         {"cpu 10 0 10 100 50 0 0 0", 0, 0},
         2s,
         0.0,
         0,
         0},
        {"only irq, softirq and steal grew: busy",
         {"cpu 10 0 10 100 0 0 0 0", 0, 0},
         {"cpu 10 0 10 100 0 5 5 10", 0, 0},
         2s,
         1.0,
         0,
         0},
        {"guest time is not counted twice",
         {"cpu 0 0 0 0 0 0 0 0 0 0", 0, 0},
         {"cpu 50 0 0 50 0 0 0 0 50 0", 0, 0},
         2s,
         0.5,
         0,
         0},
        {"no processor time passed", {"cpu 10 0 10 100", 0, 0}, {"cpu 10 0 10 100", 0, 0}, 2s, 0.0, 0, 0},
        {"iowait going back counts as no idle time",
         {"cpu 100 0 100 1000 50", 0, 0},
         {"cpu 200 0 100 1000 40", 0, 0},
         2s,
         1.0,
         0,
         0},
        {"0.1 s apart divides by 0.5, not 0.1",
         {"cpu 0 0 0 0", 0, 0},
         {"cpu 0 0 0 0", 1000, 300},
         100ms,
         0.0,
         2000,
         600},
        {"no time apart divides by 0.5", {"cpu 0 0 0 0", 0, 0}, {"cpu 0 0 0 0", 1000, 0}, 0s, 0.0, 2000, 0},
        {"exactly 0.5 s", {"cpu 0 0 0 0", 0, 0}, {"cpu 0 0 0 0", 1000, 0}, 500ms, 0.0, 2000, 0},
        {"the rate is truncated", {"cpu 0 0 0 0", 0, 0}, {"cpu 0 0 0 0", 1000, 1001}, 3s, 0.0, 333, 333},
        {"a counter that dropped (interface gone) is 0",
         {"cpu 0 0 0 0", 5000, 100},
         {"cpu 0 0 0 0", 1000, 2100},
         1s,
         0.0,
         0,
         2000},
        // A 32-bit counter would have wrapped here (796 bytes); the kernel's counters are
        // 64-bit, so this is a reset and is not shown as traffic.
        {"a drop from just under 2^32 is a reset, not a wrap",
         {"cpu 0 0 0 0", 4294967000ULL, 0},
         {"cpu 0 0 0 0", 500, 0},
         1s,
         0.0,
         0,
         0},
        {"64-bit counters count on past 2^32",
         {"cpu 0 0 0 0", 4294967000ULL, 0},
         {"cpu 0 0 0 0", 4294968000ULL, 0},
         1s,
         0.0,
         1000,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder root;
        FakeClocks clocks;
        root.write("proc/stat", procStat(c.first.cpu));
        root.write("proc/net/dev", netDev(c.first.received, c.first.sent));
        MachineMonitor monitor(StatsSource(root.path()), clocks.clocks());

        const MachineReadings first = monitor.measure();
        EXPECT_EQ(first.cpu, 0.0);
        EXPECT_EQ(first.netIn, 0u);
        EXPECT_EQ(first.netOut, 0u);

        root.write("proc/stat", procStat(c.second.cpu));
        root.write("proc/net/dev", netDev(c.second.received, c.second.sent));
        clocks.advance(c.elapsed);
        const MachineReadings second = monitor.measure();
        EXPECT_DOUBLE_EQ(second.cpu, c.cpu);
        EXPECT_EQ(second.netIn, c.netIn);
        EXPECT_EQ(second.netOut, c.netOut);
    }
}

TEST(MachineMonitor, FailedReadGivesZeroAndKeepsTheBaseline)
{
    const test::TempFolder root;
    FakeClocks clocks;
    root.write("proc/stat", procStat("cpu 0 0 0 100"));
    root.write("proc/net/dev", netDev(0, 0));
    MachineMonitor monitor(StatsSource(root.path()), clocks.clocks());
    EXPECT_EQ(monitor.cpuUsage(), 0.0);
    EXPECT_EQ(monitor.networkRates().in, 0u);

    root.write("proc/stat", "cpu broken\n");
    root.write("proc/net/dev", "eth0: broken\n");
    clocks.advance(1s);
    EXPECT_EQ(monitor.cpuUsage(), 0.0);
    EXPECT_EQ(monitor.networkRates().in, 0u);

    // Measured against the first reading, over both seconds.
    root.write("proc/stat", procStat("cpu 100 0 0 200"));
    root.write("proc/net/dev", netDev(4000, 0));
    clocks.advance(1s);
    EXPECT_DOUBLE_EQ(monitor.cpuUsage(), 0.5);
    EXPECT_EQ(monitor.networkRates().in, 2000u);
}

TEST(MachineMonitor, EveryCallerSharesOneBaseline)
{
    const test::TempFolder root;
    FakeClocks clocks;
    root.write("proc/stat", procStat("cpu 0 0 0 0"));
    root.write("proc/net/dev", netDev(0, 0));
    MachineMonitor monitor(StatsSource(root.path()), clocks.clocks());
    (void)monitor.measure(); // the warm-up

    root.write("proc/stat", procStat("cpu 10 0 0 30"));
    root.write("proc/net/dev", netDev(6000, 0));
    clocks.advance(2s);
    EXPECT_DOUBLE_EQ(monitor.cpuUsage(), 0.25); // a `machine` call
    EXPECT_EQ(monitor.networkRates().in, 3000u);

    clocks.advance(2s);
    const MachineReadings tick = monitor.measure(); // the ticker sees only what came since
    EXPECT_EQ(tick.cpu, 0.0);
    EXPECT_EQ(tick.netIn, 0u);
}

TEST(MachineMonitor, ArithmeticEdges)
{
    struct RateCase
    {
        const char* name;
        std::uint64_t increase;
        steady_clock::duration elapsed;
        std::uint64_t expected;
    };
    const RateCase rates[] = {
        {"a clock that went back divides by 0.5", 1000, -5s, 2000},
        {"a huge increase saturates", std::numeric_limits<std::uint64_t>::max(), 0s,
         std::numeric_limits<std::uint64_t>::max()},
        {"a long gap", 3600, 1h, 1},
    };
    for (const auto& c : rates) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bytesPerSecond(c.increase, c.elapsed), c.expected);
    }

    struct CpuCase
    {
        const char* name;
        CpuTicks previous;
        CpuTicks current;
        double expected;
    };
    constexpr std::uint64_t big = std::numeric_limits<std::uint64_t>::max() / 2;
    const CpuCase cpus[] = {
        {"increases too large to sum in 64 bits", {0, 0, 0, 0}, {big, big, big, big}, 0.75},
        {"every counter went back", {10, 10, 10, 10}, {1, 1, 1, 1}, 0.0},
    };
    for (const auto& c : cpus) {
        SCOPED_TRACE(c.name);
        const double busy = cpuBusyFraction(c.previous, c.current);
        EXPECT_TRUE(std::isfinite(busy));
        EXPECT_DOUBLE_EQ(busy, c.expected);
    }
}

TEST(MachineMonitor, FillsEveryFieldFromAFixtureTree)
{
    FakeClocks clocks;
    MachineMonitor monitor(StatsSource(std::filesystem::path(LW_FIXTURES_DIR) / "stats/laptop"),
                           clocks.clocks());
    const MachineReadings r = monitor.measure();
    EXPECT_EQ(r.hostName, "Ada's \"Work\" Laptop");
    EXPECT_EQ(r.model,
              "Framework Laptop 13 (AMD Ryzen 7040Series) (AMD Ryzen 7 7840U w/ Radeon 780M Graphics)");
    EXPECT_EQ(r.osVersion, "Debian GNU/Linux 12");
    EXPECT_EQ(r.bootTime, std::chrono::sys_seconds(1700000000s));
    EXPECT_EQ(r.cpu, 0.0);
    EXPECT_EQ(r.cpuCores, 4);
    EXPECT_EQ(r.load, (LoadAverages{1.5, 0.75, 0.25}));
    EXPECT_EQ(r.memUsed, 4096000ULL * 1024);
    EXPECT_EQ(r.memTotal, 16384000ULL * 1024);
    EXPECT_EQ(r.memPressure, MemoryPressure::warning);
    EXPECT_EQ(r.swapUsed, 1048576ULL * 1024);
    EXPECT_GT(r.diskTotal, 0u); // statvfs of the fixture folder's file system
    EXPECT_LE(r.diskFree, r.diskTotal);
    EXPECT_EQ(r.thermal, ThermalState::fair);
    EXPECT_EQ(r.netIn, 0u);
    EXPECT_EQ(r.netOut, 0u);
    EXPECT_EQ(r.battery, 0.75);
    EXPECT_EQ(r.at, FakeClocks::wallTime);
}

TEST(MachineMonitor, MissingValuesFallBack)
{
    struct Case
    {
        const char* name;
        std::filesystem::path root;
        std::string hostName;
        std::string model;
        std::string osVersion;
        std::optional<std::string> unreadable;
    };
    const test::TempFolder empty;
    // /proc/stat opens no more than it would without a descriptor left; the memory figures read.
    const test::TempFolder noStat;
    noStat.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 500 kB\n");
    std::filesystem::create_symlink("stat", noStat.path() / "proc/stat");
    const Case cases[] = {
        // No DMI: the model stays the host name, as before the hardware report arrives.
        {"server without DMI, battery or pressure", std::filesystem::path(LW_FIXTURES_DIR) / "stats/server",
         "build-07", "build-07", "Linux 5.4.0-150-generic", std::nullopt},
        {"nothing readable at all", empty.path(), "Mac", "Mac", "Linux", "missing"},
        {"/proc/stat can't be opened", noStat.path(), "Mac", "Mac", "Linux",
         "Too many levels of symbolic links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClocks clocks;
        MachineMonitor monitor{StatsSource(c.root), clocks.clocks()};
        const MachineReadings r = monitor.measure();
        EXPECT_EQ(r.hostName, c.hostName);
        EXPECT_EQ(r.model, c.model);
        EXPECT_EQ(r.osVersion, c.osVersion);
        EXPECT_EQ(r.memPressure, MemoryPressure::normal);
        EXPECT_EQ(r.thermal, ThermalState::nominal);
        EXPECT_FALSE(r.battery.has_value());
        EXPECT_EQ(r.load.size(), 3u);
        EXPECT_EQ(r.at, FakeClocks::wallTime);
        EXPECT_EQ(r.unreadable, c.unreadable) << "the zeros are no reading";
    }
}

TEST(MachineMonitor, SamplesFromSeveralThreadsAtOnce)
{
    MachineMonitor monitor(StatsSource(std::filesystem::path(LW_FIXTURES_DIR) / "stats/laptop"));
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                const MachineReadings r = monitor.measure();
                // The fixture never changes, so every rate after the first is 0.
                if (r.cpu != 0.0 || r.netIn != 0 || r.model.empty() || r.memUsed > r.memTotal)
                    ++bad;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(MachineMonitor, RealMachineGivesPlausibleReadings)
{
    MachineMonitor monitor;
    (void)monitor.measure();
    const MachineReadings r = monitor.measure();
    EXPECT_TRUE(std::isfinite(r.cpu));
    EXPECT_GE(r.cpu, 0.0);
    EXPECT_LE(r.cpu, 1.0);
    EXPECT_GE(r.cpuCores, 1);
    for (double load : r.load)
        EXPECT_TRUE(std::isfinite(load));
    EXPECT_GT(r.memTotal, 0u);
    EXPECT_LE(r.memUsed, r.memTotal);
    EXPECT_LE(r.diskFree, r.diskTotal);
    EXPECT_FALSE(r.hostName.empty());
    EXPECT_FALSE(r.model.empty());
    EXPECT_GT(r.bootTime.time_since_epoch().count(), 0);
    if (r.battery) {
        EXPECT_TRUE(*r.battery >= 0 && *r.battery <= 1);
    }
}

} // namespace
} // namespace lw
