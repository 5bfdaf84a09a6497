#pragma once

// Where the host keeps its files: the stand-in for the per-user "Application Support" folder.
//
//   app folder     $XDG_DATA_HOME/Lanternwick    (default ~/.local/share/Lanternwick)
//   config folder  $XDG_CONFIG_HOME/Lanternwick  (default ~/.config/Lanternwick)
//   cache folder   $XDG_CACHE_HOME/Lanternwick   (default ~/.cache/Lanternwick): downloads and
//                  unpacked updates, kept out of the shared /tmp where another user could swap them
//
// Both are private (mode 0700): the app folder holds the host's identity keys, the paired devices
// and the hook socket, which any other local user could otherwise read or connect to.
//
// Thread-safety: every function may be called from any thread. The variables are read at each
// call; nothing here changes the environment.

#include "platform/file_error.h"

#include <filesystem>
#include <optional>
#include <utility>

namespace lw {

// The folders' paths, without touching the disk. An XDG variable that is unset, empty or relative
// is ignored (as the XDG base-directory rules say); HOME, then the password database, gives the
// home folder. Throws FileError when no home folder can be found.
std::filesystem::path appFolderPath();
std::filesystem::path configFolderPath();
std::filesystem::path cacheFolderPath();

// The same folders, created when missing (with any missing parents, each 0700) and made private:
// a looser mode is tightened to 0700. Throws FileError when the folder cannot be made, is not a
// folder, or belongs to another user (someone who can plant our folder could read what we store).
std::filesystem::path appFolder();
std::filesystem::path configFolder();
std::filesystem::path cacheFolder();

// What appFolder() does, for any folder: create it (and missing parents) as 0700, or check that the
// existing one is a folder owned by this user and tighten its mode to 0700. Throws FileError.
void ensurePrivateFolder(const std::filesystem::path& folder);

// Test seam: while an override lives, the folders are built on `dataHome` and `configHome` instead
// of $XDG_DATA_HOME and $XDG_CONFIG_HOME (the app folder is `dataHome/Lanternwick`). Overrides nest;
// destroy them in the reverse order of construction.
class PathsOverride
{
public:
    PathsOverride(std::filesystem::path dataHome, std::filesystem::path configHome);
    ~PathsOverride();
    PathsOverride(const PathsOverride&) = delete;
    PathsOverride& operator=(const PathsOverride&) = delete;

private:
    // The override this one replaced (data home, config home), if any.
    std::optional<std::pair<std::filesystem::path, std::filesystem::path>> m_previous;
};

} // namespace lw
