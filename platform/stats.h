#pragma once

// Machine statistics: the stand-in for the system calls a Mac answers these questions
// with (sysctl, host statistics, getloadavg, getifaddrs, IOKit's power sources, the
// process thermal state and the hardware report's model name). On Linux every value
// comes from a file under /proc, /sys or /etc, or from statvfs, all read through a
// root folder so that tests can hand in a fixture tree laid out like the real one.
//
// Callers may rely on: no reader throws or crashes on any file content; each returns
// either a value or a StatsError naming the file and what was wrong with it; values
// that a machine may simply not have (a battery, firmware model strings) are an absent
// optional, not an error; every double returned is finite; every string returned is
// valid UTF-8.
//
// Thread-safety: a StatsSource holds only its root path and never changes; any number
// of threads may call its readers at once.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <string_view>

namespace lw {

// Why a reading failed: the file read (its full path) and a short reason.
struct StatsError
{
    std::string file;
    std::string reason;

    std::string message() const { return file + ": " + reason; }
};

// A value or the reason there is none.
template <class T>
class StatsResult
{
public:
    StatsResult(T value) : m_state(std::move(value)) {}          // NOLINT(google-explicit-constructor)
    StatsResult(StatsError error) : m_state(std::move(error)) {} // NOLINT(google-explicit-constructor)

    bool ok() const { return std::holds_alternative<T>(m_state); }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    const T& value() const { return std::get<T>(m_state); }
    const T* operator->() const { return &value(); }
    const T& operator*() const { return value(); }

    // Only when !ok().
    const StatsError& error() const { return std::get<StatsError>(m_state); }

    T valueOr(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, StatsError> m_state;
};

// Processor time of all cores together since boot, in clock ticks, folded into the four
// counters the busy fraction is computed from:
//   user   = user
//   system = system + irq + softirq + steal   (steal: time a hypervisor took from us is
//                                               time we wanted to run, so it counts busy)
//   idle   = idle + iowait                    (waiting for a disk is not using the CPU)
//   nice   = nice
// guest and guest_nice are already inside user and nice, so they are not added again.
struct CpuTicks
{
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    std::uint64_t idle = 0;
    std::uint64_t nice = 0;

    bool operator==(const CpuTicks&) const = default;
};

// The 1-, 5- and 15-minute load averages, in that order.
using LoadAverages = std::array<double, 3>;

// Memory in bytes.
//   total     = MemTotal
//   used      = MemTotal - MemAvailable: what the kernel could not hand to a new program
//               without swapping, so page cache that can be dropped counts as free. On a
//               kernel too old to report MemAvailable, MemFree + Buffers + Cached stands in
//               for it. Never above total.
//   swapTotal = SwapTotal, swapUsed = SwapTotal - SwapFree (never below 0).
struct MemoryStats
{
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t swapTotal = 0;
    std::uint64_t swapUsed = 0;
};

// How hard the system is working to find memory, from the pressure-stall figures of
// /proc/pressure/memory ("avg10" = percent of the last 10 seconds in which tasks were
// stalled waiting for memory):
//   critical: "full avg10" >= 10  (for at least a tenth of the time every runnable task
//             was stalled: the machine is thrashing)
//   warning:  "some avg10" >= 10  (some tasks lose a tenth of their time to reclaim or
//             swap-in: memory is tight)
//   normal:   otherwise
enum class MemoryPressure
{
    normal,
    warning,
    critical
};

// Space of the file system holding the root folder, bytes; free is what an ordinary
// user may still write (f_bavail), not the blocks reserved for the superuser.
struct DiskSpace
{
    std::uint64_t free = 0;
    std::uint64_t total = 0;
};

// Interfaces that exist only inside this computer: containers' bridges and veth pairs, libvirt's
// bridges, VPN and tap devices. Their traffic also crosses a real interface (or never leaves the
// computer), so neither the network rates nor the invite's addresses count them.
bool isVirtualInterface(std::string_view name);

// Byte counters since boot summed over the network interfaces the invite's addresses come from:
// every one but the loopback "lo" and the virtual ones (isVirtualInterface).
// The kernel keeps them as 64-bit counters; a sum that drops means an interface went
// away or was reset, not that a counter wrapped.
struct NetworkBytes
{
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The worst state over the thermal zones of /sys/class/thermal. Each zone's current
// temperature is compared with its own trip points, which the firmware and the kernel's
// drivers set for that sensor, so no fixed temperature is assumed for any chip:
//   critical: at or above a "critical" trip (the kernel shuts down there)
//   serious:  at or above a "hot" trip
//   fair:     at or above a "passive" trip (the kernel has started to slow the CPU)
//   nominal:  otherwise, also at an "active" trip (only fans start there), and when the
//             machine has no thermal zones at all (many virtual machines).
// Trip points at or below 0 °C are ignored: some drivers leave unset trips at 0.
enum class ThermalState
{
    nominal,
    fair,
    serious,
    critical
};

// One process's line of /proc/<pid>/stat. The command name is read between the first "(" and
// the last ")": a process chooses its own name (prctl, or its file name), and that name may hold
// spaces and ")" itself, so splitting the line at spaces would shift every later field.
struct ProcessStat
{
    std::string comm;             // at most 15 bytes as the kernel keeps it, invalid bytes repaired
    std::int32_t parent = 0;      // ppid; 0 for the first process and kernel threads' parent
    std::uint64_t cpuTicks = 0;   // utime + stime: every thread's processor time, clock ticks
    std::uint64_t startTicks = 0; // starttime: clock ticks after boot
};

// The text of one /proc/<pid>/stat file read; `file` names it in the error.
StatsResult<ProcessStat> parseProcessStat(std::string_view text, const std::string& file = "stat");

class StatsSource
{
public:
    explicit StatsSource(std::filesystem::path root = "/");

