#pragma once

// Replacing a stored file so that a reader, a crash or a full disk never leaves it empty or half
// written: readers see the old bytes or the new ones. Used for every file the host keeps
// (defaults.json, devices.json, push.json, keychain items) and for the files a phone writes.
//
// The new content goes into an unnamed file in the target's folder (O_TMPFILE) and gets a name
// only once it is whole and flushed, so a process killed while it writes leaves nothing behind.
// An existing target is replaced by a rename from a hidden name (".<name>.tmp-<n>") the whole file
// is linked under a moment before. Only where the file system has no unnamed files (FUSE) is the
// content written under the hidden name from the start. The write holds a lock on its file until
// the file has its final name, so a hidden file nobody holds is a leftover of a write that ended
// with its process: the next write to the same target removes it, and so does
// removeLeftoverTemporaries().

#include "platform/file_error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lw {

// The mark in the hidden names of the host's own files (".devices.json.tmp-1").
inline constexpr std::string_view hostTemporaryMark = ".tmp-";

// Writes `bytes` to `path` through an unnamed (or hidden) file in the same folder, with exactly
// `mode` (the umask does not apply), flushes it to disk, puts it in place and flushes the folder.
// On any failure the old file is left as it was, no temporary file stays, and FileError says why
// ("Couldn't write <path>: <reason>."). The folder must exist. A symbolic link at `path` is
// replaced by a plain file, not followed.
//
// Thread-safety: safe to call from any thread; two writers of the same path at once each leave a
// whole file, and the last one put in place wins, so callers that read, change and write a file
// serialise that sequence themselves.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// How replaceInFolder writes, besides the bytes.
struct ReplaceOptions
{
    // The file's mode, exactly. Absent: a file that was there keeps its mode (and, when we run as
    // root, its owner); a new file, and one that replaces a symbolic link, gets 0666 less the umask.
    std::optional<mode_t> mode;
    // The hidden name is "." + name + mark + a number.
    std::string_view mark = hostTemporaryMark;
    // False: the content is written under its hidden name from the start, as on a file system
    // without unnamed files (tests).
    bool unnamed = true;
    // Tests end the process in these: `whole` runs once the content is written and flushed,
    // before it has any name; `hidden` once it has its hidden name, just before it replaces the
    // target (only when the target exists, or without unnamed files).
    std::function<void()> whole;
    std::function<void()> hidden;
};

// Replaces (or creates) the entry `name` of the opened folder `folder` (O_PATH is enough) with
// `bytes`, as writeFileAtomically does, without flushing the folder. Returns 0 or the error
// number; on failure nothing of the write stays and the old file is as it was.
int replaceInFolder(int folder, const std::string& name, std::string_view bytes, const ReplaceOptions& options = {});

// Removes, directly in `folder`, the hidden files ".<name><mark><letters or digits>" that no write
// holds: what writes ended with their process left. Only regular files are removed. Returns how
// many; a folder that can't be read removes nothing.
std::size_t removeLeftoverTemporaries(const std::filesystem::path& folder, std::string_view mark = hostTemporaryMark);

// Renames an unreadable file (or folder) out of the way before it would be replaced, so that
// nothing a user or an older version stored is lost: to `<path>.bad`, or `<path>.bad.2`,
// `<path>.bad.3`, ... when those exist, never replacing anything. Returns the new path; throws
// FileError when the rename fails ("Couldn't move <path> aside: <reason>."), in which case the
// caller must not write `path`.
std::filesystem::path moveAside(const std::filesystem::path& path);

} // namespace lw
