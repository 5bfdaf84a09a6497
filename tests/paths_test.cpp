// Proves where the host's folders are (the XDG rules, including the variables to ignore) and that
// they end up private: created 0700, tightened when looser, refused when they are not folders or
// belong to someone else.

#include "platform/paths.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

using test::ScopedVariable;

namespace fs = std::filesystem;
using test::TempFolder;
using test::writeFile;


using test::modeOf;

TEST(Paths, FollowTheXdgVariablesAndIgnoreEmptyOrRelativeOnes)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> data;
        std::optional<std::string> config;
        const char* appFolder;
        const char* configFolder;
    };
    const Case cases[] = {
        {"both set", "/srv/data", "/srv/config", "/srv/data/Lanternwick", "/srv/config/Lanternwick"},
        {"unset", std::nullopt, std::nullopt, "/home/ann/.local/share/Lanternwick",
         "/home/ann/.config/Lanternwick"},
        {"empty", "", "", "/home/ann/.local/share/Lanternwick", "/home/ann/.config/Lanternwick"},
        {"relative", "data", "./config", "/home/ann/.local/share/Lanternwick",
         "/home/ann/.config/Lanternwick"},
    };
    ScopedVariable home("HOME", "/home/ann");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedVariable data("XDG_DATA_HOME", c.data);
        ScopedVariable config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(appFolderPath(), fs::path(c.appFolder));
        EXPECT_EQ(configFolderPath(), fs::path(c.configFolder));
    }
}

TEST(Paths, OverridesNestAndRestore)
{
    TempFolder folder;
    {
        PathsOverride outer(folder / "d1", folder / "c1");
        EXPECT_EQ(appFolderPath(), folder / "d1" / "Lanternwick");
        {
            PathsOverride inner(folder / "d2", folder / "c2");
            EXPECT_EQ(appFolderPath(), folder / "d2" / "Lanternwick");
            EXPECT_EQ(configFolderPath(), folder / "c2" / "Lanternwick");
        }
        EXPECT_EQ(configFolderPath(), folder / "c1" / "Lanternwick");
    }
    ScopedVariable data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(appFolderPath(), fs::path("/srv/data/Lanternwick"));
}

TEST(Paths, AppFolderIsCreatedPrivateWithPrivateParents)
{
    TempFolder folder;
    PathsOverride paths(folder / "a" / "b", folder / "config");
    // A umask that would leave mkdir's folders unwritable: the folders must still end up 0700.
    const mode_t savedMask = ::umask(0277);
    const auto app = appFolder();
    ::umask(savedMask);
    EXPECT_EQ(app, folder / "a" / "b" / "Lanternwick");
    EXPECT_EQ(modeOf(app), 0700);
    EXPECT_EQ(modeOf(folder / "a"), 0700);
    EXPECT_EQ(modeOf(folder / "a" / "b"), 0700);
    EXPECT_EQ(modeOf(configFolder()), 0700);
    EXPECT_EQ(configFolder(), folder / "config" / "Lanternwick");
    EXPECT_EQ(appFolder(), app) << "a second call finds the folder as it is";
}

TEST(Paths, ALooserExistingFolderIsTightened)
{
    TempFolder folder;
    PathsOverride paths(folder.path(), folder.path());
    fs::create_directory(folder / "Lanternwick");
    writeFile(folder / "Lanternwick" / "devices.json", "[]");
    ::chmod((folder / "Lanternwick").c_str(), 0755);
    appFolder();
    EXPECT_EQ(modeOf(folder / "Lanternwick"), 0700);
    EXPECT_TRUE(fs::exists(folder / "Lanternwick" / "devices.json")) << "the folder's content is kept";
}

TEST(Paths, RefusesWhatCannotBeAPrivateFolder)
{
    struct Case
    {
        const char* name;
        const char* dataHome; // relative to the temporary folder
        const char* reason;
    };
    const Case cases[] = {
        {"a file in place of the folder", "with-file", "it isn't a folder"},
        {"a file in place of a parent", "plain/deeper", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        fs::create_directory(folder / "with-file");
        writeFile(folder / "with-file" / "Lanternwick", "not a folder");
        writeFile(folder / "plain", "not a folder");
        PathsOverride paths(folder / c.dataHome, folder.path());
        try {
            appFolder();
            ADD_FAILURE() << "accepted";
        } catch (const FileError& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("Couldn't use the folder ", 0), 0u) << message;
            EXPECT_NE(message.find(std::string(c.reason) + "."), std::string::npos) << message;
        }
    }
}

// Someone who could plant the folder (a shared XDG_DATA_HOME) could read everything stored in it.
TEST(Paths, RefusesAFolderOwnedByAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    TempFolder folder;
    PathsOverride paths(folder.path(), folder.path());
    fs::create_directory(folder / "Lanternwick");
    ASSERT_EQ(::chown((folder / "Lanternwick").c_str(), 65534, 65534), 0);
    try {
        appFolder();
        ADD_FAILURE() << "accepted another user's folder";
    } catch (const FileError& error) {
        EXPECT_EQ(std::string(error.what()), "Couldn't use the folder " + (folder / "Lanternwick").string() +
                                                 ": it belongs to another user.");
    }
}

} // namespace
} // namespace lw
