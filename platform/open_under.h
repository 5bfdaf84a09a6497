#pragma once
// Opening a file or folder below a root folder without following a symbolic link below it.
// What lies inside a repository was made by whoever made the repository (a clone, an archive,
// another user): a committed link named ".claude" or ".lanternwick", or a linked
// ".git/info/exclude", would carry the host's writes to any file the user can write. Every writer
// inside a repository opens its way through here: the root is opened as named (the user chose it;
// it may itself be reached through a link), and each component below it with openat and
// O_NOFOLLOW, so a component that is a link is refused and named, never followed.
//
// Thread-safety: functions of the file system only; any thread.

#include "platform/unique_fd.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace lw {

struct OpenedUnder
{
    UniqueFd fd;      // open on success
    int error = 0;    // the errno of the failure; 0 on success
    std::string link; // on a failure because a component is a link: the path up to it, below the root

    explicit operator bool() const { return static_cast<bool>(fd); }
};

// Opens `relative` ("a/b/c": components separated by "/", none empty, "." or "..") below the open
// folder `root` with `flags`, to which O_NOFOLLOW and O_CLOEXEC are added (`mode` for O_CREAT).
// Folders on the way are opened with O_DIRECTORY; with `makeFolders` each missing one is made
// first (0777 less the umask), and so is the last component when `flags` hold O_DIRECTORY.
OpenedUnder openUnder(int root, std::string_view relative, int flags, mode_t mode = 0, bool makeFolders = false);

// The same below the folder `root`, which is opened as named.
OpenedUnder openUnder(const std::filesystem::path& root, std::string_view relative, int flags, mode_t mode = 0,
                      bool makeFolders = false);

// "<root>/<link> is a symbolic link, so nothing was written through it." for a failure because of
// a link.
std::string linkSentence(const std::filesystem::path& root, const OpenedUnder& opened);

} // namespace lw
