#include "tests/support/temp_folder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace lw::test {

TempFolder::TempFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/lw-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        throw std::runtime_error("Couldn't make a temporary folder: " + std::string(std::strerror(errno)));
    }
    m_path = name.data();
}

TempFolder::~TempFolder()
{
    std::error_code ignored;
    // A test may have left a folder read-only or a file in place of a folder; make it removable.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(m_path, ignored);
}

SmallFileSystem::SmallFileSystem(std::size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", m_folder.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        m_mountError = "Couldn't mount a small file system: " + std::string(std::strerror(errno));
    }
}

SmallFileSystem::~SmallFileSystem()
{
    if (!m_mountError) {
        ::umount2(m_folder.path().c_str(), MNT_DETACH);
    }
}

std::filesystem::path SmallFileSystem::fill(const std::string& name) const
{
    const auto file = m_folder.path() / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("Couldn't fill the file system: " + std::string(std::strerror(errno)));
    }
    const std::vector<char> block(4096, 'f');
    for (;;) {
        const ssize_t wrote = ::write(fd, block.data(), block.size());
        if (wrote <= 0 && errno != EINTR) {
            break;
        }
    }
    // Whatever is left is smaller than a block; one byte at a time takes the rest.
    while (::write(fd, block.data(), 1) == 1 || errno == EINTR) {
    }
    ::close(fd);
    return file;
}

std::string readFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("Couldn't read " + file.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, std::string_view bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("Couldn't write " + file.string());
    }
}

std::filesystem::path TempFolder::write(const std::filesystem::path& relative, std::string_view content) const
{
    const auto file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, content);
    return file;
}

std::string TempFolder::read(const std::filesystem::path& relative) const
{
    return readFile(m_path / relative);
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("Couldn't read the mode of " + path.string());
    }
    return info.st_mode & 07777;
}

void setMtime(const std::filesystem::path& file, double seconds)
{
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "can't set the times of " + file.string());
    }
}

} // namespace lw::test
