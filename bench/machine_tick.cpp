// A process that does nothing but take a machine sample every 2 seconds, as the host's
// ticker does while a phone watches, so its processor time and memory can be compared
// with other programs that watch the machine (bench/tick_vs_top.sh).
//
//   lw_machine_tick [seconds]   runs for that long, or until it is killed

#include "host/server/machine_monitor.h"

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv)
{
    using namespace std::chrono;
    constexpr auto interval = 2s;
    const auto limit = argc > 1 ? seconds(std::atoll(argv[1])) : hours(24 * 365);

    lw::MachineMonitor monitor;
    const auto start = steady_clock::now();
    auto next = start;
    volatile std::uint64_t sink = 0; // keeps the sample from being optimised away
    while (steady_clock::now() - start < limit) {
        sink = sink + monitor.measure().memUsed;
        next += interval;
        std::this_thread::sleep_until(next);
    }
    return 0;
}
