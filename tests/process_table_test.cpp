// The process table over a fixture /proc tree and over the real one.

#include "host/machine/process_sampler.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;

// A /proc/<pid>/stat line with the given name and times (ticks).
std::string statLine(int pid, const std::string& comm, std::uint64_t utime, std::uint64_t stime, std::uint64_t start)
{
    return std::to_string(pid) + " (" + comm + ") S 1 1 1 0 -1 4194304 0 0 0 0 " + std::to_string(utime) + " " +
           std::to_string(stime) + " 0 0 20 0 1 0 " + std::to_string(start) + " 1000 10 0 0 0\n";
}

// The processor time a live process has used so far, in seconds (user and system, all threads).
double childSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    std::uint64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            ticks += std::stoull(field); // utime, then stime
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::uint32_t uidWithoutEntry()
{
    for (std::uint32_t uid = 4242;; ++uid) {
        if (::getpwuid(uid) == nullptr) {
            return uid;
        }
    }
}

class FixtureProc
{
public:
    FixtureProc() { m_root.write("proc/stat", "cpu  1 2 3 4 5 6 7 0 0 0\nbtime 1700000000\n"); }

    void add(int pid, const std::string& comm, std::uint64_t cpuTicks, std::uint64_t rssPages, std::uint32_t uid,
             const std::optional<std::string>& exe, bool status = true)
    {
        const fs::path folder = fs::path("proc") / std::to_string(pid);
        m_root.write(folder / "stat", statLine(pid, comm, cpuTicks, 0, 250));
        m_root.write(folder / "statm", "1000 " + std::to_string(rssPages) + " 5 1 0 20 0\n");
        if (status) {
            m_root.write(folder / "status", "Name:\tx\nUid:\t0\t" + std::to_string(uid) + "\t0\t0\n");
        }
        if (exe) {
            fs::create_symlink(*exe, m_root / folder / "exe");
        }
    }
    void setCpu(int pid, const std::string& comm, std::uint64_t cpuTicks)
    {
        m_root.write(fs::path("proc") / std::to_string(pid) / "stat", statLine(pid, comm, cpuTicks, 0, 250));
    }
    StatsSource source() const { return StatsSource(m_root.path()); }

private:
    test::TempFolder m_root;
};

const ProcessRow* find(const std::vector<ProcessRow>& rows, std::int32_t pid)
{
    for (const auto& row : rows) {
        if (row.pid == pid) {
            return &row;
        }
    }
    return nullptr;
}

