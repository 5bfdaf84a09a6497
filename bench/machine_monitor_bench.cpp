// Cost of one machine sample on this machine's real /proc and /sys: the work the host's
// 2-second ticker repeats while a phone watches.

#include "host/server/machine_monitor.h"

#include <benchmark/benchmark.h>

namespace {

void machineSample(benchmark::State& state)
{
    lw::MachineMonitor monitor;
    for (auto _ : state) {
        benchmark::DoNotOptimize(monitor.measure());
    }
}
BENCHMARK(machineSample)->Unit(benchmark::kMicrosecond);

} // namespace
