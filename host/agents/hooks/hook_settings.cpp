#include "host/agents/hooks/hook_settings.h"

#include "host/agents/hooks/hook_server.h"
#include "host/machine/shell.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/open_under.h"
#include "platform/paths.h"
#include "platform/shell_quote.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace lw {

namespace {

using Json = nlohmann::json;

constexpr std::array<const char*, 3> hookEvents = {"PermissionRequest", "Notification", "Stop"};
// How long Claude Code waits for our answer to a permission request, in seconds.
constexpr int permissionTimeout = 900;
constexpr const char* fallbackExecutable = "/Applications/Lanternwick.app/Contents/MacOS/Lanternwick";
constexpr const char* invalidSettings = "Your Claude settings file isn't valid JSON, so it was left alone: ";

std::filesystem::path homeFolder()
{
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

// A file's bytes, or the errno of the failed open or read.
struct FileBytes
{
    std::string bytes;
    int error = 0;
};

FileBytes readAll(int fd)
{
    FileBytes result;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            result.error = errno;
            break;
        }
    }
    return result;
}

FileBytes readWhole(const std::filesystem::path& path)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return {.bytes = {}, .error = errno};
    }
    return readAll(fd.get());
}

// The bytes as a JSON object, or a discarded value.
Json decodeObject(const std::string& bytes)
{
    if (!jsonDepthWithin(bytes, hookJsonDepthLimit)) {
        return Json(Json::value_t::discarded);
    }
    Json value = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    return value.is_object() ? value : Json(Json::value_t::discarded);
}

// Pretty, keys sorted (nlohmann's objects are ordered maps), "/" as it is, a final line feed.
std::string encode(const Json& settings)
{
    return settings.dump(2, ' ', false, Json::error_handler_t::replace) + '\n';
}

// The file a settings path names: the target of a symbolic link (a dotfiles folder's copy),
// followed link by link, else the path itself.
std::filesystem::path linkedSettingsTarget(const std::filesystem::path& path)
{
    constexpr int maxLinks = 40; // as the kernel's own limit on a path's links
    std::filesystem::path current = path;
    for (int hop = 0; hop < maxLinks; ++hop) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) {
            return current;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return current;
}

// Writes `settings` over the file `path` names, keeping the file's mode when it had one. A link
// stays a link: the new bytes replace its target, atomically there.
void store(const std::filesystem::path& path, const Json& settings)
{
    const std::filesystem::path target = linkedSettingsTarget(path);
    struct stat info{};
    const mode_t mode = ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0600;
    writeFileAtomically(target, encode(settings), mode);
}

bool isOurs(const Json& group)
{
    if (!group.is_object()) {
        return false;
    }
    const auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) {
        return false;
    }
    for (const Json& entry : *entries) {
        if (!entry.is_object()) {
            continue;
        }
        const auto command = entry.find("command");
        if (command != entry.end() && command->is_string()) {
            const auto& text = command->get_ref<const std::string&>();
            if (text.find("--hook") != std::string::npos && text.find("Lanternwick") != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

// The groups without ours; anything else in the list (the user's, even of an odd shape) stays
// in its order.
Json withoutOurs(const Json& groups)
{
    Json kept = Json::array();
    for (const Json& group : groups) {
        if (!isOurs(group)) {
            kept.push_back(group);
        }
    }
    return kept;
}

// Every edit of the agent's files, one at a time: threads of this process wait on the mutex,
// our other processes (a second host, a helper) on the lock file.
class EditLock
{
public:
    explicit EditLock(const std::filesystem::path& lockFile) : m_guard(mutex())
    {
        if (lockFile.empty()) {
            return;
        }
        m_fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            return; // the mutex still orders this process's edits
        }
        while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~EditLock()
    {
        if (m_fd >= 0) {
            ::close(m_fd); // releases the flock
        }
    }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

private:
    static std::mutex& mutex()
    {
        static std::mutex editing;
        return editing;
    }
    std::lock_guard<std::mutex> m_guard;
    int m_fd = -1;
};

// Copies the user's settings once, before our first change, and never again: a later install
// would otherwise replace the only copy of the user's own settings with ours. Created private
// from the start (the settings may hold tokens), never through a symbolic link.
void backUpOnce(const std::filesystem::path& settings, const std::string& bytes)
{
    std::filesystem::path backup = settings;
    backup += ".lanternwick-backup";
    const int fd = ::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return; // there is one already, or it cannot be made: the install goes on
    }
    std::string_view rest = bytes;
    bool written = true;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            written = false;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    if (!written) {
        ::unlink(backup.c_str()); // half a copy would block a whole one later
    }
}

} // namespace

std::filesystem::path claudeSettingsPath()
{
    // An empty value would make the path relative to whatever folder the host runs in.
    if (const char* folder = std::getenv("CLAUDE_CONFIG_DIR"); folder != nullptr && *folder != '\0') {
        return std::filesystem::path(folder) / "settings.json";
    }
    return homeFolder() / ".claude" / "settings.json";
}

std::optional<char> rulePatternCharacter(std::string_view rule)
{
    // The tool's own part of "Bash(<words>:*)": the ":*" is the rule's intended prefix match.
    if (rule.starts_with("Bash(") && rule.ends_with(":*)")) {
        rule = rule.substr(5, rule.size() - 8);
    }
    const std::size_t at = rule.find_first_of(rulePatternCharacters);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return rule[at];
}

std::optional<std::string> allowRule(const std::string& tool, const std::optional<std::string>& command)
{
    if (tool == "Bash") {
        std::vector<std::string_view> words;
        std::string_view rest = command ? std::string_view(*command) : std::string_view();
        while (words.size() < 2) {
            const std::size_t start = rest.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(start);
            const std::size_t end = std::min(rest.find(' '), rest.size());
            words.push_back(rest.substr(0, end));
            rest.remove_prefix(end);
        }
        if (!words.empty()) {
            std::string rule = "Bash(" + std::string(words[0]);
            if (words.size() > 1) {
                rule += ' ';
                rule += words[1];
            }
            return rule + ":*)";
        }
        return std::nullopt;
    }
    return tool;
}

std::string runningExecutable()
{
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        return fallbackExecutable;
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
    }
    return path;
}

