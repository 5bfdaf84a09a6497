// The phone's file browser over real files in a temporary home.

#include "host/machine/files.h"
#include "kit/link/link.h"
#include "kit/wire/message.h"
#include "tests/support/temp_folder.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;

// HOME for one test, put back afterwards (these tests start no threads of their own).
class HomeFolder
{
public:
    HomeFolder() : m_previous(std::getenv("HOME") ? std::getenv("HOME") : "")
    {
        ::setenv("HOME", m_home.path().c_str(), 1);
    }
    ~HomeFolder() { ::setenv("HOME", m_previous.c_str(), 1); }
    const test::TempFolder& folder() const { return m_home; }
    std::string path() const { return m_home.path().string(); }

private:
    test::TempFolder m_home;
    std::string m_previous;
};

std::vector<std::string> names(const Reply& reply)
{
    std::vector<std::string> result;
    if (const auto* files = std::get_if<ReplyCase::Files>(&reply)) {
        for (const auto& entry : files->_0) {
            result.push_back(entry.name);
        }
    }
    return result;
}

Data bytes(std::string_view text)
{
    return Data(text.begin(), text.end());
}

Reply error(const std::string& text)
{
    return ReplyCase::Error{text};
}

mode_t modeOf(const fs::path& path)
{
    struct stat info = {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class LocalFilesTest : public ::testing::Test
{
protected:
    HomeFolder home;
    fs::path keys = home.folder() / ".local/share/Lanternwick/keychain";
    LocalFiles files{keys};
};

TEST_F(LocalFilesTest, ListingSortsFoldersFirstAndSkipsHidden)
{
    home.folder().write("b.txt", "bb");
    home.folder().write("A.txt", "a");
    home.folder().write(".hidden", "h");
    fs::create_directory(home.folder() / "c");
    fs::create_symlink("c", home.folder() / "link-to-c");
    home.folder().write("Documents/note", "n");

    const Reply listed = files.listFiles("");
    EXPECT_EQ(names(listed), (std::vector<std::string>{"c", "Documents", "A.txt", "b.txt", "link-to-c"}));
    const auto& entries = std::get<ReplyCase::Files>(listed)._0;
    EXPECT_EQ(entries[0].path, home.path() + "/c");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[3].size, 2u);
    EXPECT_FALSE(entries[4].isDirectory) << "a link to a folder is listed as itself";
    EXPECT_GT(entries[3].modified.seconds, 1e9);

    EXPECT_EQ(names(files.listFiles("~/Documents")), std::vector<std::string>{"note"});
    EXPECT_EQ(files.listFiles("~/missing"), error("No such file or directory"));
    EXPECT_EQ(files.listFiles("~/b.txt"), error("Not a directory"));
}

TEST_F(LocalFilesTest, NamesEqualWhenLowerCasedKeepTheListingOrder)
{
    home.folder().write("x/Read me", "1");
    home.folder().write("x/read me", "2");
    home.folder().write("x/ÉTÉ", "3");
    home.folder().write("x/zebra", "4");
    std::vector<std::string> raw;
    for (const auto& entry : fs::directory_iterator(home.folder() / "x")) {
        const auto name = entry.path().filename().string();
        if (name == "Read me" || name == "read me") {
            raw.push_back(name);
        }
    }
    const auto listed = names(files.listFiles("~/x"));
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ((std::vector<std::string>{listed[0], listed[1]}), raw);
    EXPECT_EQ(listed[2], "zebra");
    EXPECT_EQ(listed[3], "ÉTÉ") << "by lower-cased code points: é (U+00E9) after z";
}

TEST_F(LocalFilesTest, ReadsClampTheCountAndOnlyRegularFiles)
{
    home.folder().write("ten", "0123456789");
    struct Case
    {
        const char* name;
        std::int64_t maxBytes;
        std::string expected;
    };
    const Case cases[] = {
        {"zero reads one", 0, "0"},
        {"negative reads one", -5, "0"},
        {"within the file", 4, "0123"},
        {"past the end", 1000, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files.readFile("~/ten", c.maxBytes), Reply(ReplyCase::Data{bytes(c.expected)}));
    }

    home.folder().write("empty", "");
    fs::create_directory(home.folder() / "folder");
    ASSERT_EQ(::mkfifo((home.folder() / "fifo").c_str(), 0600), 0);
    const Reply empty = ReplyCase::Data{};
    EXPECT_EQ(files.readFile("~/empty", 10), empty);
    EXPECT_EQ(files.readFile("~/folder", 10), empty);
    EXPECT_EQ(files.readFile("~/fifo", 10), empty) << "a FIFO with no writer answers at once";
    EXPECT_EQ(files.readFile("/dev/zero", 10), empty);
    EXPECT_EQ(files.readFile("~/x", 10), error("Can't open " + home.path() + "/x"));

    // A file whose size says 0 still has its content read (the kernel's own files do this).
    const Reply version = files.readFile("/proc/self/status", 5);
    EXPECT_EQ(version, Reply(ReplyCase::Data{bytes("Name:")}));
}

TEST_F(LocalFilesTest, LargeReadIsCutSoTheReplyFitsOneFrame)
{
    ASSERT_EQ(LocalFiles::maxReadBytes, 37'747'968);
    const fs::path sparse = home.folder() / "sparse";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100'000'000), 0);
    ::close(fd);

    const Reply reply = files.readFile("~/sparse", 100'000'000);
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Data>(reply));
    EXPECT_EQ(std::get<ReplyCase::Data>(reply)._0.size(), 37'747'968u);
    const std::string message = encodeMessage(MessageCase::Reply{4'294'967'295u, reply});
    EXPECT_LT(message.size(), Link::maxFrame);
}

TEST_F(LocalFilesTest, WritesMakeFoldersAndKeepTheOldMode)
{
    EXPECT_EQ(files.writeFile("~/new/deeper/file.txt", bytes("hello")), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(test::readFile(home.folder() / "new/deeper/file.txt"), "hello");
    EXPECT_EQ(files.writeFile("~/blank", {}), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(fs::file_size(home.folder() / "blank"), 0u);

    for (const mode_t mode : {mode_t{0600}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        const fs::path file = home.folder() / ("mode-" + std::to_string(mode));
        home.folder().write(file.filename(), "old");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_EQ(files.writeFile(file.string(), bytes("new")), Reply(ReplyCase::Ok{}));
        EXPECT_EQ(test::readFile(file), "new");
        EXPECT_EQ(modeOf(file), mode);
    }
    // No temporary file is left beside the written ones.
    for (const auto& entry : fs::directory_iterator(home.folder().path())) {
        EXPECT_EQ(entry.path().filename().string().find(".lwk-"), std::string::npos) << entry.path();
    }
}

TEST_F(LocalFilesTest, WriteUnderAFileFailsAndWritesNothing)
{
    home.folder().write("plain", "keep");
    const Reply reply = files.writeFile("~/plain/inside/x", bytes("data"));
    EXPECT_TRUE(errorText(reply).has_value());
    EXPECT_EQ(test::readFile(home.folder() / "plain"), "keep");
    EXPECT_EQ(files.writeFile("~/plain/x", bytes("data")), error("Not a directory"));

    fs::create_directory(home.folder() / "a-folder");
    EXPECT_EQ(files.writeFile("~/a-folder", bytes("data")), error("Is a directory"));
    EXPECT_TRUE(fs::is_directory(home.folder() / "a-folder"));
}

TEST_F(LocalFilesTest, TheKeyFolderIsRefusedHoweverItIsNamed)
{
    home.folder().write(".local/share/Lanternwick/keychain/host/identity", "secret");
    home.folder().write(".local/share/Lanternwick/keychain-notes/x", "fine");
    test::TempFolder elsewhere;
    fs::create_symlink(keys, elsewhere / "into-keys");

    const std::string refused(keyFolderRefusal);
    const std::string k = keys.string();
    struct Case
    {
        const char* name;
        std::string path;
    };
    const Case cases[] = {
        {"the folder", k},
        {"a file in it", k + "/host/identity"},
        {"through the home sign", "~/.local/share/Lanternwick/keychain/host/identity"},
        {"dot-dot back into it", k + "/../keychain/host/identity"},
        {"doubled slashes", home.path() + "//.local/share//Lanternwick/keychain//host/identity"},
        {"a link into it", (elsewhere / "into-keys/host/identity").string()},
        {"a missing file in it", k + "/host/not-there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files.readFile(c.path, 100), error(refused));
        EXPECT_EQ(files.listFiles(c.path), error(refused));
        EXPECT_EQ(files.writeFile(c.path, bytes("x")), error(refused));
    }
    EXPECT_EQ(files.writeFile(k + "/new/item", bytes("x")), error(refused));
    EXPECT_FALSE(fs::exists(keys / "new"));
    EXPECT_EQ(test::readFile(keys / "host/identity"), "secret");

    // A neighbour whose name only begins the same is not inside.
    EXPECT_EQ(files.readFile("~/.local/share/Lanternwick/keychain-notes/x", 100),
              Reply(ReplyCase::Data{bytes("fine")}));
}

} // namespace
} // namespace lw
