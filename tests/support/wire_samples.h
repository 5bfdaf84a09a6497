#pragma once
// Sample model records for the wire tests, each with its JSON text written out by
// hand (so a test compares the coder's output with an independent expectation).

#include "kit/model/machine.h"
#include "kit/model/run.h"

#include <string>

namespace lw::test {

MachineSnapshot sampleSnapshot();
extern const std::string sampleSnapshotJson;

// A run with every optional field absent: exactly 11 members.
Run sampleRun();
extern const std::string sampleRunJson;

// A run waiting on a permission request.
Run sampleWaitingRun();
extern const std::string sampleWaitingRunJson;

Step sampleStep();
extern const std::string sampleStepJson;

} // namespace lw::test
