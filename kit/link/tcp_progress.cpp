// Compiled alone: the kernel's <linux/tcp.h> declares what glibc's <netinet/tcp.h> (which Asio
// includes) declares too, and only the kernel's tcp_info has the acknowledged-bytes counter.

#include "kit/link/tcp_progress.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lw {

std::optional<std::uint64_t> tcpBytesAcknowledged(int fd)
{
    if (fd < 0) {
        return std::nullopt;
    }
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
        return std::nullopt;
    }
    // An older kernel fills a shorter structure.
    if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

} // namespace lw
