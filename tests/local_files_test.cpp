// The phone's file browser over real files in a temporary home.

#include "host/machine/files.h"
#include "kit/link/link.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "kit/wire/packet.h"
#include "platform/atomic_file.h"
#include "kit/wire/message.h"
#include "tests/support/hex.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

using test::bytesOf;

Reply error(const std::string& text)
{
    return ReplyCase::Error{text};
}

class LocalFilesTest : public ::testing::Test
{
protected:
    HomeFolder home;
    fs::path app = home.folder() / ".local/share/Lanternwick";
    fs::path keys = app / "keychain";
    LocalFiles files{keys, {app / "push.json"}};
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

// A large folder is listed in part: the first entries in the usual order, then one row saying
// how many were left out, with the folder's path.
TEST_F(LocalFilesTest, ALargeFolderShowsItsFirstEntriesAndSaysHowManyThereAre)
{
    const fs::path big = home.folder() / "big";
    fs::create_directories(big / "sub a");
    fs::create_directories(big / "Sub b");
    const std::size_t plain = LocalFiles::maxListedEntries + 3;
    for (std::size_t i = 0; i < plain; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%05zu", plain - i); // made in the reverse of their order
        const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const auto listed = names(files.listFiles("~/big"));
    ASSERT_EQ(listed.size(), LocalFiles::maxListedEntries + 1);
    EXPECT_EQ(listed[0], "sub a");
    EXPECT_EQ(listed[1], "Sub b");
    EXPECT_EQ(listed[2], "f00001");
    EXPECT_EQ(listed[LocalFiles::maxListedEntries - 1], "f04998");
    EXPECT_EQ(listed.back(), "Only the first 5,000 of 5,005 items are shown.");
    const Reply again = files.listFiles("~/big");
    const auto& entries = std::get<ReplyCase::Files>(again)._0;
    EXPECT_EQ(entries.back().path, big.string());
    EXPECT_FALSE(entries.back().isDirectory);
    EXPECT_EQ(listingCutSentence(3, 1'234'567), "Only the first 3 of 1,234,567 items are shown.");
}

// Under a long path each entry's text is long: the listing stops before its reply's text would
// pass its bound, however few entries that leaves.
TEST_F(LocalFilesTest, AListingUnderALongPathStopsBeforeItsTextPassesTheBound)
{
    fs::path deep = home.folder().path();
    while (deep.string().size() < 3800) {
        deep /= std::string(200, 'd');
    }
    fs::create_directories(deep);
    const std::size_t made = 2500; // about 4 KB of text each: more than the bound holds
    for (std::size_t i = 0; i < made; ++i) {
        const int fd = ::open((deep / ("file " + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const Reply reply = files.listFiles(deep.string());
    const auto listed = names(reply);
    ASSERT_GT(listed.size(), 1000u);
    ASSERT_LT(listed.size(), made);
    EXPECT_EQ(listed.back(), listingCutSentence(listed.size() - 1, made));
    const std::string message = encodeMessage(MessageCase::Reply{4'294'967'295u, reply});
    EXPECT_LT(message.size(), LocalFiles::maxListingTextBytes + 64 * 1024);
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
        EXPECT_EQ(files.readFile("~/ten", c.maxBytes), Reply(ReplyCase::Data{bytesOf(c.expected)}));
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
    EXPECT_EQ(version, Reply(ReplyCase::Data{bytesOf("Name:")}));
}

// Files past the largest read, of the contents that escape least (zeros, from a sparse file) and
// most (0xFF: every Base64 character a "/"): each read is cut exactly where its escaped text would
// pass the frame's room, and its reply then fits the link's largest frame. Random bytes keep some
// 37,000,000 of their bytes.
TEST_F(LocalFilesTest, LargeReadIsCutWhereItsEscapedTextFillsTheFrame)
{
    ASSERT_EQ(LocalFiles::maxReadBytes, 37'747'953);
    ASSERT_EQ(LocalFiles::maxReadTextBytes, Peer::largestReplyValueText);
    constexpr std::size_t size = 40 * 1024 * 1024;
    const fs::path sparse = home.folder() / "sparse";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 100'000'000), 0);
    ::close(fd);
    std::mt19937 random(54);
    std::string noise(size, '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    home.folder().write("random", noise);
    home.folder().write("ones", std::string(size, '\xff'));
    struct Case
    {
        const char* file;
        std::size_t least; // bytes the read keeps at least
        std::size_t most;
    };
    const Case cases[] = {
        {"sparse", 37'747'953, 37'747'953},
        {"random", 37'000'000, 37'747'953},
        {"ones", 18'873'977, 18'873'977},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Reply reply = files.readFile(std::string("~/") + c.file, 100'000'000);
        ASSERT_TRUE(std::holds_alternative<ReplyCase::Data>(reply));
        const Data& bytes = std::get<ReplyCase::Data>(reply)._0;
        EXPECT_GE(bytes.size(), c.least);
        EXPECT_LE(bytes.size(), c.most);
        EXPECT_LE(json::dataTextSize(bytes), LocalFiles::maxReadTextBytes);
        if (bytes.size() < static_cast<std::size_t>(LocalFiles::maxReadBytes)) {
            Data longer = bytes;
            longer.push_back(std::string_view(c.file) == "ones" ? 0xFF : static_cast<std::uint8_t>(noise[bytes.size()]));
            EXPECT_GT(json::dataTextSize(longer), LocalFiles::maxReadTextBytes) << "one byte more would fit";
        }
        const lw::Packet packet{lw::Message{lw::MessageCase::Reply{4'294'967'295u, std::move(reply)}}};
        EXPECT_NO_THROW(packet.encode(16, Peer::largestReplyFrame));
    }
}

TEST_F(LocalFilesTest, WritesMakeFoldersAndKeepTheOldMode)
{
    EXPECT_EQ(files.writeFile("~/new/deeper/file.txt", bytesOf("hello")), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(test::readFile(home.folder() / "new/deeper/file.txt"), "hello");
    EXPECT_EQ(files.writeFile("~/blank", {}), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(fs::file_size(home.folder() / "blank"), 0u);

    for (const mode_t mode : {mode_t{0600}, mode_t{0755}}) {
        SCOPED_TRACE(mode);
        const fs::path file = home.folder() / ("mode-" + std::to_string(mode));
        home.folder().write(file.filename(), "old");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        EXPECT_EQ(files.writeFile(file.string(), bytesOf("new")), Reply(ReplyCase::Ok{}));
        EXPECT_EQ(test::readFile(file), "new");
        EXPECT_EQ(test::modeOf(file), mode);
    }
    // No temporary file is left beside the written ones.
    for (const auto& entry : fs::directory_iterator(home.folder().path())) {
        EXPECT_EQ(entry.path().filename().string().find(".lwk-"), std::string::npos) << entry.path();
    }
}

// A write killed between writing the new content and putting it in place leaves the old file as
// it was, and nothing of the write stays beside it once the next write of that file is done.
// Rows: the target exists or not; an unnamed file or, as on a file system without them (FUSE), a
// hidden one from the start; killed once the content is whole or once it has its hidden name.
TEST_F(LocalFilesTest, AWriteKilledBeforeItsRenameLeavesNoNameBehind)
{
    struct Row
    {
        const char* name;
        bool targetExists;
        bool unnamed;
        bool atHiddenName; // killed once the content has its hidden name, else once it is whole
    };
    const Row rows[] = {
        {"replaced, unnamed, whole", true, true, false},
        {"new, unnamed, whole", false, true, false},
        {"replaced, unnamed, hidden name", true, true, true},
        {"replaced, named, whole", true, false, false},
        {"new, named, whole", false, false, false},
        {"replaced, named, hidden name", true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempFolder folder;
        if (row.targetExists) {
            folder.write("notes.txt", "old");
        }
        const std::string content(200'000, 'x');
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int opened = ::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            ReplaceOptions options;
            options.mark = userTemporaryMark;
            options.unnamed = row.unnamed;
            const auto die = [] { ::kill(::getpid(), SIGKILL); };
            (row.atHiddenName ? options.hidden : options.whole) = die;
            replaceInFolder(opened, "notes.txt", content, options);
            ::_exit(0); // not reached: the write ends the process before its content has its name
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const auto left = [&] {
            std::set<std::string> names;
            for (const auto& entry : fs::directory_iterator(folder.path())) {
                names.insert(entry.path().filename().string());
            }
            return names;
        };
        const bool leftover = !row.unnamed || row.atHiddenName;
        std::set<std::string> expected;
        if (row.targetExists) {
            expected.insert("notes.txt");
            EXPECT_EQ(folder.read("notes.txt"), "old");
        }
        if (leftover) {
            expected.insert(".notes.txt.lwk-1");
        }
        EXPECT_EQ(left(), expected);

        // The next write there takes what the killed one left away, whichever way it writes.
        EXPECT_EQ(files.writeFile((folder / "notes.txt").string(), bytesOf("new")), Reply(ReplyCase::Ok{}));
        EXPECT_EQ(left(), std::set<std::string>{"notes.txt"});
        EXPECT_EQ(folder.read("notes.txt"), "new");
    }
}

// A hidden file a write still holds is not a leftover: a second write of the same file beside it
// goes under another hidden name and leaves the first one's alone.
TEST_F(LocalFilesTest, AWriteUnderWayKeepsItsHiddenFile)
{
    test::TempFolder folder;
    folder.write("notes.txt", "old");
    const int opened = ::open(folder.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ReplaceOptions outer;
    outer.mark = userTemporaryMark;
    outer.unnamed = false;
    ReplaceOptions second;
    second.mark = userTemporaryMark;
    int inner = -1;
    outer.hidden = [&] {
        EXPECT_TRUE(fs::exists(folder / ".notes.txt.lwk-1"));
        inner = replaceInFolder(opened, "notes.txt", "inner", second);
        EXPECT_TRUE(fs::exists(folder / ".notes.txt.lwk-1")) << "the write under way lost its file";
    };
    EXPECT_EQ(replaceInFolder(opened, "notes.txt", "outer", outer), 0);
    ::close(opened);
    EXPECT_EQ(inner, 0);
    EXPECT_EQ(folder.read("notes.txt"), "outer") << "the later replacement wins";
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"notes.txt"});
}

TEST_F(LocalFilesTest, WriteUnderAFileFailsAndWritesNothing)
{
    home.folder().write("plain", "keep");
    const Reply reply = files.writeFile("~/plain/inside/x", bytesOf("data"));
    EXPECT_TRUE(errorText(reply).has_value());
    EXPECT_EQ(test::readFile(home.folder() / "plain"), "keep");
    EXPECT_EQ(files.writeFile("~/plain/x", bytesOf("data")), error("Not a directory"));

    fs::create_directory(home.folder() / "a-folder");
    EXPECT_EQ(files.writeFile("~/a-folder", bytesOf("data")), error("Is a directory"));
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
        EXPECT_EQ(files.writeFile(c.path, bytesOf("x")), error(refused));
    }
    EXPECT_EQ(files.writeFile(k + "/new/item", bytesOf("x")), error(refused));
    EXPECT_FALSE(fs::exists(keys / "new"));
    EXPECT_EQ(test::readFile(keys / "host/identity"), "secret");

    // A neighbour whose name only begins the same is not inside.
    EXPECT_EQ(files.readFile("~/.local/share/Lanternwick/keychain-notes/x", 100),
              Reply(ReplyCase::Data{bytesOf("fine")}));

    // A path the guard can't resolve (a loop of links) counts as inside.
    fs::create_symlink("loop", elsewhere / "loop");
    EXPECT_EQ(files.readFile((elsewhere / "loop/x").string(), 100), error(refused));
    EXPECT_EQ(files.writeFile((elsewhere / "loop/x").string(), bytesOf("x")), error(refused));
}

TEST_F(LocalFilesTest, SecretsBesideTheKeysAreRefusedAsTheKeysAre)
{
    home.folder().write(".local/share/Lanternwick/push.json", "tokens");
    home.folder().write(".local/share/Lanternwick/push.json.bad", "old tokens");
    home.folder().write(".local/share/Lanternwick/.push.json.tmp-a1b2c3", "new tokens");
    home.folder().write(".local/share/Lanternwick/keychain/host/relay.token", "relay secret");
    home.folder().write(".local/share/Lanternwick/push.jsonl", "not a secret");
    test::TempFolder elsewhere;
    fs::create_symlink(app / "push.json", elsewhere / "link");
    fs::create_hard_link(app / "push.json", elsewhere / "hard");

    const std::string refused(keyFolderRefusal);
    struct Case
    {
        const char* name;
        fs::path path; // read and written: the sentence, and the secret unchanged
        fs::path secret;
    };
    const Case cases[] = {
        {"the push targets", app / "push.json", app / "push.json"},
        {"their moved-aside copy", app / "push.json.bad", app / "push.json.bad"},
        {"their temporary file", app / ".push.json.tmp-a1b2c3", app / ".push.json.tmp-a1b2c3"},
        {"through the home sign", "~/.local/share/Lanternwick/push.json", app / "push.json"},
        {"the relay token", keys / "host/relay.token", keys / "host/relay.token"},
        {"a hard link elsewhere", elsewhere / "hard", app / "push.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(c.secret);
        EXPECT_EQ(files.readFile(c.path.string(), 100), error(refused));
        EXPECT_EQ(files.writeFile(c.path.string(), bytesOf("x")), error(refused));
        EXPECT_EQ(test::readFile(c.secret), before);
    }
    // A link to a secret is looked at as the secret.
    EXPECT_EQ(files.readFile((elsewhere / "link").string(), 100), error(refused));
    EXPECT_EQ(files.writeFile((elsewhere / "link").string(), bytesOf("mine")), error(refused));
    EXPECT_EQ(test::readFile(app / "push.json"), "tokens");

    // The app folder itself still lists, and a file whose name only begins the same still reads.
    EXPECT_EQ(names(files.listFiles(app.string())),
              (std::vector<std::string>{"keychain", "push.json", "push.json.bad", "push.jsonl"}));
    EXPECT_EQ(files.readFile((app / "push.jsonl").string(), 100), Reply(ReplyCase::Data{bytesOf("not a secret")}));
}

// A write through a symbolic link writes the file it leads to, which keeps its mode, and the link
// stays a link: a file kept in a dotfiles repository goes on getting the edits. A link that leads
// nowhere, or to a place the phone may not write, writes nothing.
TEST_F(LocalFilesTest, AWriteThroughALinkWritesItsTargetWithTheSameGuards)
{
    test::TempFolder elsewhere;
    elsewhere.write("dotfiles/vimrc", "their text");
    ASSERT_EQ(::chmod((elsewhere / "dotfiles/vimrc").c_str(), 0640), 0);
    fs::create_directory(elsewhere / "a-folder");
    home.folder().write(".local/share/Lanternwick/keychain/host/host.identity", "secret");
    const fs::path h = home.folder().path();
    fs::create_symlink(elsewhere / "dotfiles/vimrc", h / ".vimrc");
    fs::create_symlink(".vimrc", h / "chain"); // a link to a link, relative
    fs::create_symlink(elsewhere / "dotfiles/missing", h / "dangling");
    fs::create_symlink(elsewhere / "no-folder/file", h / "dangling-folder");
    fs::create_symlink(keys / "host/host.identity", h / "to-keys");
    fs::create_symlink(keys / "host/new-item", h / "to-new-key");
    fs::create_symlink(elsewhere / "a-folder", h / "to-folder");

    const std::string refused(keyFolderRefusal);
    const std::string dangling(danglingLinkRefusal);
    struct Case
    {
        const char* name;
        const char* path;
        Reply reply;
        std::string target; // what the link's target holds afterwards ("" when it must not exist)
        fs::path targetPath;
    };
    const Case cases[] = {
        {"a link", "~/.vimrc", ReplyCase::Ok{}, "mine 1", elsewhere / "dotfiles/vimrc"},
        {"a link to a link", "~/chain", ReplyCase::Ok{}, "mine 2", elsewhere / "dotfiles/vimrc"},
        {"a dangling link", "~/dangling", error(dangling), "", elsewhere / "dotfiles/missing"},
        {"a link into a missing folder", "~/dangling-folder", error(dangling), "", elsewhere / "no-folder"},
        {"a link to the keys", "~/to-keys", error(refused), "secret", keys / "host/host.identity"},
        {"a link to a new file among the keys", "~/to-new-key", error(refused), "", keys / "host/new-item"},
        {"a link to a folder", "~/to-folder", error("Is a directory"), "", elsewhere / "a-folder/x"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mine = "mine " + std::to_string(++round);
        EXPECT_EQ(files.writeFile(c.path, bytesOf(mine)), c.reply);
        if (c.target.empty()) {
            EXPECT_FALSE(fs::exists(c.targetPath));
        } else {
            EXPECT_EQ(test::readFile(c.targetPath), c.target);
        }
        const fs::path link = h / fs::path(c.path).filename();
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link))) << "the link itself stays";
    }
    EXPECT_EQ(test::modeOf(elsewhere / "dotfiles/vimrc"), 0640u) << "the target keeps its mode";
    // Nothing was left beside the written target.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(elsewhere / "dotfiles")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"vimrc"});
}

// Swaps a harmless entry and a link into the key folder, as fast as it can, while it lives.
class Swapper
{
public:
    Swapper(fs::path a, fs::path b)
        : m_a(std::move(a)), m_b(std::move(b)), m_thread([this] {
              while (!m_stop.load()) {
                  ::renameat2(AT_FDCWD, m_a.c_str(), AT_FDCWD, m_b.c_str(), RENAME_EXCHANGE);
              }
          })
    {
    }
    ~Swapper()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    fs::path m_a;
    fs::path m_b;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST_F(LocalFilesTest, ALinkSwappedInAfterTheLookGetsNothing)
{
    const std::string key = "PRIVATE-KEY-BYTES";
    home.folder().write(".local/share/Lanternwick/keychain/host/host.identity", key);
    test::TempFolder race;
    race.write("decoy", "decoy");
    fs::create_symlink(keys / "host/host.identity", race / "swap");
    race.write("folder/plain", "p");
    fs::create_symlink(keys / "host", race / "folder-swap");
    const std::set<std::string> keyItems = {"host.identity"};
    const std::string refused(keyFolderRefusal);
    constexpr int rounds = 300;

    {
        Swapper swapper(race / "decoy", race / "swap");
        for (int i = 0; i < rounds; ++i) {
            const Reply reply = files.readFile((race / "decoy").string(), 100);
            if (const auto* data = std::get_if<ReplyCase::Data>(&reply)) {
                ASSERT_EQ(std::string(data->_0.begin(), data->_0.end()), "decoy") << "round " << i;
            } else {
                ASSERT_EQ(reply, error(refused)) << "round " << i;
            }
        }
    }
    {
        Swapper swapper(race / "folder", race / "folder-swap");
        for (int i = 0; i < rounds; ++i) {
            const Reply listed = files.listFiles((race / "folder").string());
            if (std::holds_alternative<ReplyCase::Files>(listed)) {
                for (const std::string& name : names(listed)) {
                    ASSERT_TRUE(name == "plain" || name == "new") << "round " << i << ": " << name;
                }
            } else {
                ASSERT_EQ(listed, error(refused)) << "round " << i;
            }
            const Reply written = files.writeFile((race / "folder" / "new").string(), bytesOf("planted"));
            ASSERT_TRUE(written == Reply(ReplyCase::Ok{}) || written == error(refused))
                << "round " << i << ": " << ::testing::PrintToString(written);
        }
    }
    std::set<std::string> items;
    for (const auto& entry : fs::directory_iterator(keys / "host")) {
        items.insert(entry.path().filename().string());
    }
    EXPECT_EQ(items, keyItems) << "nothing was written into the key folder";
    EXPECT_EQ(test::readFile(keys / "host/host.identity"), key);
}

} // namespace
} // namespace lw
