#pragma once

// Stands in for the system keychain's generic-password items: one file per item,
// <root>/<service>/<account>, the folder mode 0700 and each file 0600, so only the
// user who runs the host can read them. Secrets sit unencrypted in those files,
// like an SSH host key: a copy of the home folder carries them.
//
// Writes are atomic: a temporary file in the same folder is written, synced and
// renamed over the item, so a crash leaves either the old or the new item, never a
// torn one. Files are opened without following symbolic links, so a link planted
// in the folder is neither read nor written through.
//
// Reading tells three outcomes apart: the item, no item (the file does not exist)
// and an error (anything else). Treating every failure as "no item" would let a
// passing fault replace the host's identity and unpair every phone.
//
// Thread-safety: a KeychainStore is immutable; any thread may use it at once.
// Writers of one folder are serialised with a lock on the folder (between threads
// and between processes); readers never see a partly written item.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lw {

// An item exists or may exist but could not be read, or could not be written.
// The message names the account and the operation, never the item's content.
class KeychainError : public std::system_error {
public:
    using std::system_error::system_error;
};

class KeychainStore {
public:
    // Items are keys and tokens of a few dozen bytes; anything bigger than this is
    // not one of ours and is never loaded whole into memory.
    static constexpr std::size_t maxItemSize = 64 * 1024;

    // The items of `service` under `root`. The service and every account must be
    // plain file names that do not start with "." (std::invalid_argument
    // otherwise): names starting with "." are the store's temporary files.
    // `beforeRename` runs after a write's temporary file is synced and before it
    // replaces the item; tests use it to stop the process at that point.
    KeychainStore(std::filesystem::path root, std::string_view service, std::function<void()> beforeRename = {});

    // $XDG_DATA_HOME/Lanternwick/keychain, or ~/.local/share/Lanternwick/keychain
    // when XDG_DATA_HOME is unset, empty or not absolute.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& folder() const { return m_folder; }

    // The item's bytes, or empty when there is no item. Throws KeychainError when
    // the item cannot be read (not a regular file, a symbolic link, too big, an I/O
    // or permission error).
    std::optional<std::vector<std::uint8_t>> read(std::string_view account) const;

    // Makes the item hold `data`, creating the folders as needed. Throws
    // KeychainError; the old item is then unchanged.
    void write(std::span<const std::uint8_t> data, std::string_view account) const;

    // Removes the item; no item is not an error. Throws KeychainError otherwise.
    void remove(std::string_view account) const;

    // Renames the item to "<account>.bad", replacing an older one, so a damaged
    // item is kept for inspection when it is replaced. Throws KeychainError.
    void moveAside(std::string_view account) const;

private:
    std::filesystem::path m_folder;
    std::function<void()> m_beforeRename;
};

} // namespace lw
