#pragma once

// Uses up every file descriptor the process may open, for as long as it lives: what a flood of
// connections does to the host. The soft limit is lowered to just above the highest descriptor
// open now, the gaps below it are filled, and both are given back at the end. Every thread of the
// process is short of descriptors meanwhile, so keep the span to the one step under test.

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace lw::test {

class NoDescriptorsLeft
{
public:
    NoDescriptorsLeft()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_limit);
        int highest = 2;
        if (DIR* open = ::opendir("/proc/self/fd")) {
            while (const dirent* entry = ::readdir(open)) {
                if (entry->d_name[0] != '.') {
                    highest = std::max(highest, std::stoi(entry->d_name));
                }
            }
            ::closedir(open);
        }
        rlimit lowered = m_limit;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                break;
            }
            m_filled.push_back(fd);
        }
    }
    ~NoDescriptorsLeft()
    {
        for (const int fd : m_filled) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &m_limit);
    }
    NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
    NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;

    // Whether the next open fails for want of a descriptor.
    static bool inEffect()
    {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        return errno == EMFILE;
    }

private:
    rlimit m_limit{};
    std::vector<int> m_filled;
};

} // namespace lw::test
