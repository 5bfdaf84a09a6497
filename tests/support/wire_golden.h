#pragma once
// Model records for the wire tests, each with its JSON text written out by
// hand (so a test compares the coder's output with an independent expectation).

#include "kit/model/machine.h"
#include "kit/model/run.h"
#include "kit/wire/call.h"

#include <string>
#include <vector>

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

struct CallRow
{
    Call call;
    std::string json;
};

// One call of each of the 44 kinds, in wire order, with its JSON text. Reuse it
// for tables over every kind: a brace-initialised table of calls costs the
// compiler gigabytes.
std::vector<CallRow> everyCall();

} // namespace lw::test::golden
