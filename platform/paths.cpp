#include "platform/paths.h"

#include "platform/file_error.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lw {

namespace {

const char* const appName = "Lanternwick";

std::mutex g_overrideMutex;
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> g_override;

[[noreturn]] void failFolder(const std::filesystem::path& folder, const std::string& reason,
                             std::error_code code)
{
    throw FileError("Couldn't use the folder " + folder.string() + ": " + reason + ".", code);
}

[[noreturn]] void failFolder(const std::filesystem::path& folder, std::error_code code)
{
    failFolder(folder, code.message(), code);
}

std::optional<std::filesystem::path> absoluteVariable(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

std::filesystem::path homeFolder()
{
    if (auto home = absoluteVariable("HOME")) {
        return *home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    throw FileError(
        "Couldn't find the home folder: HOME isn't set and the user has no home folder on record.",
        std::make_error_code(std::errc::no_such_file_or_directory));
}

enum class Base
{
    data,
    config,
};

std::filesystem::path baseFolder(Base base)
{
    {
        std::lock_guard lock(g_overrideMutex);
        if (g_override) {
            return base == Base::data ? g_override->first : g_override->second;
        }
    }
    if (auto folder = absoluteVariable(base == Base::data ? "XDG_DATA_HOME" : "XDG_CONFIG_HOME")) {
        return *folder;
    }
    return homeFolder() / (base == Base::data ? ".local/share" : ".config");
}

// Makes the missing folders of `folder`'s ancestry, each 0700 as the XDG rules ask; existing ones
// are left as they are (the home folder's mode is the user's business).
void makeParents(const std::filesystem::path& folder)
{
    const auto parent = folder.parent_path();
    if (parent.empty() || parent == folder) {
        return;
    }
    struct stat info = {};
    if (::stat(parent.c_str(), &info) == 0) {
        return;
    }
    makeParents(parent);
    if (::mkdir(parent.c_str(), 0700) == 0) {
        // Made by us: exactly 0700, whatever the umask took away.
        if (::chmod(parent.c_str(), 0700) != 0) {
            failFolder(parent, lastError());
        }
    } else if (errno != EEXIST) {
        failFolder(parent, lastError());
    }
}

} // namespace

std::filesystem::path appFolderPath()
{
    return baseFolder(Base::data) / appName;
}

std::filesystem::path configFolderPath()
{
    return baseFolder(Base::config) / appName;
}

std::filesystem::path cacheFolderPath()
{
    if (auto folder = absoluteVariable("XDG_CACHE_HOME")) {
        return *folder / appName;
    }
    return homeFolder() / ".cache" / appName;
}

std::filesystem::path cacheFolder()
{
    auto folder = cacheFolderPath();
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path appFolder()
{
    auto folder = appFolderPath();
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path configFolder()
{
    auto folder = configFolderPath();
    ensurePrivateFolder(folder);
    return folder;
}

void ensurePrivateFolder(const std::filesystem::path& folder)
{
    struct stat info = {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            failFolder(folder, lastError());
        }
        makeParents(folder);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            failFolder(folder, lastError());
        }
        if (::stat(folder.c_str(), &info) != 0) {
            failFolder(folder, lastError());
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        failFolder(folder, "it isn't a folder", std::make_error_code(std::errc::not_a_directory));
    }
    if (info.st_uid != ::geteuid()) {
        failFolder(folder, "it belongs to another user",
                   std::make_error_code(std::errc::operation_not_permitted));
    }
    // The umask may have taken bits from mkdir's 0700 and an older folder may be looser; either way
    // the mode ends up exactly 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        failFolder(folder, lastError());
    }
}

PathsOverride::PathsOverride(std::filesystem::path dataHome, std::filesystem::path configHome)
{
    std::lock_guard lock(g_overrideMutex);
    m_previous = std::exchange(g_override, std::pair{std::move(dataHome), std::move(configHome)});
}

PathsOverride::~PathsOverride()
{
    std::lock_guard lock(g_overrideMutex);
    g_override = std::move(m_previous);
}

} // namespace lw
