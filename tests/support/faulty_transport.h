#pragma once

// A link transport decorator that spoils one operation of the transport it wraps: the Nth
// frame read or written (counted from 0, reads and writes together unless one kind is named)
// either fails, ending the connection with a reset, or has one bit flipped on its way. Loop N
// from 0 to drive a protocol through a failure at every step. With `FaultPlan::never` it only
// watches: the record then tells how the connection ended (its own error, or closed by the
// link's owner after how many frames), which is how a test tells a frame that did not open
// from a framing error on the side that received it.
//
// Thread-safety: as for any LinkTransport (its strand); the record may be read from any thread.

#include "kit/link/link_transport.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

namespace lw::test {

struct FaultPlan
{
    static constexpr std::size_t never = std::numeric_limits<std::size_t>::max();
    enum class Action
    {
        fail,
        tamper
    };
    enum class Operation
    {
        any,
        read,
        write
    };
    std::size_t at = 0;
    Action action = Action::fail;
    Operation operation = Operation::any;
};

struct FaultRecord
{
    std::atomic<std::size_t> operations{0}; // operations of the planned kind seen so far
    std::atomic<bool> fired{false};

    // How the connection went: frames handed up to the link, and how it ended.
    std::atomic<std::size_t> framesRead{0};
    // The link's owner closed it (before the connection ended by itself).
    std::atomic<bool> closedByOwner{false};
    // The frames handed up when the owner closed it.
    std::atomic<std::size_t> framesReadAtClose{0};

    // The connection's own end (empty code: without an error); nothing while it has not ended
    // by itself.
    std::optional<std::error_code> endedWith() const
    {
        std::lock_guard lock(mutex);
        return ended;
    }
    void setEnded(std::error_code error)
    {
        std::lock_guard lock(mutex);
        ended = error;
    }

private:
    mutable std::mutex mutex;
    std::optional<std::error_code> ended; // guarded by mutex
};

std::shared_ptr<LinkTransport> withFault(std::shared_ptr<LinkTransport> inner, FaultPlan plan,
                                         std::shared_ptr<FaultRecord> record);

} // namespace lw::test
