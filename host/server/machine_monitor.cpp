#include "host/server/machine_monitor.h"

#include <algorithm>
#include <limits>

namespace lw {
namespace {

std::uint64_t increaseOrZero(std::uint64_t previous, std::uint64_t current)
{
    return current > previous ? current - previous : 0;
}

} // namespace

double cpuBusyFraction(const CpuTicks& previous, const CpuTicks& current)
{
    const std::uint64_t user = increaseOrZero(previous.user, current.user);
    const std::uint64_t system = increaseOrZero(previous.system, current.system);
    const std::uint64_t idle = increaseOrZero(previous.idle, current.idle);
    const std::uint64_t nice = increaseOrZero(previous.nice, current.nice);
    // Summed as doubles: four 64-bit increases may not fit one 64-bit total.
    const double busy = static_cast<double>(user) + static_cast<double>(system) + static_cast<double>(nice);
    const double total = busy + static_cast<double>(idle);
    if (total <= 0)
        return 0;
    return std::clamp(busy / total, 0.0, 1.0);
}

std::uint64_t counterIncrease(std::uint64_t previous, std::uint64_t current)
{
    return increaseOrZero(previous, current);
}

std::uint64_t bytesPerSecond(std::uint64_t increase, std::chrono::steady_clock::duration elapsed)
{
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(),
                                    std::chrono::duration<double>(minimumRateInterval).count());
    const double rate = static_cast<double>(increase) / seconds;
    // 2^64 as a double; converting anything at or above it to an integer is undefined.
    constexpr double limit = 18446744073709551616.0;
    if (rate >= limit)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rate);
}

MachineMonitor::MachineMonitor(StatsSource source, MachineClocks clocks)
    : m_source(std::move(source)), m_clocks(std::move(clocks)),
      m_modelName(m_source.hostName().valueOr("Mac"))
{
    loadModelName();
}

MachineReadings MachineMonitor::measure()
{
    MachineReadings readings;

    if (const auto memory = m_source.memory()) {
        readings.memUsed = std::min(memory->used, memory->total);
        readings.memTotal = memory->total;
        readings.swapUsed = memory->swapUsed;
    } else {
        readings.unreadable = memory.error().reason;
    }

    const DiskSpace disk = diskSpace();
    readings.diskFree = disk.free;
    readings.diskTotal = disk.total;

    const NetworkRates rates = networkRates();
    readings.netIn = rates.in;
    readings.netOut = rates.out;

    readings.load = m_source.loadAverages().valueOr(LoadAverages{});
    readings.hostName = m_source.hostName().valueOr("Mac");
    readings.model = modelName();
    readings.osVersion = m_source.osVersion().valueOr("Linux");
    readings.bootTime = m_source.bootTime().valueOr(std::chrono::sys_seconds{});
    const auto ticks = m_source.cpuTicks();
    readings.cpu = busySince(ticks);
    if (!ticks) {
        readings.unreadable = ticks.error().reason;
    }
    readings.cpuCores = m_source.cpuCores().valueOr(0);
    readings.memPressure = m_source.memoryPressure().valueOr(MemoryPressure::normal);
    readings.thermal = m_source.thermalState().valueOr(ThermalState::nominal);
    readings.battery = batteryLevel();
    readings.at = m_clocks.wall();
    return readings;
}

double MachineMonitor::cpuUsage()
{
    return busySince(m_source.cpuTicks());
}

double MachineMonitor::busySince(const StatsResult<CpuTicks>& ticks)
{
    if (!ticks)
        return 0;
    std::lock_guard guard(m_lock);
    const double busy = m_lastTicks ? cpuBusyFraction(*m_lastTicks, *ticks) : 0;
    m_lastTicks = *ticks;
    return busy;
}

NetworkRates MachineMonitor::networkRates()
{
    const auto bytes = m_source.networkBytes();
    if (!bytes)
        return {};
    const auto now = m_clocks.steady();
    std::lock_guard guard(m_lock);
    NetworkRates rates;
    if (m_lastNet) {
        const auto elapsed = now - m_lastNet->at;
        rates.in = bytesPerSecond(counterIncrease(m_lastNet->inBytes, bytes->received), elapsed);
        rates.out = bytesPerSecond(counterIncrease(m_lastNet->outBytes, bytes->sent), elapsed);
    }
    m_lastNet = NetBaseline{bytes->received, bytes->sent, now};
    return rates;
}

MemoryUsage MachineMonitor::memoryUsage() const
{
    const auto memory = m_source.memory();
    if (!memory)
        return {};
    return MemoryUsage{std::min(memory->used, memory->total), memory->total, memory->swapUsed};
}

DiskSpace MachineMonitor::diskSpace() const
{
    return m_source.diskSpace().valueOr(DiskSpace{});
}

std::optional<double> MachineMonitor::batteryLevel() const
{
    return m_source.batteryLevel().valueOr(std::nullopt);
}

void MachineMonitor::loadModelName()
{
    const auto model = m_source.modelName();
    if (!model || !model->has_value())
        return;
    std::lock_guard guard(m_lock);
    m_modelName = **model;
}

std::string MachineMonitor::modelName() const
{
    std::lock_guard guard(m_lock);
    return m_modelName;
}

} // namespace lw
