#pragma once

// The process's file descriptors: its limit, how many are open, and raising the limit at start.
//
// Every phone connection, terminal and port forward holds a descriptor, and so does every
// connection still in its handshake. A host that runs out cannot accept the phone that would
// make room, cannot open a file for a call, and cannot save its device list; so it raises its
// own limit as far as it may at start, and admits connections only while the limit leaves room.
//
// Thread-safety: every function may be called from any thread.

#include <cstddef>
#include <optional>

namespace lw {

// Raises the soft RLIMIT_NOFILE to the hard limit; answers the soft limit in force afterwards
// (the old one when it cannot be raised). The usual soft limit of 1,024 keeps select() working
// in programs that use it; this process does not, and a hundred phones with their terminals and
// forwards need more.
std::size_t raiseDescriptorLimit();

// The soft RLIMIT_NOFILE now (RLIM_INFINITY as the largest size_t).
std::size_t descriptorLimit();

// How many descriptors the process has open now, counted in /proc/self/fd; nothing when that
// cannot be read (which itself takes a descriptor: a process out of them gets nothing).
std::optional<std::size_t> openDescriptors();

} // namespace lw
