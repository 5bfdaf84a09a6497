#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/keychain_store.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lw {

namespace {

void checkName(std::string_view name, const char* what)
{
    // Longer names would not leave room for the ".bad" and temporary-file suffixes
    // within a file name's 255 bytes.
    constexpr std::size_t maxNameLength = 200;
    const bool plain = !name.empty() && name.size() <= maxNameLength && name.front() != '.' &&
                       name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
    if (!plain) {
        throw std::invalid_argument(std::string("The keychain ") + what + " \"" + std::string(name) +
                                    "\" isn't a plain file name.");
    }
}

[[noreturn]] void failRead(const std::filesystem::path& path, std::error_code code)
{
    throw FileError("Couldn't read " + path.string() + ": " + code.message() + ".", code);
}

} // namespace

KeychainStore::KeychainStore(std::filesystem::path root, std::string_view service)
{
    checkName(service, "service");
    m_folder = std::move(root) / std::string(service);
}

std::filesystem::path KeychainStore::defaultRoot()
{
    return appFolderPath() / "keychain";
}

std::filesystem::path KeychainStore::itemPath(std::string_view account) const
{
    checkName(account, "account");
    return m_folder / std::string(account);
}

std::optional<std::vector<std::uint8_t>> KeychainStore::read(std::string_view account) const
{
    const auto path = itemPath(account);
    // O_NOFOLLOW: a link planted in the item's place is an error, not followed.
    // O_NONBLOCK: a FIFO planted there must not hang the reader.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        failRead(path, {errno, std::generic_category()});
    }
    struct stat info = {};
    if (::fstat(file.get(), &info) != 0) {
        failRead(path, {errno, std::generic_category()});
    }
    if (!S_ISREG(info.st_mode)) {
        failRead(path, std::make_error_code(S_ISDIR(info.st_mode) ? std::errc::is_a_directory
                                                                  : std::errc::invalid_argument));
    }

    // One byte more than the limit is read, so a file that grew after fstat still
    // shows as too big.
    std::vector<std::uint8_t> buffer(maxItemSize + 1);
    std::size_t size = 0;
    auto fail = [&](std::error_code code) {
        crypto::secureWipe(buffer.data(), buffer.size());
        failRead(path, code);
    };
    if (static_cast<std::uintmax_t>(info.st_size) > maxItemSize) {
        fail(std::make_error_code(std::errc::file_too_large));
    }
    while (size < buffer.size()) {
        const auto got = ::read(file.get(), buffer.data() + size, buffer.size() - size);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail({errno, std::generic_category()});
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    if (size > maxItemSize) {
        fail(std::make_error_code(std::errc::file_too_large));
    }
    std::vector<std::uint8_t> item(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    crypto::secureWipe(buffer.data(), buffer.size());
    return item;
}

void KeychainStore::write(std::span<const std::uint8_t> data, std::string_view account) const
{
    const auto path = itemPath(account);
    if (data.size() > maxItemSize) {
        throw FileError("Couldn't write " + path.string() + ": the item is too big.",
                        std::make_error_code(std::errc::file_too_large));
    }
    ensurePrivateFolder(m_folder);
    writeFileAtomically(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                        0600);
}

void KeychainStore::remove(std::string_view account) const
{
    const auto path = itemPath(account);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const std::error_code code(errno, std::generic_category());
        throw FileError("Couldn't remove " + path.string() + ": " + code.message() + ".", code);
    }
}

std::filesystem::path KeychainStore::moveAside(std::string_view account) const
{
    return lw::moveAside(itemPath(account));
}

} // namespace lw
