#include "host/app/gui/icons.h"

#include "host/app/desktop_entry.h"

#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/login_item.h"
#include "platform/paths.h"

#include <QApplication>
#include <QFile>

#include <fstream>
#include <iterator>
#include <mutex>

// The resources live in a static library: registered by hand, since nothing else would keep
// their initialiser in the program.
static void registerIcons()
{
    Q_INIT_RESOURCE(icons);
}

namespace lw {

namespace {

const QString appIconResource = QStringLiteral(":/icons/lanternwick.svg");

void registerOnce()
{
    static std::once_flag once;
    std::call_once(once, registerIcons);
}

} // namespace

QIcon symbolIcon(const QString& name)
{
    registerOnce();
    return QIcon(":/icons/" + name + ".svg");
}

QIcon appIcon()
{
    return symbolIcon(QStringLiteral("lanternwick"));
}

void useAppIdentity()
{
    QApplication::setApplicationName(QStringLiteral("Lanternwick"));
    QApplication::setWindowIcon(appIcon());
    QGuiApplication::setDesktopFileName(QStringLiteral("Lanternwick"));
}

std::filesystem::path appIconFile()
{
    // Beside the app folder, in the data home's icon theme.
    return appFolderPath().parent_path() / "icons" / "hicolor" / "scalable" / "apps" / "lanternwick.svg";
}

bool installAppIcon()
{
    registerOnce();
    QFile bundled(appIconResource);
    if (!bundled.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray drawing = bundled.readAll();
    const QString path = QString::fromStdString(appIconFile().string());
    QFile current(path);
    if (current.open(QIODevice::ReadOnly) && current.readAll() == drawing) {
        return true;
    }
    std::error_code error;
    std::filesystem::create_directories(appIconFile().parent_path(), error);
    if (error) {
        return false;
    }
    try {
        // Every write checked and the file named only when whole: a full disk leaves the old
        // icon, or none, never an empty one. Not secret, and the desktop must be able to read it.
        writeFileAtomically(appIconFile(), std::string_view(drawing.constData(), static_cast<std::size_t>(drawing.size())),
                            0644);
    } catch (const FileError&) {
        return false;
    }
    return true;
}

std::filesystem::path appDesktopFile()
{
    return appFolderPath().parent_path() / "applications" / "Lanternwick.desktop";
}

bool installAppDesktopFile(const std::filesystem::path& executable)
{
    const auto path = appDesktopFile();
    std::string entry;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        // Nobody writes an entry this long: it is not one the desktop reads either.
        constexpr std::uintmax_t longestEntry = 1 << 20;
        const std::uintmax_t size = std::filesystem::file_size(path, error);
        std::string current;
        if (!error && size <= longestEntry) {
            std::ifstream file(path, std::ios::binary);
            current.assign(std::istreambuf_iterator<char>(file), {});
            if (!file || file.bad()) {
                error = std::make_error_code(std::errc::io_error);
            }
        }
        if (error) {
            // Unreadable: left as it is, whoever made it so.
            return false;
        }
        const DesktopEntryRefresh refresh =
            size > longestEntry ? DesktopEntryRefresh{DesktopEntryRefresh::Kind::notAnEntry, {}}
                                : refreshDesktopEntry(current, desktopExecValue(executable.string()), appIconName);
        switch (refresh.kind) {
        case DesktopEntryRefresh::Kind::upToDate: return true;
        case DesktopEntryRefresh::Kind::refreshed: entry = refresh.text; break;
        case DesktopEntryRefresh::Kind::notAnEntry:
            // Kept beside it, in case it was somebody's; a fresh entry takes its place.
            try {
                moveAside(path);
            } catch (const FileError&) {
                return false;
            }
            entry = appMenuEntry(executable);
            break;
        }
    } else if (error) {
        return false;
    } else {
        entry = appMenuEntry(executable);
    }
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
        return false;
    }
    try {
        // Not secret, and the desktop must be able to read it.
        writeFileAtomically(path, entry, 0644);
    } catch (const FileError&) {
        return false;
    }
    return true;
}

} // namespace lw
