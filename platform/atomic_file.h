#pragma once

// Replacing a stored file so that a reader, a crash or a full disk never leaves it empty or half
// written: readers see the old bytes or the new ones. Used for every file the host keeps
// (defaults.json, devices.json, push.json, keychain items).

#include "platform/file_error.h"

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace lw {

// Writes `bytes` to a new file in the same folder as `path`, with exactly `mode` (the umask does
// not apply), flushes it to disk, renames it over `path` and flushes the folder. On any failure
// the old file is left as it was, the temporary file is removed, and FileError says why
// ("Couldn't write <path>: <reason>."). The folder must exist. A symbolic link at `path` is
// replaced by a plain file, not followed.
//
// Thread-safety: safe to call from any thread; two writers of the same path at once each leave a
// whole file, and the last rename wins, so callers that read, change and write a file serialise
// that sequence themselves.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Renames an unreadable file (or folder) out of the way before it would be replaced, so that
// nothing a user or an older version stored is lost: to `<path>.bad`, or `<path>.bad.2`,
// `<path>.bad.3`, ... when those exist, never replacing anything. Returns the new path; throws
// FileError when the rename fails ("Couldn't move <path> aside: <reason>."), in which case the
// caller must not write `path`.
std::filesystem::path moveAside(const std::filesystem::path& path);

} // namespace lw
