#include "platform/open_under.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace lw {

namespace {

bool isLink(int folder, const std::string& name)
{
    struct stat info = {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

OpenedUnder openUnder(int root, std::string_view relative, int flags, mode_t mode, bool makeFolders)
{
    OpenedUnder opened;
    int folder = root;
    UniqueFd current;
    std::string walked;
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = relative.find('/', at);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(at, last ? std::string_view::npos : slash - at));
        walked += (walked.empty() ? "" : "/") + name;
        if (name.empty() || name == "." || name == "..") {
            opened.error = EINVAL;
            return opened;
        }
        const bool wantFolder = !last || (flags & O_DIRECTORY) != 0;
        if (wantFolder && makeFolders && ::mkdirat(folder, name.c_str(), 0777) != 0 && errno != EEXIST) {
            opened.error = errno;
            return opened;
        }
        const int stepFlags = last ? flags : O_RDONLY | O_DIRECTORY;
        UniqueFd next(::openat(folder, name.c_str(), stepFlags | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!next) {
            opened.error = errno;
            // A name that exists is taken (O_EXCL), whatever it is; any other failure on a link is
            // the link's.
            if (opened.error != EEXIST && isLink(folder, name)) {
                opened.error = ELOOP;
                opened.link = walked;
            }
            return opened;
        }
        current = std::move(next);
        folder = current.get();
        if (last) {
            opened.fd = std::move(current);
            return opened;
        }
        at = slash + 1;
    }
}

OpenedUnder openUnder(const std::filesystem::path& root, std::string_view relative, int flags, mode_t mode,
                      bool makeFolders)
{
    const UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        OpenedUnder opened;
        opened.error = errno;
        return opened;
    }
    return openUnder(folder.get(), relative, flags, mode, makeFolders);
}

std::string linkSentence(const std::filesystem::path& root, const OpenedUnder& opened)
{
    return (root / opened.link).string() + " is a symbolic link, so nothing was written through it.";
}

} // namespace lw
