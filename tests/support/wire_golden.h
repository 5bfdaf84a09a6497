#pragma once
// Model records for the wire tests, each with its JSON text written out by
// hand (so a test compares the coder's output with an independent expectation).

#include "kit/model/machine.h"
#include "kit/model/run.h"

#include <string>

namespace lw::test::golden {

MachineSnapshot snapshot();
extern const std::string snapshotJson;

// A run with every optional field absent: exactly 11 members.
Run run();
extern const std::string runJson;

// A run waiting on a permission request.
Run waitingRun();
extern const std::string waitingRunJson;

Step step();
extern const std::string stepJson;

} // namespace lw::test::golden
