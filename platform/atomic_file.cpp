#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lw {

namespace {

// `<path>.bad` and up to this many numbered siblings; a folder holding more than that many bad
// copies of one file is not worth keeping yet another.
constexpr int maxAsideCopies = 100;

[[noreturn]] void fail(const std::filesystem::path& path, std::error_code code)
{
    throw FileError("Couldn't write " + path.string() + ": " + code.message() + ".", code);
}

// Removes the temporary file unless the rename took it.
class TemporaryFile
{
public:
    explicit TemporaryFile(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return m_path; }
    void keep() { m_path.clear(); }

private:
    std::string m_path;
};

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(path, lastError());
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode)
{
    if (path.filename().empty()) {
        fail(path, std::make_error_code(std::errc::is_a_directory));
    }
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

    // A hidden name in the same folder: rename is only atomic within one file system.
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    UniqueFd file(::mkostemp(name.data(), O_CLOEXEC));
    if (file.get() < 0) {
        fail(path, lastError());
    }
    TemporaryFile temporary(name.data());

    if (::fchmod(file.get(), mode) != 0) {
        fail(path, lastError());
    }
    writeAll(file.get(), bytes, path);
    if (::fsync(file.get()) != 0) {
        fail(path, lastError());
    }
    if (file.close() != 0) {
        fail(path, lastError());
    }
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        fail(path, lastError());
    }
    temporary.keep();

    // Without this the rename itself may be lost in a crash, bringing the old file back.
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        fail(path, lastError());
    }
    // Some file systems cannot flush a folder (EINVAL); the rename is then as durable as they allow.
    if (::fsync(directory.get()) != 0 && errno != EINVAL) {
        fail(path, lastError());
    }
}

std::filesystem::path moveAside(const std::filesystem::path& path)
{
    auto failAside = [&](std::error_code code) -> std::filesystem::path {
        throw FileError("Couldn't move " + path.string() + " aside: " + code.message() + ".", code);
    };
    for (int copy = 1; copy <= maxAsideCopies; ++copy) {
        auto target = path;
        target += copy == 1 ? ".bad" : ".bad." + std::to_string(copy);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            return target;
        }
        if (errno == EEXIST) {
            continue;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return failAside(lastError());
        }
        // The file system cannot refuse to replace in one step: check first. Only our own process
        // writes these folders, so the gap between the check and the rename is not a race with anyone.
        struct stat info = {};
        if (::lstat(target.c_str(), &info) == 0) {
            continue;
        }
        if (::rename(path.c_str(), target.c_str()) == 0) {
            return target;
        }
        return failAside(lastError());
    }
    return failAside(std::make_error_code(std::errc::file_exists));
}

} // namespace lw
