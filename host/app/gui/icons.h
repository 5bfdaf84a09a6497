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
// Writes the bundled icon there unless the file already holds it. False when it could not.
bool installAppIcon();

// The app's desktop entry beside the icon, which notifications name (desktop-entry
// "Lanternwick") and launchers list: $XDG_DATA_HOME/applications/Lanternwick.desktop.
std::filesystem::path appDesktopFile();
// Writes the entry that starts `executable` there, as the autostart entry does, unless the file
// already holds it. False when it could not.
bool installAppDesktopFile(const std::filesystem::path& executable);

} // namespace lw
