#pragma once
// One sample of the computer's health, sent as the value of the `machine` reply
// and event, and the one-line verdict the phone derives from it.
//
// Plain values: copy freely between threads; nothing is shared.

#include "kit/model/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw {

struct MachineSnapshot
{
    enum class Pressure
    {
        normal,
        warning,
        critical
    };
    BOOST_DESCRIBE_NESTED_ENUM(Pressure, normal, warning, critical)

    enum class Thermal
    {
        nominal,
        fair,
        serious,
        critical
    };
    BOOST_DESCRIBE_NESTED_ENUM(Thermal, nominal, fair, serious, critical)

    // Counters the host server adds to each sample. A value-initialised Counts is
    // all zero, which is where the server's stored counters start.
    struct Counts
    {
        std::int64_t agentsRunning = 0; // working or waiting for the user
        std::int64_t agentsNeedYou = 0; // waiting for the user
        std::int64_t tmuxSessions = 0;
        std::int64_t containers = 0; // of every local engine, running or not
        std::int64_t containersRunning = 0;
        std::int64_t ports = 0; // listening TCP ports
    };

    // The one-line health summary shown on the phone. Derived on every read of
    // verdict(), never sent or stored.
    struct Verdict
    {
        enum class Level
        {
            good,
            attention,
            bad
        };
        BOOST_DESCRIBE_NESTED_ENUM(Level, good, attention, bad)

        Level level = Level::good;
        std::string text;
    };

    std::string hostName;
    std::string model;
    std::string osVersion;
    Date bootTime;
    double cpu = 0; // busy fraction of all cores together, 0 to 1
    std::int64_t cpuCores = 0;
    std::vector<double> load; // 1, 5 and 15 minute load averages; any length is read
    std::uint64_t memUsed = 0;
    std::uint64_t memTotal = 0;
    Pressure memPressure = Pressure::normal;
    std::uint64_t swapUsed = 0;
    std::uint64_t diskFree = 0; // startup volume, bytes
    std::uint64_t diskTotal = 0;
    Thermal thermal = Thermal::nominal;
    std::uint64_t netIn = 0;       // bytes per second
    std::uint64_t netOut = 0;      // bytes per second
    std::optional<double> battery; // charge fraction; absent without an internal battery
    Counts counts;
    Date at; // when the sample was taken

    // Findings in a fixed order (disk, memory, heat, processor, agents): none is
    // "All good"; one is `attention` (`bad` for full memory); more are `bad`,
    // joined with " · ".
    Verdict verdict() const;
};

LW_RECORD(MachineSnapshot::Counts,
          (agentsRunning, agentsNeedYou, tmuxSessions, containers, containersRunning, ports))
LW_RECORD(MachineSnapshot::Verdict, (level, text))
LW_RECORD(MachineSnapshot,
          (hostName, model, osVersion, bootTime, cpu, cpuCores, load, memUsed, memTotal, memPressure,
           swapUsed, diskFree, diskTotal, thermal, netIn, netOut, battery, counts, at))

LW_TYPE_NAME(MachineSnapshot, "MachineSnapshot")
LW_TYPE_NAME(MachineSnapshot::Pressure, "MachineSnapshot.Pressure")
LW_TYPE_NAME(MachineSnapshot::Thermal, "MachineSnapshot.Thermal")
LW_TYPE_NAME(MachineSnapshot::Counts, "MachineSnapshot.Counts")
LW_TYPE_NAME(MachineSnapshot::Verdict, "MachineSnapshot.Verdict")
LW_TYPE_NAME(MachineSnapshot::Verdict::Level, "MachineSnapshot.Verdict.Level")

} // namespace lw
