#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace lw {

namespace {

// `<path>.bad` and up to this many numbered siblings; a folder holding more than that many bad
// copies of one file is not worth keeping yet another.
constexpr int maxAsideCopies = 100;

// Hidden names tried per write: ".<name><mark>1" up to this number. Each is taken by a live write
// of the same file at most, so a hundred is far beyond what runs at once.
constexpr int maxHiddenNames = 100;

[[noreturn]] void fail(const std::filesystem::path& path, std::error_code code)
{
    throw FileError("Couldn't write " + path.string() + ": " + code.message() + ".", code);
}

std::string hiddenName(const std::string& name, std::string_view mark, int number)
{
    return "." + name + std::string(mark) + std::to_string(number);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the hidden file `name` of `folder` when it is a leftover: a regular file no write holds.
// True when the name is free afterwards; false when it is in use, or is something else.
bool clearLeftover(int folder, const std::string& name)
{
    constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd file(::openat(folder, name.c_str(), O_RDONLY | flags));
    if (!file && errno == EACCES) {
        // A leftover of a file kept write-only has its mode already.
        file.reset(::openat(folder, name.c_str(), O_WRONLY | flags));
    }
    if (!file) {
        return errno == ENOENT;
    }
    struct stat opened = {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        return false;
    }
    // A write holds its file until the file has its final name; one nobody holds was left by a
    // write that ended with its process. A file system without locks tells nothing: kept.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        return false;
    }
    // Still the same file under that name: a write may have taken the name anew meanwhile.
    struct stat named = {};
    if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!sameFile(opened, named)) {
        return false;
    }
    return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Gives the unnamed file `fd` (O_TMPFILE) the name `linkName` in `folder`. Through /proc first,
// which any owner of the descriptor may do; AT_EMPTY_PATH where /proc is not mounted (it needs
// CAP_DAC_READ_SEARCH). Returns 0 or the error.
int linkUnnamedFile(int fd, int folder, const std::string& linkName)
{
    const std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, procPath.c_str(), folder, linkName.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    if (::linkat(fd, "", folder, linkName.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return errno;
}

// Gives the unnamed file `fd` a free hidden name beside `name`, clearing leftovers in the way.
// Returns 0 and sets `hidden`, or the error.
int linkHidden(int fd, int folder, const std::string& name, std::string_view mark, std::string& hidden)
{
    for (int number = 1; number <= maxHiddenNames; ++number) {
        const std::string candidate = hiddenName(name, mark, number);
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int linked = linkUnnamedFile(fd, folder, candidate);
            if (linked == 0) {
                hidden = candidate;
                return 0;
            }
            if (linked != EEXIST) {
                return linked;
            }
            if (attempt > 0 || !clearLeftover(folder, candidate)) {
                break;
            }
        }
    }
    return EEXIST;
}

// Creates a hidden file beside `name` to write the content in, locked, clearing leftovers in the
// way. Returns the open file and sets `hidden`, or sets `error`.
UniqueFd createHidden(int folder, const std::string& name, std::string_view mark, std::string& hidden, int& error)
{
    for (int number = 1; number <= maxHiddenNames; ++number) {
        const std::string candidate = hiddenName(name, mark, number);
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Exclusively, so nothing already there (a link planted under that name) is written through.
            UniqueFd file(::openat(folder, candidate.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666));
            if (!file) {
                if (errno != EEXIST) {
                    error = errno;
                    return UniqueFd();
                }
                if (attempt > 0 || !clearLeftover(folder, candidate)) {
                    break;
                }
                continue;
            }
            // Between the creation and the lock another write may have taken the file for a
            // leftover: then the lock is refused or the name is gone, and the next name is tried.
            struct stat opened = {};
            struct stat named = {};
            if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                break;
            }
            if (::fstat(file.get(), &opened) != 0 ||
                ::fstatat(folder, candidate.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(opened, named)) {
                break;
            }
            hidden = candidate;
            return file;
        }
    }
    error = EEXIST;
    return UniqueFd();
}

int writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return 0;
}

// ".<name><mark><letters or digits>": the hidden names of this writer, and of earlier versions
// that named the file with six random letters and digits.
bool isHiddenName(std::string_view entry, std::string_view mark)
{
    if (entry.size() < 2 || entry.front() != '.') {
        return false;
    }
    const std::size_t at = entry.rfind(mark);
    if (at == std::string_view::npos || at < 2 || at + mark.size() == entry.size()) {
        return false;
    }
    const std::string_view tail = entry.substr(at + mark.size());
    return std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

} // namespace

