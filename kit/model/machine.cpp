#include "kit/model/machine.h"

#include <string_view>
#include <vector>

namespace lw {

namespace {

// Ten decimal gigabytes, the unit disk sizes are shown in, not 10 GiB.
constexpr std::uint64_t diskFreeFloor = 10'000'000'000;
// Below this share free, even a very large disk counts as almost full.
constexpr double diskFreeShareFloor = 0.05;
constexpr double cpuMaxedAbove = 0.9;
constexpr std::string_view separator = " \u00B7 ";

} // namespace

MachineSnapshot::Verdict MachineSnapshot::verdict() const
{
    std::vector<std::string> findings;
    if (diskTotal > 0) {
        // No disk measurement (a total of 0) says nothing about the disk.
        const double freeShare = static_cast<double>(diskFree) / static_cast<double>(diskTotal);
        if (diskFree < diskFreeFloor || freeShare < diskFreeShareFloor) {
            findings.emplace_back("Disk almost full");
        }
    }
    if (memPressure == Pressure::critical) {
        findings.emplace_back("Memory is full");
    } else if (memPressure == Pressure::warning) {
        findings.emplace_back("Memory is tight");
    }
    if (thermal == Thermal::serious || thermal == Thermal::critical) {
        findings.emplace_back("Running hot");
    }
    if (cpu > cpuMaxedAbove) { // false for NaN
        findings.emplace_back("CPU is maxed out");
    }
    if (counts.agentsNeedYou == 1) {
        findings.emplace_back("An agent needs you");
    } else if (counts.agentsNeedYou >= 2) {
        findings.push_back(std::to_string(counts.agentsNeedYou) + " agents need you");
    }

    if (findings.empty()) {
        return Verdict{Verdict::Level::good, "All good"};
    }
    if (findings.size() == 1) {
        // Full memory alone is already bad: the computer is about to stall.
        const auto level =
            memPressure == Pressure::critical ? Verdict::Level::bad : Verdict::Level::attention;
        return Verdict{level, findings.front()};
    }
    std::string text = findings.front();
    for (std::size_t i = 1; i < findings.size(); ++i) {
        text += separator;
        text += findings[i];
    }
    return Verdict{Verdict::Level::bad, std::move(text)};
}

} // namespace lw
