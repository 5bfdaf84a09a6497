#pragma once

// Stands in for the system keychain's generic-password items: one file per item,
// <app folder>/keychain/<service>/<account>, every folder mode 0700 and each file
// 0600, so only the user who runs the host can read them. Secrets sit unencrypted
// in those files, like an SSH host key: a copy of the home folder carries them.
//
// Writes go through writeFileAtomically (platform/atomic_file.h): a crash leaves
// either the old or the new item, never a torn one. Items are read without
// following a symbolic link planted in the item's place.
//
// Reading tells three outcomes apart: the item, no item (the file does not exist)
// and an error (anything else). Treating every failure as "no item" would let a
// passing fault replace the host's identity and unpair every phone.
//
// Thread-safety: a KeychainStore is immutable; any thread may use it at once. Two
// writers of one item at once each leave a whole item, and the last one wins.

#include "platform/file_error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lw {

class KeychainStore
{
public:
    // Items are keys and tokens of a few dozen bytes; a file bigger than this is
    // not one of ours and is never loaded whole into memory.
    static constexpr std::size_t maxItemSize = 64 * 1024;

    // The items of `service` under `root`. The service and every account must be
    // plain file names that do not start with "." (std::invalid_argument
    // otherwise): a name with "/" or ".." would reach outside the folder, and names
    // starting with "." belong to temporary files.
    KeychainStore(std::filesystem::path root, std::string_view service);

    // <app folder>/keychain (platform/paths.h): ~/.local/share/Lanternwick/keychain
    // by default. Throws FileError when there is no home folder.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& folder() const { return m_folder; }
    std::filesystem::path itemPath(std::string_view account) const;

    // The item's bytes, or empty when there is no item. Throws FileError when the
    // item cannot be read: not a regular file (a folder, a symbolic link, a FIFO),
    // bigger than maxItemSize, or an I/O or permission error.
    std::optional<std::vector<std::uint8_t>> read(std::string_view account) const;

    // Makes the item hold `data`, creating the folders as needed (0700, tightened
    // to 0700 when looser). Throws FileError; the old item is then unchanged.
    void write(std::span<const std::uint8_t> data, std::string_view account) const;

    // Removes the item; no item is not an error. Throws FileError otherwise.
    void remove(std::string_view account) const;

    // Renames the item to "<account>.bad" (or a numbered sibling), so a damaged
    // item is kept for inspection when it is replaced. Throws FileError.
    std::filesystem::path moveAside(std::string_view account) const;

private:
    std::filesystem::path m_folder;
};

} // namespace lw
