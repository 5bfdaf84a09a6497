#pragma once

// The machine snapshot the phone receives: one monitor sample together with the counts the host
// server keeps (agent runs, tmux sessions, containers, listening ports).
//
// Thread-safety: a pure function; any thread.

#include "host/server/machine_monitor.h"
#include "kit/model/machine.h"

namespace lw {

// Field for field. Every number is finite afterwards: a NaN or an infinity would make the whole
// machine event unsendable, so such a value becomes 0 (an absent battery for the battery).
MachineSnapshot machineSnapshot(const MachineReadings& readings, const MachineSnapshot::Counts& counts);

} // namespace lw