    const std::filesystem::path& root() const { return m_root; }

    // /proc/stat: the first "cpu" line.
    StatsResult<CpuTicks> cpuTicks() const;
    // /proc/stat: the number of "cpuN" lines, the processors online.
    StatsResult<std::int64_t> cpuCores() const;
    // /proc/stat: "btime", whole seconds.
    StatsResult<std::chrono::sys_seconds> bootTime() const;
    // /proc/loadavg.
    StatsResult<LoadAverages> loadAverages() const;
    // /proc/meminfo.
    StatsResult<MemoryStats> memory() const;
    // /proc/pressure/memory; an error on kernels built without pressure-stall information.
    StatsResult<MemoryPressure> memoryPressure() const;
    // statvfs of the root folder.
    StatsResult<DiskSpace> diskSpace() const;
    // /proc/net/dev.
    StatsResult<NetworkBytes> networkBytes() const;
    // /sys/class/thermal/thermal_zone*; an error only when zones exist and none can be read.
    StatsResult<ThermalState> thermalState() const;
    // Charge of the machine's own battery as a fraction 0..1: the first (by name) entry of
    // /sys/class/power_supply whose "type" is "Battery", whose "scope" is not "Device" (a
    // mouse or headset reports its battery there too) and which is not marked absent;
    // energy_now/energy_full, else charge_now/charge_full, else capacity/100, capped at 1.
    // A pair whose full value is below 1 is unusable. Absent when no supply qualifies
    // (desktops, servers, virtual machines, a UPS, whose type is "UPS").
    StatsResult<std::optional<double>> batteryLevel() const;
    // DMI sys_vendor and product_name joined by a space, followed by " (<processor>)" when
    // /proc/cpuinfo names the processor ("model name"). Absent when the firmware gives
    // neither string (virtual machines and boards without DMI).
    StatsResult<std::optional<std::string>> modelName() const;
    // PRETTY_NAME of /etc/os-release (else /usr/lib/os-release) cut before " (", so
    // "Debian GNU/Linux 12 (bookworm)" gives "Debian GNU/Linux 12"; without it,
    // "Linux " followed by the kernel release of /proc/sys/kernel/osrelease.
    StatsResult<std::string> osVersion() const;
    // PRETTY_HOSTNAME of /etc/machine-info (the name the user gave the computer), else
    // /proc/sys/kernel/hostname (what gethostname() returns).
    StatsResult<std::string> hostName() const;

    // The processes, for the process table. Each reading of one process fails once the process
    // has ended (or, for some files, when it belongs to another user and we are not root).
    // The numeric entries of /proc, in the order the kernel lists them.
    StatsResult<std::vector<std::int32_t>> processIds() const;
    // /proc/<pid>/stat.
    StatsResult<ProcessStat> processStat(std::int32_t pid) const;
    // The effective user id: the second value of the "Uid:" line of /proc/<pid>/status.
    StatsResult<std::uint32_t> processEffectiveUid(std::int32_t pid) const;
    // Resident pages: the second field of /proc/<pid>/statm.
    StatsResult<std::uint64_t> processResidentPages(std::int32_t pid) const;
    // The target of /proc/<pid>/exe with the kernel's " (deleted)" mark taken off, invalid bytes
    // repaired; absent for kernel threads and, unless we are root, other users' processes.
    std::optional<std::string> processExecutable(std::int32_t pid) const;

private:
    std::filesystem::path m_root;
};

} // namespace lw
