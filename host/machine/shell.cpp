// Program lookup, the children's environment and path expansion.

#include "host/machine/shell.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lw {

namespace {

// A password entry's home folder. The buffer grows on ERANGE: entries from a directory service can
// exceed the size the C library suggests.
std::optional<std::string> homeOfEntry(const char* user)
{
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = user ? getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found)
                         : getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(found->pw_dir);
    }
}

// $HOME first (tests set it), else the password entry. A relative $HOME is ignored: it would put
// folders relative to the current folder into the search list.
std::optional<std::string> homeFolder()
{
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home);
    }
    return homeOfEntry(nullptr);
}

std::mutex overrideMutex;
std::optional<std::string> overrideFolders;

const std::string& fixedSearchPath()
{
    // A function-local static is initialised exactly once, safely from any thread.
    static const std::string folders = [] {
        std::string home = homeFolder().value_or("");
        // Homebrew on Linux lives in a folder of its own, last so it never shadows the system's.
        return "/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + home +
               "/.local/bin:" + home + "/.bun/bin:" + home + "/.cargo/bin:/home/linuxbrew/.linuxbrew/bin";
    }();
    return folders;
}

// An existing regular file the current user may execute. Directories pass access(X_OK), so the
// type test is needed; a 0644 file fails it even for root.
bool isExecutableFile(const std::string& path)
{
    struct stat info
    {
    };
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string Shell::searchPath()
{
    {
        std::lock_guard lock(overrideMutex);
        if (overrideFolders) {
            return *overrideFolders;
        }
    }
    return fixedSearchPath();
}

Shell::SearchPathOverride::SearchPathOverride(std::string folders)
{
    std::lock_guard lock(overrideMutex);
    m_previous = std::move(overrideFolders);
    overrideFolders = std::move(folders);
}

Shell::SearchPathOverride::~SearchPathOverride()
{
    std::lock_guard lock(overrideMutex);
    overrideFolders = std::move(m_previous);
}

std::optional<std::string> Shell::locate(std::string_view name)
{
    // A NUL would cut the name short at the system call and find a different program.
    if (name.empty() || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (name.front() == '/') {
        std::string path(name);
        return isExecutableFile(path) ? std::optional(path) : std::nullopt;
    }
    const std::string folders = searchPath();
    std::size_t start = 0;
    while (start <= folders.size()) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string_view folder(folders.data() + start, end - start);
        // Empty entries are skipped, and so is any relative one: both would mean the current folder.
        if (!folder.empty() && folder.front() == '/') {
            std::string path = std::string(folder) + "/" + std::string(name);
            if (isExecutableFile(path)) {
                return path;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::map<std::string, std::string> Shell::environment()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            continue;
        }
        // The first of two entries with one name wins, as getenv() does.
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    // No ":" after the list when there is no inherited PATH: an empty element means the current
    // folder to execvp() and shells, so a program planted in a repository could run.
    std::string path = searchPath();
    if (auto inherited = variables.find("PATH"); inherited != variables.end() && !inherited->second.empty()) {
        path += ":" + inherited->second;
    }
    variables["PATH"] = path;
    // C.UTF-8 rather than en_US.UTF-8: a base Debian has only C, C.UTF-8 and POSIX, and a locale
    // that is not installed makes programs print warnings into the error text the user sees.
    if (auto lang = variables.find("LANG"); lang == variables.end() || lang->second.empty()) {
        variables["LANG"] = "C.UTF-8";
    }
    variables["TERM"] = "xterm-256color";
    return variables;
}

std::string expandPath(std::string_view path)
{
    if (path.empty()) {
        path = "~";
    }
    if (path.front() != '~') {
        return std::string(path);
    }
    std::size_t slash = path.find('/');
    std::string_view user =
        path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
    std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    std::optional<std::string> home =
        user.empty() ? homeFolder()
                     : (user.find('\0') != std::string_view::npos ? std::nullopt
                                                                  : homeOfEntry(std::string(user).c_str()));
    if (!home) {
        return std::string(path);
    }
    return *home + std::string(rest);
}

} // namespace lw
