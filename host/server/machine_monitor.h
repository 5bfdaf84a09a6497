#pragma once

// Samples this computer's health for the phone: processor, load, memory and its
// pressure, swap, disk, network throughput, thermal state, battery and the machine's
// identity. The rates (processor busy fraction, network bytes per second) are changes
// since the previous sample, whoever asked for it: the ticker, a `machine` call and a
// `hello` call share one baseline.
//
// Thread-safety: every member function may be called from any thread, also by several
// at once. `m_lock` guards only the baselines and the model name, and is held only for
// each short read-and-update of one of them, never across a file read or the whole
// sample. The injected clocks must themselves be safe to call from any thread.

#include "platform/stats.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// One sample, field for field what the machine snapshot carries except the counts of
// agent runs, tmux sessions, containers and ports, which the host server adds.
// Units: bytes, bytes per second for netIn/netOut, fractions 0..1 for cpu and battery.
struct MachineReadings
{
    std::string hostName;
    std::string model;
    std::string osVersion;
    std::chrono::sys_seconds bootTime{};
    double cpu = 0;
    std::int64_t cpuCores = 0;
    LoadAverages load{};
    std::uint64_t memUsed = 0;
    std::uint64_t memTotal = 0;
    MemoryPressure memPressure = MemoryPressure::normal;
    std::uint64_t swapUsed = 0;
    std::uint64_t diskFree = 0;
    std::uint64_t diskTotal = 0;
    ThermalState thermal = ThermalState::nominal;
    std::uint64_t netIn = 0;
    std::uint64_t netOut = 0;
    std::optional<double> battery;
    std::chrono::system_clock::time_point at{};
    // Why the processor or memory figures could not be read at all (/proc/stat or /proc/meminfo
    // would not open: out of descriptors, say); the zeros in their place are then no reading.
    std::optional<std::string> unreadable;
};

// The start of the answer of a machine call whose figures could not be read; the reason follows.
inline constexpr std::string_view machineUnreadableSentence = "Couldn't read this computer's state: ";

struct NetworkRates
{
    std::uint64_t in = 0;
    std::uint64_t out = 0;
};

struct MemoryUsage
{
    std::uint64_t used = 0;
    std::uint64_t total = 0;
    std::uint64_t swapUsed = 0;
};

// The clocks a monitor reads: a steady one for the time between two network samples
// (wall-clock jumps must not make a rate), the wall clock for the sample's `at`.
struct MachineClocks
{
    std::function<std::chrono::steady_clock::time_point()> steady = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<std::chrono::system_clock::time_point()> wall = [] {
        return std::chrono::system_clock::now();
    };
};

// Two samples closer than this are divided by this instead: a `machine` call right after
// a tick would otherwise divide a few bytes by a few milliseconds and show a burst that
// never happened.
inline constexpr std::chrono::milliseconds minimumRateInterval{500};

// Busy share of the processor time between two tick readings: (user + system + nice
// increases) / (all four increases), 0 when no time passed. A counter that went
// backwards (iowait, folded into idle, may on some kernels; a baseline taken by a
// racing sample) counts as no increase, so the result is always within 0..1.
double cpuBusyFraction(const CpuTicks& previous, const CpuTicks& current);

// Increase of a 64-bit byte counter. A decrease cannot be a wrap (2^64 bytes is
// centuries of traffic); it means an interface went away or was reset, so it is 0.
std::uint64_t counterIncrease(std::uint64_t previous, std::uint64_t current);

// `increase` bytes over `elapsed`, floored at minimumRateInterval, truncated; saturates
// instead of overflowing.
std::uint64_t bytesPerSecond(std::uint64_t increase, std::chrono::steady_clock::duration elapsed);

class MachineMonitor
{
public:
    // Sets the model name to the host name (else "Mac"), then loads the model name.
    explicit MachineMonitor(StatsSource source = StatsSource(), MachineClocks clocks = MachineClocks());

    MachineMonitor(const MachineMonitor&) = delete;
    MachineMonitor& operator=(const MachineMonitor&) = delete;

    // One sample. Never fails: a value that cannot be read is 0 (or normal, nominal, an
    // absent battery, "Mac" for the host name) and the rest is still filled; `unreadable` says
    // when the processor or memory figures were among them.
    MachineReadings measure();

    // Busy fraction since the previous call; 0 on the first call. A failed read gives 0
    // and keeps the baseline.
    double cpuUsage();
    // Bytes per second since the previous call; 0 and 0 on the first call. A failed read
    // gives 0 and 0 and keeps the baseline.
    NetworkRates networkRates();
    MemoryUsage memoryUsage() const;
    DiskSpace diskSpace() const;
    std::optional<double> batteryLevel() const;

    // Replaces the model name with the firmware's, when it gives one. Cheap (a few small
    // file reads, no process), so the constructor calls it directly.
    void loadModelName();
    std::string modelName() const;

private:
    double busySince(const StatsResult<CpuTicks>& ticks);

    struct NetBaseline
    {
        std::uint64_t inBytes = 0;
        std::uint64_t outBytes = 0;
        std::chrono::steady_clock::time_point at{};
    };

    const StatsSource m_source;
    const MachineClocks m_clocks;
    mutable std::mutex m_lock;
    std::optional<CpuTicks> m_lastTicks;  // guarded by m_lock
    std::optional<NetBaseline> m_lastNet; // guarded by m_lock
    std::string m_modelName;              // guarded by m_lock
};

} // namespace lw
