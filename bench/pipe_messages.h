#pragma once
// Whole messages over the pipes between a benchmark's host process and the phone process it
// forks: raw values, and byte strings with their length before them.

#include "kit/model/value.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <unistd.h>

namespace lw::bench {

// Moves all `size` bytes with `step` (a read or a write), through interruptions; false when the
// pipe ends or fails first.
template <class Byte, class Step>
bool transferAll(Byte* bytes, std::size_t size, Step step)
{
    while (size > 0) {
        const ssize_t done = step(bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        bytes += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

inline bool writeAll(int fd, const void* data, std::size_t size)
{
    return transferAll(static_cast<const std::uint8_t*>(data), size,
                       [fd](const std::uint8_t* bytes, std::size_t count) { return ::write(fd, bytes, count); });
}

inline bool readAll(int fd, void* data, std::size_t size)
{
    return transferAll(static_cast<std::uint8_t*>(data), size,
                       [fd](std::uint8_t* bytes, std::size_t count) { return ::read(fd, bytes, count); });
}

inline bool writeData(int fd, const Data& data)
{
    const std::uint64_t size = data.size();
    return writeAll(fd, &size, sizeof size) && writeAll(fd, data.data(), data.size());
}

inline std::optional<Data> readData(int fd)
{
    std::uint64_t size = 0;
    if (!readAll(fd, &size, sizeof size) || size > 1024 * 1024) {
        return std::nullopt;
    }
    Data data(size);
    if (!readAll(fd, data.data(), data.size())) {
        return std::nullopt;
    }
    return data;
}

} // namespace lw::bench
