// The snapshot the phone receives is the monitor's sample field for field plus the server's
// counts, with every number finite so the machine event can always be encoded.

#include "host/server/machine_snapshot.h"
#include "kit/wire/json_coding.h"

#include <gtest/gtest.h>
#include <limits>

namespace lw {
namespace {

using namespace std::chrono_literals;

MachineReadings sampleReadings()
{
    MachineReadings r;
    r.hostName = "studio";
    r.model = "Framework Laptop (AMD Ryzen 7 7840U)";
    r.osVersion = "Debian GNU/Linux 12";
    r.bootTime = std::chrono::sys_seconds(1740800000s);
    r.cpu = 0.25;
    r.cpuCores = 16;
    r.load = {1.5, 0.75, 0.5};
    r.memUsed = 8'000'000'000;
    r.memTotal = 32'000'000'000;
    r.memPressure = MemoryPressure::warning;
    r.swapUsed = 1024;
    r.diskFree = 100'000'000'000;
    r.diskTotal = 1'000'000'000'000;
    r.thermal = ThermalState::serious;
    r.netIn = 12345;
    r.netOut = 678;
    r.battery = 0.5;
    r.at = std::chrono::system_clock::time_point(1740819907s) + 250ms;
    return r;
}

TEST(MachineSnapshotFromReadings, CarriesEveryReadingAndTheCounts)
{
    const MachineSnapshot::Counts counts{2, 1, 3, 4, 2, 17};
    const MachineSnapshot snapshot = machineSnapshot(sampleReadings(), counts);

    MachineSnapshot expected;
    expected.hostName = "studio";
    expected.model = "Framework Laptop (AMD Ryzen 7 7840U)";
    expected.osVersion = "Debian GNU/Linux 12";
    expected.bootTime = Date{1740800000};
    expected.cpu = 0.25;
    expected.cpuCores = 16;
    expected.load = {1.5, 0.75, 0.5};
    expected.memUsed = 8'000'000'000;
    expected.memTotal = 32'000'000'000;
    expected.memPressure = MachineSnapshot::Pressure::warning;
    expected.swapUsed = 1024;
    expected.diskFree = 100'000'000'000;
    expected.diskTotal = 1'000'000'000'000;
    expected.thermal = MachineSnapshot::Thermal::serious;
    expected.netIn = 12345;
    expected.netOut = 678;
    expected.battery = 0.5;
    expected.counts = counts;
    expected.at = Date{1740819907.25};
    EXPECT_EQ(snapshot, expected);
}

TEST(MachineSnapshotFromReadings, EveryStateMapsToItsOwnCase)
{
    struct Case
    {
        MemoryPressure pressure;
        ThermalState thermal;
        MachineSnapshot::Pressure expectedPressure;
        MachineSnapshot::Thermal expectedThermal;
    } const cases[] = {
        {MemoryPressure::normal, ThermalState::nominal, MachineSnapshot::Pressure::normal,
         MachineSnapshot::Thermal::nominal},
        {MemoryPressure::warning, ThermalState::fair, MachineSnapshot::Pressure::warning,
         MachineSnapshot::Thermal::fair},
        {MemoryPressure::critical, ThermalState::serious, MachineSnapshot::Pressure::critical,
         MachineSnapshot::Thermal::serious},
        {MemoryPressure::critical, ThermalState::critical, MachineSnapshot::Pressure::critical,
         MachineSnapshot::Thermal::critical},
    };
    for (const auto& c : cases) {
        auto readings = sampleReadings();
        readings.memPressure = c.pressure;
        readings.thermal = c.thermal;
        const auto snapshot = machineSnapshot(readings, {});
        EXPECT_EQ(snapshot.memPressure, c.expectedPressure);
        EXPECT_EQ(snapshot.thermal, c.expectedThermal);
    }
}

TEST(MachineSnapshotFromReadings, NumbersThatCannotBeSentBecomeZeroOrAbsent)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto readings = sampleReadings();
    readings.cpu = nan;
    readings.load = {inf, 1.0, -inf};
    readings.battery = nan;
    const auto snapshot = machineSnapshot(readings, {});
    EXPECT_EQ(snapshot.cpu, 0);
    EXPECT_EQ(snapshot.load, (std::vector<double>{0, 1.0, 0}));
    EXPECT_FALSE(snapshot.battery.has_value());
    EXPECT_NO_THROW(json::encode(snapshot));

    readings = sampleReadings();
    readings.battery.reset();
    EXPECT_FALSE(machineSnapshot(readings, {}).battery.has_value());
}

} // namespace
} // namespace lw
