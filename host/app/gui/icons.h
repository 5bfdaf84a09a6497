#pragma once

// The app's symbols ("macmini", "macmini.fill", "iphone", "ipad", "applewatch", …) and its own
// icon ("lanternwick"): SVG drawings of our own, bundled as resources. Drawn through Qt's SVG
// plugin; without it an icon is null.

#include <QIcon>
#include <QString>

#include <filesystem>

namespace lw {

QIcon symbolIcon(const QString& name);

// The app's icon: every window's, the pairing prompt's and the notifications'.
QIcon appIcon();
// Names the running application "Lanternwick", with appIcon() as every window's icon (so also
// the title bars', the task switcher's and the pairing prompt's) and "Lanternwick" as its desktop
// entry. Once, after the QApplication is made.
void useAppIdentity();

// Where the icon's file goes for the desktop to read (notifications, the autostart entry): the
// user's own icon theme, $XDG_DATA_HOME/icons/hicolor/scalable/apps/lanternwick.svg.
std::filesystem::path appIconFile();
// Writes the bundled icon there unless the file already holds it, atomically: a write that
// fails (a full disk) leaves the file as it was. False when it could not.
bool installAppIcon();

// The app's desktop entry beside the icon, which notifications name (desktop-entry
// "Lanternwick") and launchers list: $XDG_DATA_HOME/applications/Lanternwick.desktop.
std::filesystem::path appDesktopFile();
// Writes the entry that starts `executable` there when there is none; an existing one is
// rewritten only when its Exec or Icon line is out of date, with the user's other lines kept
// (desktop_entry.h). A file without the entry's group is moved aside (to .bad) and replaced.
// Atomic; false when it could not, or when the file cannot be read.
bool installAppDesktopFile(const std::filesystem::path& executable);

} // namespace lw
