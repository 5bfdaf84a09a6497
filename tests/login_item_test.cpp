// The login item: the autostart entry is written, read as on or off the way desktop sessions read
// it, removed, and its Exec value survives any install path a launcher would otherwise misread.

#include "platform/login_item.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace lw {
namespace {

// Reads an Exec value back as a launcher does: the file format's string escapes first, then one
// double-quoted argument with its backslash escapes, "%%" meaning "%". Absent when the value is
// not exactly one quoted argument.
std::optional<std::string> parseExec(const std::string& value)
{
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        if (++i == value.size()) {
            return std::nullopt;
        }
        switch (value[i]) {
        case '\\':
            unescaped += '\\';
            break;
        case 'n':
            unescaped += '\n';
            break;
        case 't':
            unescaped += '\t';
            break;
        case 'r':
            unescaped += '\r';
            break;
        case 's':
            unescaped += ' ';
            break;
        default:
            return std::nullopt;
        }
    }
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"') {
        return std::nullopt;
    }
    std::string argument;
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
        const char c = unescaped[i];
        if (c == '\\') {
            const char next = unescaped[++i];
            if (next != '"' && next != '`' && next != '$' && next != '\\') {
                return std::nullopt;
            }
            argument += next;
        } else if (c == '%') {
            if (unescaped[++i] != '%') {
                return std::nullopt; // a field code the launcher would expand
            }
            argument += '%';
        } else if (c == '"' || c == '`' || c == '$') {
            return std::nullopt; // would end the quote or reach a shell
        } else {
            argument += c;
        }
    }
    return argument;
}

std::string execValueOf(const std::string& entry)
{
    const auto start = entry.find("\nExec=");
    const auto end = entry.find('\n', start + 1);
    return entry.substr(start + 6, end - start - 6);
}

TEST(LoginItem, ExecValueSurvivesAwkwardInstallPaths)
{
    struct Case
    {
        const char* name;
        std::string path;
    } const cases[] = {
        {"plain", "/usr/bin/Lanternwick"},
        {"a space", "/opt/My Apps/Lanternwick"},
        {"a percent sign", "/opt/100%/Lanternwick"},
        {"a field code lookalike", "/opt/%f/Lanternwick"},
        {"a dollar", "/home/ann/$HOME/Lanternwick"},
        {"a double quote", "/opt/\"quoted\"/Lanternwick"},
        {"a backslash", "/opt/back\\slash/Lanternwick"},
        {"a backtick", "/opt/`id`/Lanternwick"},
        {"a tab and a line break", "/opt/a\tb\nc/Lanternwick"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string value = desktopExecValue(c.path);
        EXPECT_EQ(value.find('\n'), std::string::npos);
        EXPECT_EQ(parseExec(value), c.path) << value;
        EXPECT_EQ(execValueOf(desktopEntry(c.path)), value);
    }
}

TEST(LoginItem, RegisterReadAndUnregister)
{
    test::TempFolder temp;
    PathsOverride paths(temp / "data", temp / "config");
    EXPECT_EQ(loginItemFile(), temp / "config" / "autostart" / "Lanternwick.desktop");
    EXPECT_FALSE(loginItemEnabled());

    setLoginItem(true, "/opt/My Apps/Lanternwick");
    EXPECT_TRUE(loginItemEnabled());
    const std::string entry = test::readFile(loginItemFile());
    EXPECT_EQ(entry,
              "[Desktop Entry]\nType=Application\nName=Lanternwick\nIcon=lanternwick\nExec=\"/opt/My Apps/Lanternwick\"\n");
    struct stat info = {};
    ASSERT_EQ(::stat(loginItemFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    struct Case
    {
        const char* name;
        const char* extra;
        bool enabled;
    } const cases[] = {
        {"hidden", "Hidden=true\n", false},
        {"switched off in GNOME", "X-GNOME-Autostart-enabled = false\n", false},
        {"hidden false", "Hidden=false\n", true},
        {"switched on in GNOME", "X-GNOME-Autostart-enabled=true\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(loginItemFile(), entry + c.extra);
        EXPECT_EQ(loginItemEnabled(), c.enabled);
    }

    setLoginItem(false, "/unused");
    EXPECT_FALSE(std::filesystem::exists(loginItemFile()));
    EXPECT_NO_THROW(setLoginItem(false, "/unused"));
}

TEST(LoginItem, AFailureSaysWhy)
{
    test::TempFolder temp;
    PathsOverride paths(temp / "data", temp / "config");
    temp.write("config/autostart", "a file where the folder belongs");
    try {
        setLoginItem(true, "/usr/bin/Lanternwick");
        FAIL() << "no error";
    } catch (const FileError& error) {
        EXPECT_NE(std::string(error.what()).find("autostart"), std::string::npos) << error.what();
        EXPECT_TRUE(error.code());
    }
    EXPECT_EQ(test::readFile(temp / "config" / "autostart"), "a file where the folder belongs");
}

} // namespace
} // namespace lw
