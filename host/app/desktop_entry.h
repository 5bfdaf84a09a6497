#pragma once

// The app's entry in the desktop's application menus ($XDG_DATA_HOME/applications), which the
// notifications name too. The entry is the user's as much as ours: they may hide it from the menus
// (NoDisplay=true), rename it or add a line, so an existing entry is only brought up to date
// where it would otherwise start the wrong program or show the wrong icon.
//
// Thread-safety: pure functions.

#include <filesystem>
#include <string>
#include <string_view>

namespace lw {

// The icon's name in the user's icon theme, as the entry names it.
inline constexpr std::string_view appIconName = "lanternwick";

// A new entry that starts `executable`, filed under the menus' Network category as a remote
// access tool.
std::string appMenuEntry(const std::filesystem::path& executable);

struct DesktopEntryRefresh
{
    enum class Kind
    {
        upToDate,   // its Exec and Icon lines already say so: nothing to write
        refreshed,  // `text` is the entry to write
        notAnEntry, // no [Desktop Entry] group: the desktop reads nothing from it
    };
    Kind kind = Kind::upToDate;
    std::string text;
};

// `current` with the Exec and Icon keys of its [Desktop Entry] group set to `exec` and `icon`
// (every such line of the group changed, a missing key added after the group's last line) and
// every other line kept byte for byte. Keys are compared as the desktop reads them: exactly,
// with spaces around "=" ignored; a localised key ("Icon[de]") is left alone.
DesktopEntryRefresh refreshDesktopEntry(std::string_view current, std::string_view exec, std::string_view icon);

} // namespace lw
