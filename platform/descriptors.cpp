#include "platform/descriptors.h"

#include <dirent.h>
#include <limits>
#include <sys/resource.h>

namespace lw {

namespace {

std::size_t asSize(rlim_t limit)
{
    if (limit == RLIM_INFINITY || limit > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(limit);
}

} // namespace

std::size_t raiseDescriptorLimit()
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return asSize(raised.rlim_cur);
        }
    }
    return asSize(limit.rlim_cur);
}

std::size_t descriptorLimit()
{
    struct rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    return asSize(limit.rlim_cur);
}

std::optional<std::size_t> openDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return std::nullopt;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(folder);
    // The folder's own descriptor was counted and is closed again.
    return count > 0 ? count - 1 : 0;
}

} // namespace lw
