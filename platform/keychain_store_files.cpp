#include "platform/keychain_store.h"

#include "platform/crypto.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace lw {
namespace {

constexpr mode_t folderMode = 0700;
constexpr mode_t itemMode = 0600;

bool isPlainName(std::string_view name)
{
    return !name.empty() && name.size() <= 200 && name.front() != '.'
        && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void checkName(std::string_view name, const char* what)
{
    if (!isPlainName(name))
        throw std::invalid_argument(std::string("keychain ") + what + " is not a plain file name");
}

[[noreturn]] void fail(int error, std::string_view account, const char* operation)
{
    throw KeychainError(error, std::generic_category(),
        "keychain item \"" + std::string(account) + "\": " + operation);
}

// A file descriptor closed when dropped.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Descriptor& operator=(Descriptor&&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    // Closes now and reports the result: for a written file, close can be where a
    // delayed write error shows.
    int close()
    {
        const int result = ::close(m_fd);
        m_fd = -1;
        return result;
    }

private:
    int m_fd;
};

int openFolder(const std::filesystem::path& folder)
{
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Creates every missing folder of the chain with mode 0700, then makes sure the
// service folder itself is a real folder, owned by us and closed to others.
Descriptor ensureFolder(const std::filesystem::path& folder, std::string_view account)
{
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), folderMode) != 0 && errno != EEXIST)
            fail(errno, account, "cannot create the keychain folder");
    }
    Descriptor dir(openFolder(folder));
    if (!dir)
        fail(errno, account, "cannot open the keychain folder");
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0)
        fail(errno, account, "cannot inspect the keychain folder");
    if (info.st_uid != ::geteuid())
        fail(EPERM, account, "the keychain folder belongs to another user");
    if ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), folderMode) != 0)
        fail(errno, account, "cannot restrict the keychain folder");
    return dir;
}

// Serialises writers of one folder, across threads and processes; released when
// the descriptor closes.
void lockFolder(const Descriptor& dir, std::string_view account)
{
    while (::flock(dir.get(), LOCK_EX) != 0) {
        if (errno != EINTR)
            fail(errno, account, "cannot lock the keychain folder");
    }
}

bool writeAll(int fd, std::span<const std::uint8_t> data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string tempPrefix(std::string_view account)
{
    return "." + std::string(account) + ".tmp-";
}

// Removes temporary files that a crashed write left behind: each holds a copy of a
// secret. Runs under the folder lock, so no live writer owns one of them.
void removeLeftovers(const Descriptor& dir, std::string_view account)
{
    const int copy = ::dup(dir.get());
    if (copy < 0)
        return;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return;
    }
    const std::string prefix = tempPrefix(account);
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing)) {
        if (std::string_view(entry->d_name).starts_with(prefix))
            stale.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : stale)
        ::unlinkat(dir.get(), name.c_str(), 0);
}

std::string randomSuffix()
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (std::uint8_t byte : crypto::randomBytes(8)) {
        suffix.push_back(digits[byte >> 4]);
        suffix.push_back(digits[byte & 0x0F]);
    }
    return suffix;
}

} // namespace

KeychainStore::KeychainStore(std::filesystem::path root, std::string_view service, std::function<void()> beforeRename)
    : m_beforeRename(std::move(beforeRename))
{
    checkName(service, "service");
    m_folder = std::move(root) / std::string(service);
}

std::filesystem::path KeychainStore::defaultRoot()
{
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        data = std::filesystem::path(home) / ".local" / "share";
    } else {
        throw KeychainError(ENOENT, std::generic_category(), "no home folder for the keychain");
    }
    return data / "Lanternwick" / "keychain";
}

std::optional<std::vector<std::uint8_t>> KeychainStore::read(std::string_view account) const
{
    checkName(account, "account");
    Descriptor dir(openFolder(m_folder));
    if (!dir) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno, account, "cannot open the keychain folder");
    }
    // O_NONBLOCK: a FIFO planted in the folder must not hang the reader.
    Descriptor file(::openat(dir.get(), std::string(account).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT)
            return std::nullopt;
        fail(errno, account, "cannot open");
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail(errno, account, "cannot inspect");
    if (!S_ISREG(info.st_mode))
        fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, account, "is not a regular file");
    if (static_cast<std::uintmax_t>(info.st_size) > maxItemSize)
        fail(EFBIG, account, "is too big to be a keychain item");

    std::vector<std::uint8_t> data(maxItemSize + 1);
    std::size_t size = 0;
    while (size < data.size()) {
        const ssize_t got = ::read(file.get(), data.data() + size, data.size() - size);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            crypto::secureWipe(data.data(), data.size());
            fail(error, account, "cannot read");
        }
        if (got == 0)
            break;
        size += static_cast<std::size_t>(got);
    }
    if (size > maxItemSize) {
        crypto::secureWipe(data.data(), data.size());
        fail(EFBIG, account, "is too big to be a keychain item");
    }
    std::vector<std::uint8_t> item(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size));
    crypto::secureWipe(data.data(), data.size());
    return item;
}

void KeychainStore::write(std::span<const std::uint8_t> data, std::string_view account) const
{
    checkName(account, "account");
    if (data.size() > maxItemSize)
        fail(EFBIG, account, "is too big to be a keychain item");
    const Descriptor dir = ensureFolder(m_folder, account);
    lockFolder(dir, account);

    const std::string temp = tempPrefix(account) + randomSuffix();
    Descriptor file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, itemMode));
    if (!file)
        fail(errno, account, "cannot create a temporary file");
    auto abandon = [&](int error, const char* operation) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        fail(error, account, operation);
    };
    // The umask can only take bits away, but state the mode anyway.
    if (::fchmod(file.get(), itemMode) != 0)
        abandon(errno, "cannot set the file mode");
    if (!writeAll(file.get(), data))
        abandon(errno, "cannot write");
    if (::fsync(file.get()) != 0)
        abandon(errno, "cannot sync");
    if (file.close() != 0)
        abandon(errno, "cannot close");
    if (m_beforeRename)
        m_beforeRename();
    if (::renameat(dir.get(), temp.c_str(), dir.get(), std::string(account).c_str()) != 0)
        abandon(errno, "cannot replace");
    // The rename itself must reach the disk, or a crash could bring back the old item.
    if (::fsync(dir.get()) != 0)
        fail(errno, account, "cannot sync the keychain folder");
    removeLeftovers(dir, account);
}

void KeychainStore::remove(std::string_view account) const
{
    checkName(account, "account");
    Descriptor dir(openFolder(m_folder));
    if (!dir) {
        if (errno == ENOENT)
            return;
        fail(errno, account, "cannot open the keychain folder");
    }
    lockFolder(dir, account);
    if (::unlinkat(dir.get(), std::string(account).c_str(), 0) != 0 && errno != ENOENT)
        fail(errno, account, "cannot remove");
    ::fsync(dir.get());
}

void KeychainStore::moveAside(std::string_view account) const
{
    checkName(account, "account");
    Descriptor dir(openFolder(m_folder));
    if (!dir)
        fail(errno, account, "cannot open the keychain folder");
    lockFolder(dir, account);
    const std::string aside = std::string(account) + ".bad";
    if (::renameat(dir.get(), std::string(account).c_str(), dir.get(), aside.c_str()) != 0)
        fail(errno, account, "cannot move aside");
    if (::fsync(dir.get()) != 0)
        fail(errno, account, "cannot sync the keychain folder");
}

} // namespace lw
