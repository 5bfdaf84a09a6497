#pragma once

// The phone's file browser: list a folder, read the start of a file, replace a file.
//
// Every path goes through expandPath() first. Every call refuses a path inside the key folder
// (KeychainStore::defaultRoot()): on this host the host's private key is a plain file there,
// and any paired device, read-only ones included, could otherwise read it. The secret files the
// host keeps beside it (the phones' push tokens) are refused the same way, with their moved-aside
// copies and temporary files.
//
// The refusal is decided on the object opened, not on the path looked at before: a local process
// that swaps a link in between the look and the open gets nothing. Reads and listings check the
// opened descriptor (where the kernel says it is, and for secret files its device and inode);
// writes open each parent folder in turn and write inside the last one opened. A path or a
// descriptor whose place can't be told counts as guarded.
//
// A write to a symbolic link writes the file the link leads to (a file kept in a dotfiles
// repository keeps getting the edits), with the same guards as that path named directly; a link
// that leads nowhere gets a sentence and nothing is written.
//
// Thread-safety: no state but the key folder's path, fixed when made; any thread, many at once.

#include "host/machine/machine_services.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace lw {

// The mark in the hidden name a write gives the new content before it replaces the file
// (".notes.txt.lwk-1"), where the file system makes that necessary (platform/atomic_file.h).
inline constexpr std::string_view userTemporaryMark = ".lwk-";

// The refusal of every path inside the key folder.
inline constexpr std::string_view keyFolderRefusal =
    "That file holds Lanternwick's keys and can't be read or written from a phone.";

// The answer to a write through a symbolic link whose target does not exist.
inline constexpr std::string_view danglingLinkRefusal =
    "That file is a link to something that isn't there, so nothing was written.";

// The last row's name of a listing cut short: "Only the first 5,000 of 19,012 items are shown."
std::string listingCutSentence(std::size_t shown, std::size_t total);

class LocalFiles final : public FileAccess
{
public:
    // The most a read takes from a file: the bytes whose Base64 fills the frame's room for a
    // value when not one character needs escaping (3 bytes become 4). Reading more could never
    // be sent.
    static const std::int64_t maxReadBytes;
    // The room for the read's JSON text in the frame (Peer::largestReplyValueText). The writer
    // escapes every "/" of the Base64 as "\/", so what fits depends on the bytes: a read is cut
    // where its text would pass this room (some 37,000,000 bytes of random content fit, about
    // 18,870,000 of 0xFF), and every read cut so is sent.
    static const std::size_t maxReadTextBytes;

    // A folder listing shows at most this many entries (folders first, then by name), and stops
    // earlier when their text would pass maxListingTextBytes; a listing cut short ends with one
    // more row whose name is listingCutSentence() and whose path is the folder's. Only the
    // entries that may be shown are kept while the folder is read.
    static constexpr std::size_t maxListedEntries = 5000;
    static constexpr std::size_t maxListingTextBytes = 7 * 1024 * 1024;

    // `keyFolder` absent: KeychainStore::defaultRoot() (when there is a home folder).
    // `secretFiles`: further files refused as the key folder is.
    explicit LocalFiles(std::optional<std::filesystem::path> keyFolder = std::nullopt,
                        std::vector<std::filesystem::path> secretFiles = {});

    Reply listFiles(const std::string& path) override;
    Reply readFile(const std::string& path, std::int64_t maxBytes) override;
    Reply writeFile(const std::string& path, const Data& data) override;

private:
    // Whether a resolved path is inside the key folder.
    bool guardsFolder(const std::filesystem::path& real) const;
    // Whether the entry `name` of the resolved folder `folder` is a secret file, by name or, with
    // `object` (its lstat or fstat), as the same file.
    bool guardsEntry(const std::filesystem::path& folder, std::string_view name, const struct stat* object) const;
    // The look by name before anything is opened.
    bool guardsPath(const std::string& expanded) const;
    // The check of what was opened.
    bool guardsDescriptor(int fd) const;
    // writeFile() after the path is expanded; `throughLink` once a link at the path was resolved.
    Reply writeExpanded(const std::string& file, const Data& data, bool throughLink);

    std::optional<std::filesystem::path> m_keyFolder;
    std::vector<std::filesystem::path> m_secretFiles;
};

} // namespace lw
