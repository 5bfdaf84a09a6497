#include "platform/defaults.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

namespace {

using Json = nlohmann::json;

// Defaults hold a handful of short values. Anything bigger is not ours (or is damaged) and would
// only cost memory to read: it counts as unreadable.
constexpr off_t maxFileSize = 1 << 20;

std::mutex g_mutex;

enum class FileState
{
    missing,
    usable,
    unreadable,
};

struct Loaded
{
    FileState state = FileState::missing;
    Json object = Json::object();
};

Loaded load(const std::filesystem::path& file)
{
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader; it is refused below.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return {errno == ENOENT ? FileState::missing : FileState::unreadable, Json::object()};
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxFileSize) {
        return {FileState::unreadable, Json::object()};
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return {FileState::unreadable, Json::object()};
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > static_cast<std::size_t>(maxFileSize)) {
            return {FileState::unreadable, Json::object()};
        }
    }
    auto parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return {FileState::unreadable, Json::object()};
    }
    return {FileState::usable, std::move(parsed)};
}

// The stored value under `key`, when the file reads.
std::optional<Json> lookUp(const Defaults& defaults, std::string_view key)
{
    std::filesystem::path file;
    try {
        file = defaults.file();
    } catch (const FileError&) {
        return std::nullopt; // no home folder: nothing was ever stored
    }
    std::lock_guard lock(g_mutex);
    auto loaded = load(file);
    const auto found = loaded.object.find(std::string(key));
    if (found == loaded.object.end()) {
        return std::nullopt;
    }
    return std::move(*found);
}

// Reads the object, lets `change` edit it, and writes it back when `change` says it changed.
void update(const Defaults& defaults, const std::function<bool(Json&)>& change)
{
    const auto file = defaults.file();
    std::lock_guard lock(g_mutex);
    auto loaded = load(file);
    if (!change(loaded.object)) {
        return;
    }
    std::string text;
    try {
        text = loaded.object.dump(2) + "\n";
    } catch (const Json::type_error&) {
        throw std::invalid_argument("A user default's key or text isn't valid UTF-8.");
    }
    ensurePrivateFolder(file.parent_path());
    if (loaded.state == FileState::unreadable) {
        moveAside(file);
    }
    writeFileAtomically(file, text, 0600);
}

void store(const Defaults& defaults, std::string_view key, Json value)
{
    update(defaults, [&](Json& object) {
        object[std::string(key)] = std::move(value);
        return true;
    });
}

} // namespace

Defaults::Defaults(std::filesystem::path file) : m_file(std::move(file)) {}

Defaults& Defaults::standard()
{
    static Defaults defaults;
    return defaults;
}

std::filesystem::path Defaults::file() const
{
    return m_file ? *m_file : configFolderPath() / "defaults.json";
}

std::optional<bool> Defaults::boolValue(std::string_view key) const
{
    auto value = lookUp(*this, key);
    if (!value || !value->is_boolean()) {
        return std::nullopt;
    }
    return value->get<bool>();
}

std::optional<double> Defaults::doubleValue(std::string_view key) const
{
    auto value = lookUp(*this, key);
    if (!value || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

std::optional<std::string> Defaults::stringValue(std::string_view key) const
{
    auto value = lookUp(*this, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

void Defaults::setBool(std::string_view key, bool value)
{
    store(*this, key, Json(value));
}

void Defaults::setDouble(std::string_view key, double value)
{
    if (!std::isfinite(value)) {
        throw std::invalid_argument("A user default can't hold a number that isn't finite.");
    }
    store(*this, key, Json(value));
}

void Defaults::setString(std::string_view key, std::string_view value)
{
    store(*this, key, Json(std::string(value)));
}

void Defaults::remove(std::string_view key)
{
    update(*this, [&](Json& object) { return object.erase(std::string(key)) > 0; });
}

} // namespace lw
