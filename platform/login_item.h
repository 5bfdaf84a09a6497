#pragma once

// Opening the app at login: the stand-in for a ServiceManagement login item. The desktop session
// starts every entry of the XDG autostart folder at login, so the app registers by writing
//
//   $XDG_CONFIG_HOME/autostart/Lanternwick.desktop   (default ~/.config/autostart/...)
//
// and unregisters by removing it. An entry the user switched off in the desktop's settings keeps
// its file but says `Hidden=true` or `X-GNOME-Autostart-enabled=false`; it counts as off.
//
// Thread-safety: every function may be called from any thread; two writers of the entry at once
// each leave a whole file (see writeFileAtomically).

#include "platform/file_error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace lw {

// Where the entry lives (follows PathsOverride, like the other config folders).
std::filesystem::path loginItemFile();

// True when the entry exists and is not switched off.
bool loginItemEnabled();

// Writes the entry (creating the autostart folder) so that `executable` starts at login, or
// removes it; removing an entry that is not there succeeds. Throws FileError with the reason.
void setLoginItem(bool on, const std::filesystem::path& executable);

// The running program's own path (/proc/self/exe). Throws FileError when it cannot be read.
std::filesystem::path currentExecutable();

// The entry's text for `executable`.
std::string desktopEntry(const std::filesystem::path& executable);

// The Exec value that runs `path` with no arguments, quoted by the Desktop Entry rules: the path in
// double quotes with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled, then the
// string escapes of the file format (`\` doubled, line breaks and tabs as \n, \r, \t). A path
// holding a space would otherwise be split, and one holding shell characters misread, by the
// session's launcher.
std::string desktopExecValue(std::string_view path);

} // namespace lw
