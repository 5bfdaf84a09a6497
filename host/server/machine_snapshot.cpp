#include "host/server/machine_snapshot.h"

#include "host/server/wall_date.h"

#include <cmath>

namespace lw {
namespace {

double finiteOrZero(double value)
{
    return std::isfinite(value) ? value : 0;
}

MachineSnapshot::Pressure pressureOf(MemoryPressure pressure)
{
    switch (pressure) {
    case MemoryPressure::normal:
        return MachineSnapshot::Pressure::normal;
    case MemoryPressure::warning:
        return MachineSnapshot::Pressure::warning;
    case MemoryPressure::critical:
        return MachineSnapshot::Pressure::critical;
    }
    return MachineSnapshot::Pressure::normal;
}

MachineSnapshot::Thermal thermalOf(ThermalState state)
{
    switch (state) {
    case ThermalState::nominal:
        return MachineSnapshot::Thermal::nominal;
    case ThermalState::fair:
        return MachineSnapshot::Thermal::fair;
    case ThermalState::serious:
        return MachineSnapshot::Thermal::serious;
    case ThermalState::critical:
        return MachineSnapshot::Thermal::critical;
    }
    return MachineSnapshot::Thermal::nominal;
}

} // namespace

MachineSnapshot machineSnapshot(const MachineReadings& readings, const MachineSnapshot::Counts& counts)
{
    MachineSnapshot snapshot;
    snapshot.hostName = readings.hostName;
    snapshot.model = readings.model;
    snapshot.osVersion = readings.osVersion;
    snapshot.bootTime = wallDate(readings.bootTime);
    snapshot.cpu = finiteOrZero(readings.cpu);
    snapshot.cpuCores = readings.cpuCores;
    for (const double load : readings.load) {
        snapshot.load.push_back(finiteOrZero(load));
    }
    snapshot.memUsed = readings.memUsed;
    snapshot.memTotal = readings.memTotal;
    snapshot.memPressure = pressureOf(readings.memPressure);
    snapshot.swapUsed = readings.swapUsed;
    snapshot.diskFree = readings.diskFree;
    snapshot.diskTotal = readings.diskTotal;
    snapshot.thermal = thermalOf(readings.thermal);
    snapshot.netIn = readings.netIn;
    snapshot.netOut = readings.netOut;
    if (readings.battery && std::isfinite(*readings.battery)) {
        snapshot.battery = *readings.battery;
    }
    snapshot.counts = counts;
    snapshot.at = wallDate(readings.at);
    return snapshot;
}

} // namespace lw
