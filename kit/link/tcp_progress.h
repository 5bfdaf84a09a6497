#pragma once

// How much of what a socket was given has left this computer for good: the bytes the other
// end's TCP has acknowledged. It moves as the other end reads, byte by byte, even while a large
// write into a full send buffer has not completed (a write completes only once the kernel has
// room for half its buffer again, which at a slow reader's pace can take a minute).
//
// Thread-safety: a plain system call on the descriptor; call it where the socket is used.

#include <cstdint>
#include <optional>

namespace lw {

// The bytes the peer has acknowledged on the TCP socket `fd` since it was connected; nothing
// when the kernel does not tell (not a TCP socket, closed, or a kernel without the counter).
std::optional<std::uint64_t> tcpBytesAcknowledged(int fd);

} // namespace lw
