#include "host/machine/files.h"

#include "host/machine/shell.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/keychain_store.h"
#include "platform/utf8.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utf8proc.h>
#include <utility>

namespace lw {

const std::size_t LocalFiles::maxReadTextBytes = Peer::largestReplyValueText;
// Whole groups of three bytes, four characters each, between the two quotes.
const std::int64_t LocalFiles::maxReadBytes = 3 * ((static_cast<std::int64_t>(maxReadTextBytes) - 2) / 4);

namespace {

namespace fs = std::filesystem;

Reply errorReply(int error)
{
    return ReplyCase::Error{std::strerror(error)};
}

// Code points lower-cased one by one; invalid bytes were repaired before.
std::u32string lowerCased(std::string_view text)
{
    std::u32string folded;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t at = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (at < size) {
        utf8proc_int32_t point = 0;
        const utf8proc_ssize_t used = utf8proc_iterate(bytes + at, size - at, &point);
        if (used <= 0) {
            folded.push_back(0xFFFD);
            ++at;
            continue;
        }
        folded.push_back(static_cast<char32_t>(utf8proc_tolower(point)));
        at += used;
    }
    return folded;
}

// One folder entry while the folder is read: what sorts it and what its row needs, but not its
// path, which is made only for the rows shown.
struct ListedEntry
{
    std::u32string key; // the name, lower-cased
    std::size_t order;  // in the folder's own listing: equal keys keep it
    std::string name;
    bool isDirectory;
    std::uint64_t size;
    Date modified;
};

// Folders first, then by the lower-cased name, then in listing order.
bool listedBefore(const ListedEntry& a, const ListedEntry& b)
{
    if (a.isDirectory != b.isDirectory) {
        return a.isDirectory;
    }
    if (a.key != b.key) {
        return a.key < b.key;
    }
    return a.order < b.order;
}

// A row's text besides its path and name: the keys, the flag, the size, the date.
constexpr std::size_t entryTextRoom = 128;

// 19012 -> "19,012".
std::string withThousands(std::size_t number)
{
    std::string digits = std::to_string(number);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3) {
        digits.insert(static_cast<std::size_t>(at), ",");
    }
    return digits;
}

std::string joined(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && folder.back() == '/') {
        return folder + name;
    }
    return folder + "/" + name;
}

// The path with every existing part resolved (links followed, "." and ".." applied) and the
// missing rest normalised as text: what a write to it would really touch.
std::optional<fs::path> resolved(const fs::path& path)
{
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) {
        return std::nullopt;
    }
    fs::path real = fs::weakly_canonical(absolute, error);
    if (error) {
        return std::nullopt;
    }
    return real;
}

// Where the symbolic link `link` leads when its last target does not exist: each link in the chain
// read in turn, with the folders on the way resolved. Absent when that can't be told (a loop).
std::optional<fs::path> linkEnd(fs::path link)
{
    for (int hop = 0; hop < 40; ++hop) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(link, error);
        if (status.type() == fs::file_type::not_found) {
            return link;
        }
        if (error) {
            return std::nullopt;
        }
        if (!fs::is_symlink(status)) {
            return link;
        }
        const fs::path target = fs::read_symlink(link, error);
        if (error) {
            return std::nullopt;
        }
        const fs::path next = target.is_absolute() ? target : link.parent_path() / target;
        const fs::path folder = fs::weakly_canonical(next.parent_path(), error);
        if (error || next.filename().empty()) {
            return std::nullopt;
        }
        link = folder / next.filename();
    }
    return std::nullopt;
}

