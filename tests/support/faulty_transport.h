#pragma once

// A link transport decorator that spoils one operation of the transport it wraps: the Nth
// frame read or written (counted from 0, reads and writes together unless one kind is named)
// either fails, ending the connection with a reset, or has one bit flipped on its way. Loop N
// from 0 to drive a protocol through a failure at every step.
//
// Thread-safety: as for any LinkTransport (its strand); the record may be read from any thread.

#include "kit/link/link_transport.h"

#include <atomic>
#include <cstddef>
#include <memory>

namespace lw::test {

struct FaultPlan {
    enum class Action { fail, tamper };
    enum class Operation { any, read, write };
    std::size_t at = 0;
    Action action = Action::fail;
    Operation operation = Operation::any;
};

struct FaultRecord {
    std::atomic<std::size_t> operations{0}; // operations of the planned kind seen so far
    std::atomic<bool> fired{false};
};

std::shared_ptr<LinkTransport> withFault(std::shared_ptr<LinkTransport> inner, FaultPlan plan,
                                         std::shared_ptr<FaultRecord> record);

} // namespace lw::test
