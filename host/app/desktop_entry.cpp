#include "host/app/desktop_entry.h"

#include "platform/login_item.h"

#include <cstddef>
#include <vector>

namespace lw {

namespace {

constexpr std::string_view blanks = " \t\r";

std::string_view trimmedLeft(std::string_view text)
{
    const auto start = text.find_first_not_of(blanks);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trimmedRight(std::string_view text)
{
    const auto end = text.find_last_not_of(blanks);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// A key line's key and value as the desktop reads them; false for a blank line, a comment or
// a line without "=".
bool keyValue(std::string_view line, std::string_view& key, std::string_view& value)
{
    const std::string_view text = trimmedLeft(line);
    if (text.empty() || text.front() == '#') {
        return false;
    }
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    key = trimmedRight(text.substr(0, equals));
    value = text.substr(equals + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string_view::npos ? std::string_view() : value.substr(start);
    return true;
}

} // namespace

std::string appMenuEntry(const std::filesystem::path& executable)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lanternwick\n"
           "Comment=Watch and run this computer from your phone, and follow its coding agents\n"
           "Icon=" +
           std::string(appIconName) +
           "\n"
           "Exec=" +
           desktopExecValue(executable.string()) +
           "\n"
           // A main category with the additional one that belongs to it, so menus file it with
           // the network tools rather than under "Other".
           "Categories=Network;RemoteAccess;\n";
}

DesktopEntryRefresh refreshDesktopEntry(std::string_view current, std::string_view exec, std::string_view icon)
{
    std::vector<std::string> lines;
    bool inMain = false;
    bool inFirstMain = false;
    bool sawMain = false;
    std::size_t insertAt = 0;
    bool hasExec = false;
    bool hasIcon = false;
    bool changed = false;
    for (const std::string_view line : splitLines(current)) {
        lines.emplace_back(line);
        const std::string_view text = trimmedLeft(line);
        if (!text.empty() && text.front() == '[') {
            // Every group of that name counts (the desktop merges them); keys missing go into the
            // first.
            inMain = trimmedRight(text) == "[Desktop Entry]";
            inFirstMain = inMain && !sawMain;
            if (inFirstMain) {
                sawMain = true;
                insertAt = lines.size();
            }
            continue;
        }
        std::string_view key;
        std::string_view value;
        if (!inMain || !keyValue(line, key, value)) {
            continue;
        }
        if (inFirstMain) {
            insertAt = lines.size();
        }
        if (key == "Exec") {
            hasExec = true;
            if (value != exec) {
                lines.back() = "Exec=" + std::string(exec);
                changed = true;
            }
        } else if (key == "Icon") {
            hasIcon = true;
            if (value != icon) {
                lines.back() = "Icon=" + std::string(icon);
                changed = true;
            }
        }
    }
    if (!sawMain) {
        return {DesktopEntryRefresh::Kind::notAnEntry, {}};
    }
    std::vector<std::string> missing;
    if (!hasIcon) {
        missing.push_back("Icon=" + std::string(icon));
    }
    if (!hasExec) {
        missing.push_back("Exec=" + std::string(exec));
    }
    if (!changed && missing.empty()) {
        return {DesktopEntryRefresh::Kind::upToDate, {}};
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), missing.begin(), missing.end());
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    return {DesktopEntryRefresh::Kind::refreshed, std::move(text)};
}

} // namespace lw
