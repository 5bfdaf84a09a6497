#include "host/server/audit_log.h"
#include "platform/utf8.h"
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2025-03-01T09:05:07.900Z
const system_clock::time_point fixedTime = system_clock::time_point(1740819907s) + 900ms;

AuditLog logAt(const std::filesystem::path& folder)
{
    return AuditLog(folder, [] { return fixedTime; });
}

std::vector<std::string> fieldsOf(const std::string& line)
{
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string field; std::getline(in, field, '\t');)
        fields.push_back(field);
    if (!line.empty() && line.back() == '\t')
        fields.emplace_back();
    return fields;
}

TEST(AuditLog, WritesExactLines)
{
    struct Case
    {
        const char* name;
        const char* action;
        const char* device;
        std::optional<std::string_view> detail;
        const char* expected;
    };
    const Case cases[] = {
        {"no detail: three fields", "removed", "Ada's iPhone", std::nullopt,
         "2025-03-01T09:05:07Z\tAda's iPhone\tremoved\n"},
        {"with detail", "pair-allowed", "Ada's iPhone", "code compared on both screens",
         "2025-03-01T09:05:07Z\tAda's iPhone\tpair-allowed\tcode compared on both screens\n"},
        {"an empty detail still adds its tab", "paired", "iPad", "",
         "2025-03-01T09:05:07Z\tiPad\tpaired\t\n"},
        {"UTF-8 kept as it is", "kill", "Zoë’s 📱", std::nullopt, "2025-03-01T09:05:07Z\tZoë’s 📱\tkill\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        const AuditLog log = logAt(folder.path());
        // The first line ever written creates the file with exactly that line.
        EXPECT_FALSE(log.audit(c.action, c.device, c.detail));
        EXPECT_EQ(folder.read("audit.log"), c.expected);
        EXPECT_EQ(std::filesystem::status(log.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(AuditLog, TimeIsUtcWithWholeSecondsWhateverTheLocalZone)
{
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    ::setenv("TZ", "XST-5:30", 1); // five and a half hours east: a local time would show 14:35:07
    ::tzset();
    EXPECT_EQ(auditTimeText(fixedTime), "2025-03-01T09:05:07Z");
    EXPECT_EQ(auditTimeText(system_clock::time_point(0s)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(auditTimeText(system_clock::time_point(-1ms)),
              "1969-12-31T23:59:59Z"); // floor, not toward zero
    if (saved) {
        ::setenv("TZ", previous.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// A device chooses its own name when it asks to pair; no name or detail may add lines
// or fields to the log.
TEST(AuditLog, FieldsCannotForgeLinesOrFields)
{
    struct Case
    {
        const char* name;
        std::string device;
        std::string action;
        std::optional<std::string> detail;
        std::string expected;
    };
    const std::string forged = "2025-01-01T00:00:00Z\tMac\tupdate";
    const Case cases[] = {
        {"line feed and tab in a name", "Eve\n" + forged, "removed", std::nullopt,
         "2025-03-01T09:05:07Z\tEve 2025-01-01T00:00:00Z Mac update\tremoved\n"},
        {"carriage return in a name", "Eve\r\nMac", "removed", std::nullopt,
         "2025-03-01T09:05:07Z\tEve  Mac\tremoved\n"},
        {"tab in a name", "Eve\tpaired", "removed", std::nullopt,
         "2025-03-01T09:05:07Z\tEve paired\tremoved\n"},
        {"line feed in a detail", "Eve", "paired", "iOS\n" + forged,
         "2025-03-01T09:05:07Z\tEve\tpaired\tiOS " + std::string("2025-01-01T00:00:00Z Mac update") + "\n"},
        {"line feed in an action", "Eve", "run(\"a\nb\")", std::nullopt,
         "2025-03-01T09:05:07Z\tEve\trun(\"a b\")\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        const AuditLog log = logAt(folder.path());
        const auto detail = c.detail ? std::optional<std::string_view>(*c.detail) : std::nullopt;
        ASSERT_FALSE(log.audit(c.action, c.device, detail));
        const std::string text = folder.read("audit.log");
        EXPECT_EQ(text, c.expected);
        const auto lines = log.recentAudit(10);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(fieldsOf(lines[0]).size(), c.detail ? 4u : 3u);
    }
}

TEST(AuditLog, InvalidUtf8IsNeverWritten)
{
    const test::TempFolder folder;
    const AuditLog log = logAt(folder.path());
    ASSERT_FALSE(log.audit("kill", "caf\xE9 \xC0\xAF", std::string_view("\xED\xA0\x80")));
    const std::string text = folder.read("audit.log");
    EXPECT_TRUE(isValidUtf8(text));
    EXPECT_EQ(text, "2025-03-01T09:05:07Z\tcaf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\tkill\t"
                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n");
    // So the reader, which gives nothing for a file with invalid UTF-8, still shows it.
    EXPECT_EQ(log.recentAudit(5).size(), 1u);
}

TEST(AuditLog, LinesFromManyThreadsStayWholeAndAppearOnce)
{
    const test::TempFolder folder;
    const AuditLog log(folder.path());
    constexpr int threadCount = 16;
    constexpr int linesEach = 200;
    // Long enough that a line written in several writes would show.
    const std::string padding(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < linesEach; ++i) {
                (void)log.audit("kill", "phone-" + std::to_string(t), std::to_string(i) + "-" + padding);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    std::stringstream in(folder.read("audit.log"));
    std::set<std::pair<int, int>> seen;
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        const auto fields = fieldsOf(line);
        ASSERT_EQ(fields.size(), 4u) << line;
        ASSERT_EQ(fields[0].size(), 20u) << line;
        ASSERT_EQ(fields[1].rfind("phone-", 0), 0u) << line;
        ASSERT_EQ(fields[2], "kill");
        const auto dash = fields[3].find('-');
        ASSERT_NE(dash, std::string::npos) << line;
        ASSERT_EQ(fields[3].substr(dash + 1), padding) << line;
        seen.emplace(std::stoi(fields[1].substr(6)), std::stoi(fields[3].substr(0, dash)));
    }
    EXPECT_EQ(count, threadCount * linesEach);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threadCount * linesEach));
}

TEST(AuditLog, AppendsWithoutTouchingWhatIsThere)
{
    const test::TempFolder folder;
    folder.write("audit.log", "2024-01-01T00:00:00Z\tOld\tremoved\n");
    const AuditLog log = logAt(folder.path());
    ASSERT_FALSE(log.audit("removed", "New"));
    EXPECT_EQ(folder.read("audit.log"),
              "2024-01-01T00:00:00Z\tOld\tremoved\n2025-03-01T09:05:07Z\tNew\tremoved\n");
}

TEST(AuditLog, AnEntryAfterATornWriteStartsOnItsOwnLine)
{
    // A write cut short by a full disk leaves a last line without its line feed; the next entry
    // must not be glued to it (and be lost with it when the reader skips the torn line).
    struct Case
    {
        const char* name;
        std::string before;
        std::string written;
        std::vector<std::string> recent;
    };
    const std::string entry = "2025-03-01T09:05:07Z\tNew\tremoved";
    const Case cases[] = {
        {"torn inside a field", "2024-01-01T00:00:00Z\tOld\tremo", "\n" + entry + "\n",
         {entry, "2024-01-01T00:00:00Z\tOld\tremo"}},
        {"torn inside a character", "a\nZo\xC3", "\n" + entry + "\n", {entry, "a"}},
        {"whole lines: nothing added", "a\n", entry + "\n", {entry, "a"}},
        {"an empty file: nothing added", "", entry + "\n", {entry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        folder.write("audit.log", c.before);
        const AuditLog log = logAt(folder.path());
        ASSERT_FALSE(log.audit("removed", "New"));
        EXPECT_EQ(folder.read("audit.log"), c.before + c.written);
        EXPECT_EQ(log.recentAudit(10), c.recent);
    }
}

TEST(AuditLog, OnAFullDiskALineIsWholeOrAbsent)
{
    const test::SmallFileSystem disk;
    if (disk.mountError()) {
        GTEST_SKIP() << *disk.mountError();
    }
    const AuditLog log = logAt(disk.path());
    // What the host is told: once when lines start being lost, once when one is written again.
    std::mutex reportsLock;
    std::vector<std::optional<std::string>> reports;
    log.setFailureReport([&](std::optional<std::string> sentence) {
        const std::lock_guard hold(reportsLock);
        reports.push_back(std::move(sentence));
    });
    const auto reported = [&] {
        const std::lock_guard hold(reportsLock);
        return reports;
    };
    ASSERT_FALSE(log.audit("paired", "First", "iOS"));
    EXPECT_TRUE(reported().empty());
    const auto filler = disk.fill();
    // The log's last block still has room for a few lines; the line that crosses into a block
    // the disk no longer has is cut short by the file system and must be taken back whole.
    int written = 1;
    std::error_code failure;
    for (int attempt = 0; attempt < 1000 && !failure; ++attempt) {
        failure = log.audit("fileWrite /home/ann/some/long/path/of/a/file.txt", "Ann's iPhone");
        written += failure ? 0 : 1;
    }
    ASSERT_EQ(failure, std::errc::no_space_on_device);
    const std::string text = test::readFile(disk.path() / "audit.log");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "no fragment is left at the end";
    const auto lines = log.recentAudit(10'000);
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(written));
    for (const auto& line : lines) {
        EXPECT_EQ(fieldsOf(line).size(), line.find("paired") != std::string::npos ? 4u : 3u) << line;
    }

    // Said once however many lines are lost, by this log and by its copies (the pairing prompt
    // holds one); said to be over when a line is written again; said again when it starts again.
    // The lines lost are as long as the one that failed: a shorter one may still fit in the room
    // the log's last block has left, and a line written ends the episode.
    const std::optional<std::string> full = "Couldn't write the activity log: No space left on device.";
    const AuditLog copy = log;
    for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(log.audit("fileWrite /home/ann/some/long/path/of/a/file.txt", "Ann's iPhone"),
                  std::errc::no_space_on_device);
        EXPECT_EQ(copy.audit("pair-declined", "Ann's iPhone", "code compared on both screens, on a long line"),
                  std::errc::no_space_on_device);
    }
    EXPECT_EQ(reported(), (std::vector<std::optional<std::string>>{full}));
    std::filesystem::remove(filler);
    EXPECT_FALSE(copy.audit("power sleep", "Ann's iPhone"));
    EXPECT_FALSE(log.audit("power sleep", "Ann's iPhone"));
    EXPECT_EQ(reported(), (std::vector<std::optional<std::string>>{full, std::nullopt}));
    disk.fill("filler-2");
    for (int attempt = 0; attempt < 1000 && reported().size() < 3; ++attempt) {
        (void)log.audit("fileWrite /home/ann/some/long/path/of/a/file.txt", "Ann's iPhone");
    }
    EXPECT_EQ(reported(), (std::vector<std::optional<std::string>>{full, std::nullopt, full}));
}

TEST(AuditLog, AnUnopenableLogReportsAnErrorAndDestroysNothing)
{
    {
        SCOPED_TRACE("the folder does not exist: it is not created");
        const test::TempFolder folder;
        const AuditLog log = logAt(folder.path() / "missing");
        EXPECT_EQ(log.audit("removed", "Eve"), std::errc::no_such_file_or_directory);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
    }
    {
        SCOPED_TRACE("a folder stands where the log should be");
        const test::TempFolder folder;
        folder.write("audit.log/keep", "precious");
        const AuditLog log = logAt(folder.path());
        EXPECT_EQ(log.audit("removed", "Eve"), std::errc::is_a_directory);
        EXPECT_EQ(folder.read("audit.log/keep"), "precious");
        EXPECT_TRUE(log.recentAudit(10).empty());
    }
}

// The file exists but this process may not write it: the line is lost with an error, and
// the file is neither replaced by a new one nor emptied. As root, which may write any
// file, the attempt is made by a child process that has given up root.
TEST(AuditLog, ALogItMayNotWriteIsNeitherReplacedNorEmptied)
{
    const test::TempFolder folder;
    const std::string before = "2024-01-01T00:00:00Z\tOld\tremoved\n";
    const auto file = folder.write("audit.log", before);
    namespace fs = std::filesystem;
    fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const AuditLog log = logAt(folder.path());

    if (::geteuid() != 0) {
        EXPECT_EQ(log.audit("removed", "Eve"), std::errc::permission_denied);
    } else {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            constexpr uid_t nobody = 65534;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(2);
            ::_exit(log.audit("removed", "Eve") == std::errc::permission_denied ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not refused with permission denied, 2: could not drop root";
    }
    EXPECT_EQ(folder.read("audit.log"), before);
    EXPECT_EQ(log.recentAudit(10), std::vector<std::string>{"2024-01-01T00:00:00Z\tOld\tremoved"});
}

TEST(AuditLog, RecentLinesNewestFirst)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> content; // absent: no file
        std::size_t count;
        std::vector<std::string> expected;
    };
    std::string lines250;
    for (int i = 1; i <= 250; ++i)
        lines250 += "line " + std::to_string(i) + "\n";
    std::vector<std::string> newest200;
    for (int i = 250; i >= 51; --i)
        newest200.push_back("line " + std::to_string(i));
    const Case cases[] = {
        {"250 lines, 200 asked: 250 down to 51", lines250, 200, newest200},
        {"fewer lines than asked", "a\nb\n", 200, {"b", "a"}},
        {"blank lines are dropped", "a\n\n\nb\n\n", 200, {"b", "a"}},
        {"a last line without its line feed", "a\nb", 200, {"b", "a"}},
        {"none asked", "a\nb\n", 0, {}},
        {"no file", std::nullopt, 200, {}},
        {"empty file", "", 200, {}},
        {"a line of invalid UTF-8 is skipped", "a\n\xFF\nb\n", 200, {"b", "a"}},
        {"a character cut short is skipped", "a\nZo\xC3\nb\n", 200, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder folder;
        if (c.content)
            folder.write("audit.log", *c.content);
        EXPECT_EQ(logAt(folder.path()).recentAudit(c.count), c.expected);
    }
}

} // namespace
} // namespace lw