int replaceInFolder(int folder, const std::string& name, std::string_view bytes, const ReplaceOptions& options)
{
    if (name.empty() || name == "." || name == "..") {
        return EISDIR;
    }
    if (name.find('/') != std::string::npos) {
        return EINVAL;
    }
    struct stat old = {};
    const bool existed = ::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(old.st_mode)) {
        return EISDIR;
    }
    const bool keepMode = !options.mode && existed && !S_ISLNK(old.st_mode);

    std::string hidden; // the content's hidden name, while it has one
    UniqueFd file;
    if (options.unnamed) {
        file.reset(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC | O_NOCTTY, 0666));
        // EOPNOTSUPP: the file system has no unnamed files; EISDIR: a kernel that predates them.
        if (!file && errno != EOPNOTSUPP && errno != EISDIR) {
            return errno;
        }
        if (file) {
            // Nobody else can reach the file yet: held before it ever has a name.
            ::flock(file.get(), LOCK_EX | LOCK_NB);
        }
    }
    if (!file) {
        int error = 0;
        file = createHidden(folder, name, options.mark, hidden, error);
        if (!file) {
            return error;
        }
    }
    auto fail = [&](int error) {
        if (!hidden.empty()) {
            ::unlinkat(folder, hidden.c_str(), 0);
        }
        return error;
    };
    if (const int error = writeAll(file.get(), bytes)) {
        return fail(error);
    }
    if (options.mode) {
        if (::fchmod(file.get(), *options.mode) != 0) {
            return fail(errno);
        }
    } else if (keepMode) {
        if (::geteuid() == 0 && ::fchown(file.get(), old.st_uid, old.st_gid) != 0) {
            return fail(errno);
        }
        if (::fchmod(file.get(), old.st_mode & 07777) != 0) {
            return fail(errno);
        }
    }
    if (::fsync(file.get()) != 0) {
        return fail(errno);
    }
    if (options.whole) {
        options.whole();
    }
    bool named = false;
    if (hidden.empty()) {
        // A new file is linked straight under its name; linkat never replaces, so a name that
        // appeared meanwhile is replaced as an existing one.
        if (!existed) {
            const int linked = linkUnnamedFile(file.get(), folder, name);
            if (linked != 0 && linked != EEXIST) {
                return linked;
            }
            named = linked == 0;
        }
        if (!named) {
            if (const int error = linkHidden(file.get(), folder, name, options.mark, hidden)) {
                return error;
            }
        }
    }
    if (!named) {
        if (options.hidden) {
            options.hidden();
        }
        if (::renameat(folder, hidden.c_str(), folder, name.c_str()) != 0) {
            return fail(errno);
        }
    }
    // Flushed already, and the lock is let go only now that the content has its final name.
    (void)file.close();
    // What an earlier write of this file left, when it ended with its process, goes now: hidden
    // names are taken from the first up, so the leftovers sit before the first free one.
    for (int number = 1; number <= maxHiddenNames; ++number) {
        const std::string earlier = hiddenName(name, options.mark, number);
        struct stat info = {};
        if (::fstatat(folder, earlier.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            break;
        }
        if (S_ISREG(info.st_mode)) {
            clearLeftover(folder, earlier);
        }
    }
    return 0;
}

std::size_t removeLeftoverTemporaries(const std::filesystem::path& folder, std::string_view mark)
{
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened) {
        return 0;
    }
    DIR* directory = ::fdopendir(::dup(opened.get()));
    if (directory == nullptr) {
        return 0;
    }
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(directory)) {
        if (isHiddenName(entry->d_name, mark)) {
            found.emplace_back(entry->d_name);
        }
    }
    ::closedir(directory);
    std::size_t removed = 0;
    for (const std::string& name : found) {
        struct stat info = {};
        if (::fstatat(opened.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
            clearLeftover(opened.get(), name)) {
            ++removed;
        }
    }
    return removed;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode)
{
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..") {
        fail(path, std::make_error_code(std::errc::is_a_directory));
    }
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) {
        fail(path, lastError());
    }
    ReplaceOptions options;
    options.mode = mode;
    if (const int error = replaceInFolder(directory.get(), name, bytes, options)) {
        fail(path, {error, std::generic_category()});
    }
    // Without this the new name itself may be lost in a crash, bringing the old file back. Some
    // file systems cannot flush a folder (EINVAL); the name is then as durable as they allow.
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
