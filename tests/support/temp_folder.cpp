#include "tests/support/temp_folder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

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