ClaudeHooks::ClaudeHooks() : ClaudeHooks(Options{}) {}

ClaudeHooks::ClaudeHooks(Options options) : m_options(std::move(options))
{
    if (m_options.executable.empty()) {
        m_options.executable = runningExecutable();
    }
}

std::filesystem::path ClaudeHooks::lockFile() const
{
    if (!m_options.lockFile.empty()) {
        return m_options.lockFile;
    }
    try {
        return appFolder() / "claude-settings.lock";
    } catch (const FileError&) {
        return {}; // no app folder: the mutex alone orders this process's edits
    }
}

std::string ClaudeHooks::hookCommand(const std::string& event) const
{
    return shellQuote(m_options.executable) + " --hook " + event;
}

std::map<std::string, bool> ClaudeHooks::hookStatus()
{
    const FileBytes file = readWhole(claudeSettingsPath());
    const Json settings = file.error == 0 ? decodeObject(file.bytes) : Json::object();
    bool installed = settings.is_object();
    if (installed) {
        const auto hooks = settings.find("hooks");
        for (const char* event : hookEvents) {
            bool found = false;
            if (hooks != settings.end() && hooks->is_object()) {
                const auto groups = hooks->find(event);
                if (groups != hooks->end() && groups->is_array()) {
                    for (const Json& group : *groups) {
                        found = found || isOurs(group);
                    }
                }
            }
            if (!found) {
                installed = false;
                break;
            }
        }
    }
    const bool codex = Shell::locate("codex").has_value();
    return {{"claude", installed},
            {"claudeInstalled", Shell::locate("claude").has_value()},
            {"codex", codex},
            {"codexInstalled", codex}};
}

Reply ClaudeHooks::installHooks(AgentKind agent)
{
    if (agent != AgentKind::claude) {
        return ReplyCase::Ok{};
    }
    const std::filesystem::path path = claudeSettingsPath();
    // The first failure is the one worth saying: a folder that cannot be made explains every
    // later error on the file inside it.
    std::error_code made;
    std::filesystem::create_directories(path.parent_path(), made);
    if (made) {
        return ReplyCase::Error{"Couldn't create " + path.parent_path().string() + ": " +
                                std::strerror(made.value()) + "."};
    }

    const EditLock lock(lockFile());
    Json settings = Json::object();
    const FileBytes file = readWhole(path);
    if (file.error == 0) {
        settings = decodeObject(file.bytes);
        if (settings.is_discarded()) {
            return ReplyCase::Error{invalidSettings + path.string()};
        }
        backUpOnce(path, file.bytes);
    } else if (file.error != ENOENT) {
        // Writing over a file we could not read would lose the user's settings.
        return ReplyCase::Error{"Couldn't read " + path.string() + ": " + std::strerror(file.error) + "."};
    }

    Json hooks = Json::object();
    if (const auto found = settings.find("hooks"); found != settings.end() && found->is_object()) {
        hooks = *found;
    }
    for (const char* event : hookEvents) {
        Json groups = Json::array();
        if (const auto found = hooks.find(event); found != hooks.end() && found->is_array()) {
            groups = withoutOurs(*found);
        }
        Json entry = {{"type", "command"}, {"command", hookCommand(event)}};
        if (std::string_view(event) == "PermissionRequest") {
            entry["timeout"] = permissionTimeout;
        }
        groups.push_back({{"matcher", ""}, {"hooks", Json::array({entry})}});
        hooks[event] = std::move(groups);
    }
    settings["hooks"] = std::move(hooks);
    try {
        store(path, settings);
    } catch (const FileError& error) {
        return ReplyCase::Error{error.what()};
    }
    return ReplyCase::Ok{};
}