TEST(ProcessTable, FixtureRowsNamesUsersAndSkips)
{
    FixtureProc proc;
    const std::uint32_t stranger = uidWithoutEntry();
    proc.add(10, "a) (b c", 0, 3, 0, "/usr/bin/weird");
    proc.add(11, "python3", 0, 2, stranger, "/usr/bin/python3.11 (deleted)");
    proc.add(12, "kworker/0:1", 0, 1, 0, std::nullopt);
    proc.add(13, "no-status", 0, 1, 0, "/bin/true", false);
    proc.add(14, "Notes", 0, 1, 0, "/Applications/Notes.app/Contents/MacOS/Notes");
    proc.add(15, "helper", 0, 1, 0, "/Applications/Notes.app/Contents/MacOS/sub/helper-tool");
    const long pageSize = ::sysconf(_SC_PAGESIZE);

    ProcessTable table(proc.source(), [] { return std::uint64_t{1'000'000'000}; });
    const auto rows = table.sample(false, 100);
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(find(rows, 13), nullptr) << "an unreadable status leaves the process out";

    struct Case
    {
        std::int32_t pid;
        const char* name;
        const char* command;
    };
    const Case cases[] = {
        {10, "a) (b c", "/usr/bin/weird"},
        {11, "python3.11", "/usr/bin/python3.11"},
        {12, "kworker/0:1", ""},
        {14, "Notes", "/Applications/Notes.app/Contents/MacOS/Notes"},
        {15, "helper-tool", "/Applications/Notes.app/Contents/MacOS/sub/helper-tool"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        const ProcessRow* row = find(rows, c.pid);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->name, c.name);
        EXPECT_EQ(row->command, c.command);
        EXPECT_EQ(row->cpu, 0) << "the first sample has nothing to compare with";
        ASSERT_TRUE(row->started.has_value());
        EXPECT_EQ(row->started->seconds, 1700000000.0 + 250 / ::sysconf(_SC_CLK_TCK));
    }
    EXPECT_EQ(find(rows, 10)->memory, 3u * static_cast<std::uint64_t>(pageSize));
    EXPECT_EQ(find(rows, 11)->user, std::to_string(stranger));
    EXPECT_EQ(table.userName(stranger), std::to_string(stranger));
    EXPECT_EQ(find(rows, 10)->user, table.userName(0));
    // Memory decides among equal shares, larger first.
    EXPECT_EQ(rows.front().pid, 10);
    EXPECT_EQ(rows[1].pid, 11);
}

TEST(ProcessTable, CpuShareAgainstThePreviousSample)
{
    FixtureProc proc;
    proc.add(20, "busy", 100, 1, 0, "/bin/busy");
    proc.add(21, "idle", 100, 9, 0, "/bin/idle");
    proc.add(22, "reused", 500, 1, 0, "/bin/reused");
    std::atomic<std::uint64_t> now{5'000'000'000};
    ProcessTable table(proc.source(), [&] { return now.load(); });
    table.sample(false, 100);

    const long ticks = ::sysconf(_SC_CLK_TCK);
    now += 1'000'000'000;
    proc.setCpu(20, "busy", 100 + static_cast<std::uint64_t>(2 * ticks)); // two cores for one second
    proc.setCpu(22, "reused", 10);                                        // a new process under the id
    proc.add(23, "newcomer", 900, 1, 0, "/bin/newcomer");
    auto rows = table.sample(false, 100);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_NEAR(find(rows, 20)->cpu, 200.0, 1e-9);
    EXPECT_EQ(find(rows, 21)->cpu, 0);
    EXPECT_EQ(find(rows, 22)->cpu, 0) << "a time that went down is a reused id";
    EXPECT_EQ(find(rows, 23)->cpu, 0) << "a process new since the last sample";
    EXPECT_EQ(rows.front().pid, 20);

    // The same clock reading again: no time has passed, so no share.
    rows = table.sample(false, 100);
    EXPECT_EQ(find(rows, 20)->cpu, 0);

    rows = table.sample(true, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.front().pid, 21) << "by memory, cpu ignored";
}

TEST(ProcessTable, OrderAndShareRules)
{
    auto row = [](double cpu, std::uint64_t memory) {
        ProcessRow r;
        r.cpu = cpu;
        r.memory = memory;
        return r;
    };
    struct Case
    {
        const char* name;
        ProcessRow a;
        ProcessRow b;
        bool byMemory;
        bool aFirst;
        bool bFirst;
    };
    const Case cases[] = {
        {"higher cpu first", row(5, 1), row(1, 9), false, true, false},
        {"equal cpu, more memory first", row(1, 1), row(1, 9), false, false, true},
        {"by memory ignores cpu", row(50, 1), row(1, 9), true, false, true},
        {"full tie keeps order", row(1, 1), row(1, 1), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessTable::order(c.a, c.b, c.byMemory), c.aFirst);
        EXPECT_EQ(ProcessTable::order(c.b, c.a, c.byMemory), c.bFirst);
    }
    EXPECT_EQ(ProcessTable::cpuShare(10, 100, 0, 100), 0) << "a reading not older than the last";
    EXPECT_EQ(ProcessTable::cpuShare(10, 100, 0, 200), 0);
    EXPECT_EQ(ProcessTable::cpuShare(5, 200, 10, 100), 0);
    EXPECT_DOUBLE_EQ(ProcessTable::cpuShare(150, 200, 100, 100), 50.0);
}

TEST(ProcessTable, RealProcFirstSampleZeroThenBusyChildAboveOneCore)
{
    ProcessTable table;
    auto rows = table.sample(false, 500);
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
        EXPECT_EQ(r.cpu, 0) << r.pid;
        EXPECT_GT(r.pid, 0);
    }
    const auto byMemory = table.sample(true, 500);
    const ProcessRow* self = find(byMemory, ::getpid());
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->command, fs::read_symlink("/proc/self/exe").string());
    EXPECT_GT(self->memory, 0u);

    EXPECT_EQ(table.sample(false, 10).size(), 10u);

    double load[1] = {0};
    if (std::thread::hardware_concurrency() < 2 || !fs::exists("/usr/bin/perl")) {
        GTEST_SKIP() << "needs two cores and perl";
    }
    // Two spinning threads in one process; on a machine with far more runnable work than cores
    // they could not get two cores' worth of time, so the figure would say nothing.
    if (::getloadavg(load, 1) == 1 && load[0] > 2.0 * std::thread::hardware_concurrency()) {
        GTEST_SKIP() << "the machine is too busy to give a child two cores (load " << load[0] << ")";
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/usr/bin/perl", "perl", "-Mthreads", "-e", "threads->create(sub { 1 while 1 }); 1 while 1",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto started = std::chrono::steady_clock::now();
    table.sample(false, 500);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rows = table.sample(false, 500);
    // How many cores the child really had, from the kernel's own count of its time: other work
    // on a small machine (tests run side by side) may leave it less than two.
    const double cores = childSeconds(child) / std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const ProcessRow* busy = find(rows, child);
    ASSERT_NE(busy, nullptr);
    if (cores < 1.3) {
        GTEST_SKIP() << "the child got only " << cores << " cores";
    }
    EXPECT_GT(busy->cpu, 110.0) << "two spinning threads count beyond one core (" << cores << " cores)";
}

TEST(ProcessTable, SamplesFromTwoThreadsAtOnce)
{
    ProcessTable table;
    std::vector<std::size_t> sizes(2);
    std::thread a([&] {
        for (int i = 0; i < 5; ++i) {
            sizes[0] += table.sample(false, 50).size();
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 5; ++i) {
            sizes[1] += table.sample(true, 50).size();
        }
    });
    a.join();
    b.join();
    EXPECT_GT(sizes[0], 0u);
    EXPECT_GT(sizes[1], 0u);
    for (const auto& row : table.sample(false, 500)) {
        EXPECT_GE(row.cpu, 0);
    }
}

TEST(ProcessTable, ATableThatCantBeReadIsAnErrorNotAnEmptyList)
{
    struct Case
    {
        const char* name;
        std::function<void(const fs::path& root)> make;
        std::optional<std::string> sentence; // absent: read, no error
        std::size_t rows = 0;
    } const cases[] = {
        {"no /proc", [](const fs::path&) {}, "Couldn't read the process table: No such file or directory"},
        // A loop of links can't be opened even by root, as /proc can't without a descriptor left.
        {"/proc can't be opened", [](const fs::path& root) { fs::create_symlink("proc", root / "proc"); },
         "Couldn't read the process table: Too many levels of symbolic links"},
        {"no process can be read",
         [](const fs::path& root) {
             fs::create_directories(root / "proc/10/stat");
             test::writeFile(root / "proc/10/status", "Uid:\t0\t0\t0\t0\n");
         },
         "Couldn't read the process table: Is a directory"},
        {"the only process ended meanwhile",
         [](const fs::path& root) { fs::create_directories(root / "proc/10"); }, std::nullopt},
        {"one process read, one not",
         [](const fs::path& root) {
             fs::create_directories(root / "proc/10/stat");
             fs::create_directories(root / "proc/11");
             test::writeFile(root / "proc/11/stat", statLine(11, "ok", 0, 0, 250));
             test::writeFile(root / "proc/11/status", "Uid:\t0\t0\t0\t0\n");
         },
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder root;
        c.make(root.path());
        ProcessTable table{StatsSource(root.path())};
        try {
            EXPECT_EQ(table.sample(false, 10).size(), c.rows);
            EXPECT_FALSE(c.sentence) << "no error";
        } catch (const ListingUnavailable& failure) {
            EXPECT_EQ(failure.what(), c.sentence.value_or("no error"));
        }
    }
}

} // namespace
} // namespace lw
