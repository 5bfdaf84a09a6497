#include "host/app/gui/icons.h"

#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/login_item.h"
#include "platform/paths.h"

#include <QApplication>
#include <QFile>
#include <QSaveFile>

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
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(drawing) == drawing.size() && file.commit();
}

std::filesystem::path appDesktopFile()
{
    return appFolderPath().parent_path() / "applications" / "Lanternwick.desktop";
}

bool installAppDesktopFile(const std::filesystem::path& executable)
{
    const std::string entry = desktopEntry(executable);
    const auto path = appDesktopFile();
    {
        std::ifstream current(path, std::ios::binary);
        if (current && std::string(std::istreambuf_iterator<char>(current), {}) == entry) {
            return true;
        }
    }
    std::error_code error;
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