void ClaudeHooks::uninstallHooks()
{
    const std::filesystem::path path = claudeSettingsPath();
    const EditLock lock(lockFile());
    const FileBytes file = readWhole(path);
    if (file.error != 0) {
        return;
    }
    Json settings = decodeObject(file.bytes);
    if (settings.is_discarded()) {
        return;
    }
    const auto found = settings.find("hooks");
    if (found == settings.end() || !found->is_object()) {
        return;
    }
    Json hooks = Json::object();
    for (const auto& [event, groups] : found->items()) {
        if (!groups.is_array()) {
            hooks[event] = groups; // not a list of groups: not ours to judge
            continue;
        }
        Json kept = withoutOurs(groups);
        if (!kept.empty()) {
            hooks[event] = std::move(kept);
        }
    }
    settings["hooks"] = std::move(hooks);
    try {
        store(path, settings);
    } catch (const FileError&) {
        // Reports nothing.
    }
}

Reply ClaudeHooks::addAllowRule(const std::string& tool, const std::optional<std::string>& command,
                                const std::string& cwd)
{
    const std::optional<std::string> rule = allowRule(tool, command);
    if (!rule) {
        return ReplyCase::Ok{}; // the answer still allows this one call
    }
    // Claude Code reads "*" (and "?", "[") in a rule as a wildcard: "rm *.tmp" kept as a rule would
    // allow "rm -rf anything.tmp" too, far more than the phone approved.
    if (const auto pattern = rulePatternCharacter(*rule)) {
        return ReplyCase::Error{std::string(ruleNotSaved) + "\"" + *rule + "\" holds \"" + *pattern +
                                "\", which Claude Code reads as a wildcard."};
    }
    // The folder comes from the agent's request: only an existing absolute folder is written into
    // (a relative one would land in the host's own folder, a gone one would be made again).
    const std::filesystem::path folder(cwd);
    std::error_code error;
    if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) {
        return ReplyCase::Ok{};
    }
    // The project's ".claude" and its settings file come with the repository: neither is followed
    // when it is a link, which could point anywhere the user can write.
    const OpenedUnder claudeFolder = openUnder(folder, ".claude", O_RDONLY | O_DIRECTORY, 0, true);
    if (!claudeFolder) {
        return claudeFolder.link.empty() ? Reply(ReplyCase::Ok{})
                                         : ReplyCase::Error{std::string(ruleNotSaved) + linkSentence(folder, claudeFolder)};
    }

    const EditLock lock(lockFile());
    Json settings = Json::object();
    mode_t mode = 0600;
    const OpenedUnder file = openUnder(claudeFolder.fd.get(), "settings.local.json", O_RDONLY);
    if (file) {
        const FileBytes read = readAll(file.fd.get());
        settings = read.error == 0 ? decodeObject(read.bytes) : Json(Json::value_t::discarded);
        if (settings.is_discarded()) {
            return ReplyCase::Ok{};
        }
        struct stat info{};
        if (::fstat(file.fd.get(), &info) == 0) {
            mode = info.st_mode & 07777;
        }
    } else if (!file.link.empty()) {
        return ReplyCase::Error{std::string(ruleNotSaved) + linkSentence(folder / ".claude", file)};
    } else if (file.error != ENOENT) {
        return ReplyCase::Ok{};
    }
    Json permissions = Json::object();
    if (const auto found = settings.find("permissions"); found != settings.end() && found->is_object()) {
        permissions = *found;
    }
    Json allow = Json::array();
    if (const auto found = permissions.find("allow"); found != permissions.end() && found->is_array()) {
        allow = *found; // the user's entries stay, whatever their type
    }
    if (std::find(allow.begin(), allow.end(), Json(*rule)) == allow.end()) {
        allow.push_back(*rule);
    }
    permissions["allow"] = std::move(allow);
    settings["permissions"] = std::move(permissions);
    try {
        // Through the folder already opened: the name is replaced in it, never followed.
        writeFileAtomically("/proc/self/fd/" + std::to_string(claudeFolder.fd.get()) + "/settings.local.json",
                            encode(settings), mode);
    } catch (const FileError&) {
        // Reports nothing.
    }
    return ReplyCase::Ok{};
}

} // namespace lw
