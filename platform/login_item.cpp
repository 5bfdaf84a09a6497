#include "platform/login_item.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <fstream>
#include <system_error>

namespace lw {
namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path, std::error_code code)
{
    throw FileError("Couldn't " + std::string(what) + " " + path.string() + ": " + code.message() + ".",
                    code);
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

} // namespace

std::filesystem::path loginItemFile()
{
    // The config folder is <config home>/Lanternwick; the autostart folder sits beside it.
    return configFolderPath().parent_path() / "autostart" / "Lanternwick.desktop";
}

bool loginItemEnabled()
{
    std::ifstream in(loginItemFile());
    if (!in) {
        return false;
    }
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmed(std::string_view(line).substr(0, equals));
        const std::string value = trimmed(std::string_view(line).substr(equals + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

std::string desktopExecValue(std::string_view path)
{
    std::string quoted = "\"";
    for (const char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        } else if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';

    std::string value;
    for (const char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\r':
            value += "\\r";
            break;
        case '\t':
            value += "\\t";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string desktopEntry(const std::filesystem::path& executable)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lanternwick\n"
           // The app's icon, which the app keeps in the user's icon theme.
           "Icon=lanternwick\n"
           "Exec=" +
           desktopExecValue(executable.string()) + "\n";
}

void setLoginItem(bool on, const std::filesystem::path& executable)
{
    const auto file = loginItemFile();
    if (!on) {
        std::error_code error;
        std::filesystem::remove(file, error);
        if (error) {
            fail("remove", file, error);
        }
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) {
        fail("create the folder", file.parent_path(), error);
    }
    // Not secret, and the desktop session must be able to read it.
    writeFileAtomically(file, desktopEntry(executable), 0644);
}

std::filesystem::path currentExecutable()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        fail("find the path of", "/proc/self/exe", error);
    }
    return path;
}

} // namespace lw
