#pragma once

// Whether the calling thread may wait for work of a link's strand: not on that strand (the
// work could never run) and not on a thread of the I/O pool (the pool may be all waiting).
// For the blocking conveniences (Peer::callAndWait, Peer::connectAndWait) only.
//
// Thread-safety: pure reads; any thread.

#include "platform/dispatch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace lw {

inline bool runningOnIoThread(const boost::asio::any_io_executor& strand)
{
    if (isIoThread()) {
        return true;
    }
    const auto* target = strand.target<boost::asio::strand<boost::asio::any_io_executor>>();
    return target != nullptr && target->running_in_this_thread();
}

} // namespace lw
