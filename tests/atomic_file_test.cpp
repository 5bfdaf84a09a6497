// Proves that replacing a stored file never loses the old one: a failure at any step leaves the
// old bytes and no temporary file behind, the mode is exact whatever the umask, a planted symbolic
// link is replaced rather than followed, and unreadable files are moved aside without replacing
// anything.

#include "platform/atomic_file.h"
#include "tests/support/temp_folder.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempFolder;
using test::writeFile;

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class ScopedUmask
{
public:
    explicit ScopedUmask(mode_t mask) : m_saved(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_saved); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t m_saved;
};

TEST(WriteFileAtomically, ReplacesTheWholeFileWithExactlyTheModeAsked)
{
    struct Case
    {
        const char* name;
        mode_t mode;
        mode_t umask;
    };
    const Case cases[] = {
        {"private file", 0600, 022},
        {"umask would strip group read", 0640, 077},
        {"umask would add nothing", 0644, 0},
        {"owner read only", 0400, 022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const auto file = folder / "devices.json";
        writeFile(file, std::string(1000, 'o')); // longer than the new text: no tail may survive
        {
            ScopedUmask mask(c.umask);
            writeFileAtomically(file, "[]\n", c.mode);
        }
        EXPECT_EQ(readFile(file), "[]\n");
        EXPECT_EQ(test::modeOf(file), c.mode);
        EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"devices.json"})
            << "a temporary file was left";
    }
}

TEST(WriteFileAtomically, CreatesAMissingFileAndWritesEmptyContent)
{
    TempFolder folder;
    writeFileAtomically(folder / "push.json", "");
    EXPECT_EQ(readFile(folder / "push.json"), "");
    EXPECT_EQ(test::modeOf(folder / "push.json"), 0600);
}

TEST(WriteFileAtomically, FailsWithASentenceAndLeavesEverythingAsItWas)
{
    struct Case
    {
        const char* name;
        const char* target; // relative to the temporary folder
        std::errc error;
    };
    // Permission tricks do not fail for root, so each case fails for a reason root cannot bypass.
    const Case cases[] = {
        {"parent is a file", "plain/defaults.json", std::errc::not_a_directory},
        {"folder missing", "missing/defaults.json", std::errc::no_such_file_or_directory},
        {"a non-empty folder in the way", "occupied", std::errc::is_a_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        writeFile(folder / "plain", "keep me");
        fs::create_directory(folder / "occupied");
        writeFile(folder / "occupied" / "inside", "keep me too");
        const auto before = namesIn(folder.path());
        const auto target = folder / c.target;
        try {
            writeFileAtomically(target, "new");
            ADD_FAILURE() << "the write succeeded";
        } catch (const FileError& error) {
            EXPECT_EQ(std::string(error.what()), "Couldn't write " + target.string() + ": " +
                                                     std::make_error_code(c.error).message() + ".");
            EXPECT_EQ(error.code(), std::make_error_code(c.error));
        }
        EXPECT_EQ(namesIn(folder.path()), before);
        EXPECT_EQ(readFile(folder / "plain"), "keep me");
        EXPECT_EQ(readFile(folder / "occupied" / "inside"), "keep me too");
    }
}

// The old file must survive a write that fails half way (a full disk): the new bytes go to a
// separate file. A file-size limit makes the write fail for root too.
TEST(WriteFileAtomically, AWriteFailingHalfWayKeepsTheOldContent)
{
    TempFolder folder;
    const auto file = folder / "devices.json";
    writeFile(file, "[\"old\"]\n");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN); // the write then fails with EFBIG
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::error_code failure;
    try {
        writeFileAtomically(file, std::string(64 * 1024, 'n'));
    } catch (const FileError& error) {
        failure = error.code();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);

    EXPECT_EQ(failure, std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(readFile(file), "[\"old\"]\n");
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"devices.json"});
}

// A link planted where a stored file goes must not redirect the write to the link's target.
TEST(WriteFileAtomically, ReplacesASymbolicLinkInsteadOfFollowingIt)
{
    TempFolder folder;
    writeFile(folder / "elsewhere", "untouched");
    fs::create_symlink(folder / "elsewhere", folder / "item");
    writeFileAtomically(folder / "item", "secret");
    EXPECT_FALSE(fs::is_symlink(folder / "item"));
    EXPECT_EQ(readFile(folder / "item"), "secret");
    EXPECT_EQ(readFile(folder / "elsewhere"), "untouched");
}

TEST(MoveAside, KeepsEveryEarlierCopy)
{
    TempFolder folder;
    const auto file = folder / "defaults.json";
    writeFile(file, "first");
    EXPECT_EQ(moveAside(file), folder / "defaults.json.bad");
    writeFile(file, "second");
    EXPECT_EQ(moveAside(file), folder / "defaults.json.bad.2");
    writeFile(file, "third");
    EXPECT_EQ(moveAside(file), folder / "defaults.json.bad.3");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(readFile(folder / "defaults.json.bad"), "first");
    EXPECT_EQ(readFile(folder / "defaults.json.bad.2"), "second");
    EXPECT_EQ(readFile(folder / "defaults.json.bad.3"), "third");
}

TEST(MoveAside, FailsClearlyForAMissingFile)
{
    TempFolder folder;
    const auto file = folder / "devices.json";
    try {
        moveAside(file);
        ADD_FAILURE() << "moved a missing file";
    } catch (const FileError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Couldn't move " + file.string() + " aside: No such file or directory.");
    }
}

} // namespace
} // namespace lw