// Where an open descriptor really is, as the kernel names it; absent when it can't say.
std::optional<fs::path> descriptorPath(int fd)
{
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

// Whether `path` is `base` or below it, on a "/" boundary (".../keychain-notes" is not inside
// ".../keychain").
bool isWithin(const fs::path& path, const fs::path& base)
{
    const std::string text = path.string();
    const std::string top = base.string();
    return text == top || text.starts_with(top.ends_with('/') ? top : top + "/");
}

// A secret file's own name, its moved-aside copies ("push.json.bad") and the temporary files it is
// written through (".push.json.tmp-…").
bool isSecretName(std::string_view name, std::string_view secret)
{
    const std::string dotted = std::string(secret) + ".";
    return name == secret || name.starts_with(dotted) || name.starts_with("." + dotted);
}

bool sameObject(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

LocalFiles::LocalFiles(std::optional<std::filesystem::path> keyFolder, std::vector<std::filesystem::path> secretFiles)
    : m_keyFolder(std::move(keyFolder)), m_secretFiles(std::move(secretFiles))
{
    if (!m_keyFolder) {
        try {
            m_keyFolder = KeychainStore::defaultRoot();
        } catch (const FileError&) {
            // No home folder: there is no key folder to guard either.
        }
    }
}

bool LocalFiles::guardsFolder(const fs::path& real) const
{
    if (!m_keyFolder) {
        return false;
    }
    // Our own folder can't be resolved: nothing can be said to be outside it.
    const auto folder = resolved(*m_keyFolder);
    return !folder || isWithin(real, *folder);
}

bool LocalFiles::guardsEntry(const fs::path& folder, std::string_view name, const struct stat* object) const
{
    for (const fs::path& secret : m_secretFiles) {
        const auto secretFolder = resolved(secret.parent_path());
        if (!secretFolder || (*secretFolder == folder && isSecretName(name, secret.filename().string()))) {
            return true;
        }
        // The same file under another name (a hard link) is the same secret.
        struct stat info = {};
        if (object != nullptr && ::stat(secret.c_str(), &info) == 0 && sameObject(info, *object)) {
            return true;
        }
    }
    return false;
}

bool LocalFiles::guardsPath(const std::string& expanded) const
{
    // A first look by name, so that nothing is opened, made or told apart (missing or present)
    // inside a guarded place; the opened object is checked again. A path that can't be resolved
    // counts as guarded.
    const auto path = resolved(expanded);
    if (!path) {
        return true;
    }
    return guardsFolder(*path) || guardsEntry(path->parent_path(), path->filename().string(), nullptr);
}

bool LocalFiles::guardsDescriptor(int fd) const
{
    const auto path = descriptorPath(fd);
    struct stat info = {};
    if (!path || ::fstat(fd, &info) != 0) {
        return true;
    }
    return guardsFolder(*path) || guardsEntry(path->parent_path(), path->filename().string(), &info);
}

Reply LocalFiles::listFiles(const std::string& path)
{
    const std::string folder = expandPath(path);
    if (guardsPath(folder)) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    // Decided on the folder opened, not on its path: a link swapped in after the look by name
    // is caught here.
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (opened.get() < 0) {
        return errorReply(errno);
    }
    if (guardsDescriptor(opened.get())) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    DIR* directory = ::fdopendir(opened.get());
    if (directory == nullptr) {
        return errorReply(errno);
    }
    opened.release();
    const int descriptor = ::dirfd(directory);
    // Only the entries that may be shown are kept while the folder is read, and without their
    // paths: a folder of a million entries under a 4 KB path must not cost gigabytes first.
    std::vector<ListedEntry> kept;
    std::size_t total = 0;
    const auto keepBest = [&kept](std::size_t count) {
        if (kept.size() > count) {
            std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end(),
                             listedBefore);
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(count), kept.end());
        }
    };
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // Linux has no hidden flag: a leading dot is what hides a file.
        if (name.empty() || name.front() == '.') {
            continue;
        }
        struct stat info = {};
        if (::fstatat(descriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        ListedEntry row;
        row.key = lowerCased(name);
        row.order = total++;
        row.name = toValidUtf8(name);
        row.isDirectory = S_ISDIR(info.st_mode);
        row.size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
        row.modified = Date{static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9};
        kept.push_back(std::move(row));
        if (kept.size() >= 2 * maxListedEntries) {
            keepBest(maxListedEntries);
        }
    }
    ::closedir(directory);
    keepBest(maxListedEntries);
    std::sort(kept.begin(), kept.end(), listedBefore);

    // Each entry's text counted as it is added: the listing stops before its reply would pass
    // maxListingTextBytes, so it always fits the frame it is sent in.
    std::vector<FileEntry> sorted;
    sorted.reserve(kept.size() + 1);
    std::size_t text = 0;
    for (auto& listed : kept) {
        FileEntry row;
        row.path = toValidUtf8(joined(folder, listed.name));
        const std::size_t size = json::stringTextSize(row.path) + json::stringTextSize(listed.name) + entryTextRoom;
        if (text + size > maxListingTextBytes) {
            break;
        }
        text += size;
        row.name = std::move(listed.name);
        row.isDirectory = listed.isDirectory;
        row.size = listed.size;
        row.modified = listed.modified;
        sorted.push_back(std::move(row));
    }
    if (sorted.size() < total) {
        // The phone shows rows, not a count: the last row says what is left out.
        FileEntry note;
        note.path = toValidUtf8(folder);
        note.name = listingCutSentence(sorted.size(), total);
        sorted.push_back(std::move(note));
    }
    return ReplyCase::Files{std::move(sorted)};
}

std::string listingCutSentence(std::size_t shown, std::size_t total)
{
    return "Only the first " + withThousands(shown) + " of " + withThousands(total) + " items are shown.";
}

Reply LocalFiles::readFile(const std::string& path, std::int64_t maxBytes)
{
    const std::string file = expandPath(path);
    if (guardsPath(file)) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    // Non-blocking, so opening a FIFO that has no writer returns at once instead of pinning a
    // pool thread for ever.
    UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (descriptor.get() < 0) {
        return ReplyCase::Error{"Can't open " + file};
    }
    // Decided on the file opened: a link swapped in after the look by name is caught here.
    if (guardsDescriptor(descriptor.get())) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    ReplyCase::Data reply;
    struct stat info = {};
    // Only regular files: a device such as /dev/zero would fill the reply, and a folder, FIFO or
    // socket has no content to show.
    if (::fstat(descriptor.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return reply;
    }
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(maxBytes, 1, maxReadBytes));
    // The size is only a first guess: files under /proc report 0 and still have content, and
    // a file may grow while it is read.
    const auto expected = static_cast<std::size_t>(std::max<off_t>(info.st_size, 0));
    constexpr std::size_t step = 64 * 1024;
    std::size_t done = 0;
    for (;;) {
        if (done == reply._0.size()) {
            if (done == count) {
                break;
            }
            reply._0.resize(std::min(count, std::max(expected, done + step)));
        }
        const ssize_t got = ::pread(descriptor.get(), reply._0.data() + done, reply._0.size() - done,
                                    static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            reply._0.clear();
            return reply;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    // Cut where the escaped text would no longer fit its frame: bytes that escape more than
    // random ones (runs of 0xFF, text full of "?") fit fewer.
    reply._0.resize(json::fittingDataPrefix(std::span(reply._0.data(), done), maxReadTextBytes));
    return reply;
}

Reply LocalFiles::writeFile(const std::string& path, const Data& data)
{
    return writeExpanded(expandPath(path), data, false);
}

Reply LocalFiles::writeExpanded(const std::string& file, const Data& data, bool throughLink)
{
    if (guardsPath(file)) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    const fs::path target(file);
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..") {
        return errorReply(EISDIR);
    }
    // The parent folders are opened (and made, as mkdir -p does) one by one, each checked as
    // opened, and the file is then written inside the last one opened: nothing can be steered
    // into a guarded folder by swapping a link in after the look by name.
    UniqueFd folder(::open(target.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        return errorReply(errno);
    }
    for (const fs::path& part : target.parent_path().relative_path()) {
        const std::string step = part.string();
        if (step.empty() || step == ".") {
            continue;
        }
        UniqueFd next(::openat(folder.get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT) {
            if (guardsDescriptor(folder.get())) {
                return ReplyCase::Error{std::string(keyFolderRefusal)};
            }
            if (::mkdirat(folder.get(), step.c_str(), 0777) != 0 && errno != EEXIST) {
                return errorReply(errno);
            }
            next.reset(::openat(folder.get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (next.get() < 0) {
            return errorReply(errno);
        }
        folder = std::move(next);
    }
    const auto where = descriptorPath(folder.get());
    struct stat existing = {};
    const bool exists = ::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!where || guardsFolder(*where) || guardsEntry(*where, name, exists ? &existing : nullptr)) {
        return ReplyCase::Error{std::string(keyFolderRefusal)};
    }
    if (exists && S_ISLNK(existing.st_mode)) {
        // The link's whole way resolved, then written as if that path had been named, guards and
        // all. A link that is still there after that was swapped in meanwhile: not followed again.
        if (throughLink) {
            return errorReply(ELOOP);
        }
        std::error_code error;
        const fs::path real = fs::canonical(*where / name, error);
        if (error == std::errc::no_such_file_or_directory) {
            // Where the link would lead is guarded like any path first: a link into the key
            // folder gets the key folder's refusal, whether or not its file exists yet.
            if (const auto wouldBe = linkEnd(*where / name); !wouldBe || guardsPath(wouldBe->string())) {
                return ReplyCase::Error{std::string(keyFolderRefusal)};
            }
            return ReplyCase::Error{std::string(danglingLinkRefusal)};
        }
        if (error) {
            return errorReply(error.value());
        }
        return writeExpanded(real.string(), data, true);
    }
    ReplaceOptions options;
    options.mark = userTemporaryMark;
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (const int error = replaceInFolder(folder.get(), name, bytes, options)) {
        return errorReply(error);
    }
    // Without this the new name itself may be lost in a crash, bringing the old file back.
    UniqueFd directory(::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() >= 0) {
        ::fsync(directory.get());
    }
    return ReplyCase::Ok{};
}

} // namespace lw
