#pragma once

// Two Links joined in memory, for unit tests of what runs above a link (the peer, admission,
// connect) without sockets. Each end has its own strand; a frame sent on one end arrives whole
// on the other, in order. Each end enforces its own frame limit as a socket link does: a frame
// above the receiving end's limit ends that end with LinkError::badMessage. Closing one end
// ends the other without an error, as an orderly end of stream does.
//
// Thread-safety: as for any Link.

#include "kit/link/link.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace lw::test {

struct MemoryLinkPair
{
    std::shared_ptr<Link> a; // labelled as a connected link (the phone's side)
    std::shared_ptr<Link> b; // labelled as an accepted link (the computer's side)
    // While stopped, that end's frames stay in its queue, unwritten, as behind another end that
    // stopped reading; restarting hands them over in order. Any thread; takes effect on the
    // end's strand.
    std::function<void(bool stopped)> stopTakingFromA;
    std::function<void(bool stopped)> stopTakingFromB;
    // The same on A's strand, taking effect before it returns, so a frame sent next is the first
    // to stay. A's strand only.
    std::function<void(bool stopped)> stopTakingFromANow;
};

// Both links unstarted.
MemoryLinkPair makeMemoryLinkPair(const boost::asio::any_io_executor& executor);

} // namespace lw::test
