#include "host/machine/shell.h"
#include "platform/utf8.h"
#include "tests/support/fake_programs.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using test::ScopedVariable;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string fixtures = std::string(LW_FIXTURES_DIR) + "/shell";

// Enough to outgrow a pipe (64 KiB) many times over, in both directions.
constexpr std::size_t bigSize = 4 * 1024 * 1024;

// A private folder of string paths, with files made at a given mode.
class ShellFolder
{
public:
    const std::string& path() const { return m_path; }

    std::string file(const std::string& name, const std::string& content, mode_t mode) const
    {
        const auto path = m_folder.write(name, content);
        ::chmod(path.c_str(), mode);
        return path.string();
    }

    std::string folder(const std::string& name) const
    {
        std::string path = m_path + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }

private:
    test::TempFolder m_folder;
    std::string m_path = m_folder.path().string();
};

class ScopedWorkingFolder
{
public:
    explicit ScopedWorkingFolder(const std::string& folder) : m_old(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~ScopedWorkingFolder() { std::filesystem::current_path(m_old); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

private:
    std::filesystem::path m_old;
};

std::string script(const std::string& body)
{
    return "#!/bin/sh\n" + body + "\n";
}

// Text of every size class (1 to 4 bytes per character) so a corrupted byte anywhere shows.
std::string sampleText(std::size_t size, char seed)
{
    const std::string fragments[] = {std::string(1, seed), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                     "\n"};
    std::string text;
    text.reserve(size + 4);
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += fragments[(i * 7 + static_cast<std::size_t>(seed)) % 5];
    }
    return text;
}

std::map<std::string, std::string> parseEnvironment(const std::string& text)
{
    std::map<std::string, std::string> variables;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) {
            variables[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return variables;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> fragments;
    std::stringstream stream(text);
    for (std::string fragment; std::getline(stream, fragment, separator);) {
        fragments.push_back(fragment);
    }
    return fragments;
}

// ---- Lookup ----

TEST(ShellLookup, SearchesOnlyTheFolderListInOrder)
{
    ShellFolder temp;
    const std::string first = temp.folder("first");
    const std::string second = temp.folder("second");
    const std::string run = script("exit 0");
    temp.file("first/both", run, 0755);
    temp.file("second/both", run, 0755);
    temp.file("second/later", run, 0755);
    temp.file("first/plain", run, 0644);
    temp.file("second/plain", run, 0755);
    temp.folder("first/dir");
    temp.file("second/dir", run, 0755);
    temp.file("first/sub/tool", run, 0755);
    // Only reachable through a relative folder or the current folder, which are never searched.
    temp.file("relative/hidden", run, 0755);
    temp.file("here", run, 0755);
    ScopedWorkingFolder working(temp.path());
    Shell::SearchPathOverride folders(":" + first + "::relative:" + second + ":");

    struct Case
    {
        const char* name;
        std::string program;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"first folder wins", "both", first + "/both"},
        {"later folder", "later", second + "/later"},
        {"file without execute permission skipped", "plain", second + "/plain"},
        {"directory skipped", "dir", second + "/dir"},
        {"inner slash tried inside each folder", "sub/tool", first + "/sub/tool"},
        {"inner slash that no folder holds", "bin/true", std::nullopt},
        {"relative folder entry ignored", "hidden", std::nullopt},
        {"current folder never tried", "here", std::nullopt},
        {"not anywhere", "nosuch", std::nullopt},
        {"empty name", "", std::nullopt},
        {"NUL inside the name", std::string("both\0x", 6), std::nullopt},
        {"absolute executable", "/bin/sh", "/bin/sh"},
        {"absolute without execute permission", first + "/plain", std::nullopt},
        {"absolute directory", first + "/dir", std::nullopt},
        {"absolute missing", "/nonexistent/tool", std::nullopt},
        {"absolute path is not searched in the list", "/both", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Shell::locate(c.program), c.found);
    }
}

TEST(ShellLookup, FixedFolderListInItsOrder)
{
    const std::string home = std::getenv("HOME");
    const std::vector<std::string> expected = {
        "/opt/homebrew/bin",
        "/opt/homebrew/sbin",
        "/usr/local/bin",
        "/usr/bin",
        "/bin",
        "/usr/sbin",
        "/sbin",
        home + "/.local/bin",
        home + "/.bun/bin",
        home + "/.cargo/bin",
        "/home/linuxbrew/.linuxbrew/bin",
    };
    EXPECT_EQ(split(Shell::searchPath(), ':'), expected);
    // The fixed list finds real programs by name.
    EXPECT_EQ(Shell::run("true", {}, 10s).status, 0);
}

// ---- Outcomes that start nothing or cannot start ----

TEST(ShellRun, NotFoundAndLaunchFailures)
{
    ShellFolder temp;
    // tmux present only where the runner must not look: the inherited PATH and the current folder.
    const std::string marker = temp.path() + "/started";
    const std::string elsewhere = temp.folder("elsewhere");
    temp.file("elsewhere/tmux", script("touch '" + marker + "'"), 0755);
    temp.file("tmux", script("touch '" + marker + "'"), 0755);
    ScopedVariable path("PATH", elsewhere + ":" + std::getenv("PATH"));
    ScopedWorkingFolder working(temp.path());
    test::FakePrograms fakes;
    const std::string aFile = temp.file("a-file", "", 0644);

    struct Case
    {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::optional<std::string> cwd;
        Shell::Result expected;
    };
    const Case cases[] = {
        {"only on the inherited PATH", "tmux", {}, {}, {127, "", "tmux is not installed"}},
        {"unknown name", "nosuch", {"x"}, {}, {127, "", "nosuch is not installed"}},
        {"inner slash", "bin/true", {}, {}, {127, "", "bin/true is not installed"}},
        {"empty name", "", {}, {}, {127, "", "No program name was given"}},
        {"absolute path without execute permission",
         fixtures + "/not-executable",
         {},
         {},
         {127, "", fixtures + "/not-executable is not installed"}},
        {"absolute path to a program that succeeds", "/bin/true", {}, {}, {0, "", ""}},
        {"missing working folder",
         "/bin/true",
         {},
         temp.path() + "/gone",
         {126, "", "No such file or directory"}},
        {"working folder taken literally, no ~",
         "/bin/true",
         {},
         "~",
         {126, "", "No such file or directory"}},
        {"working folder is a file", "/bin/true", {}, aFile, {126, "", "Not a directory"}},
        {"not a program", fixtures + "/bad-format", {}, {}, {126, "", "Exec format error"}},
        {"interpreter missing", fixtures + "/no-interpreter", {}, {}, {126, "", "No such file or directory"}},
        {"NUL inside an argument", "/bin/echo", {std::string("a\0b", 3)}, {}, {126, "", "Invalid argument"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell::Options options;
        options.cwd = c.cwd;
        EXPECT_EQ(Shell::run(c.program, c.arguments, 10s, options), c.expected);
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a tmux outside the folder list was started";
    EXPECT_TRUE(fakes.calls().empty());
}

// ---- Running ----

TEST(ShellRun, ArgumentsReachTheProgramAsAVector)
{
    test::FakePrograms fakes;
    fakes.add("tool", {.out = "listed\n", .err = "warned\n", .exitCode = 3});
    const std::vector<std::string> arguments = {"two words", "", "$HOME", "a'quote", "*", "line\nbreak"};

    EXPECT_EQ(Shell::run("tool", arguments, 10s), (Shell::Result{3, "listed\n", "warned\n"}));
    EXPECT_EQ(Shell::run("tool", {"again"}, 10s).status, 3);
    const std::vector<test::FakePrograms::Call> expected = {{"tool", arguments}, {"tool", {"again"}}};
    EXPECT_EQ(fakes.calls(), expected);
}

TEST(ShellRun, TimeOutStopsTheWholeProgram)
{
    // The fixture sleeps in a child of its own: the run only returns early when that grandchild is
    // stopped too, since it holds the output open.
    Shell::Options options;
    options.grace = 20s;
    const auto start = Clock::now();
    Shell::Result result = Shell::run(fixtures + "/sleeper", {}, 500ms, options);
    const auto took = Clock::now() - start;

    EXPECT_EQ(result, (Shell::Result{15, "started\n", ""}));
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 10s);
}

TEST(ShellRun, ProgramIgnoringTheTimeOutIsKilledAfterTheGrace)
{
    Shell::Options options;
    options.grace = 300ms;
    const auto start = Clock::now();
    Shell::Result result = Shell::run(fixtures + "/stubborn", {}, 300ms, options);
    const auto took = Clock::now() - start;

    EXPECT_EQ(result, (Shell::Result{9, "ready\n", ""}));
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 10s);
}

TEST(ShellRun, BackgroundChildHoldingTheOutputDoesNotHangTheCaller)
{
    Shell::Options options;
    options.grace = 300ms;
    const auto start = Clock::now();
    Shell::Result result =
        Shell::run("/bin/sh", {"-c", "/bin/sleep 30 & echo hi; echo $! >&2"}, 60s, options);
    const auto took = Clock::now() - start;
    // Left running on purpose (no time-out passed): stop it here.
    ::kill(std::stoi(result.err), SIGKILL);

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "hi\n");
    EXPECT_LT(took, 10s);
}

TEST(ShellRun, BothStreamsLargerThanAPipeArriveWhole)
{
    const std::string size = std::to_string(bigSize);
    Shell::Result result =
        Shell::run("/bin/sh",
                   {"-c", "/usr/bin/yes out | /usr/bin/head -c " + size +
                              " & /usr/bin/yes err | /usr/bin/head -c " + size + " >&2 & wait"},
                   60s);

    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.out.size(), bigSize);
    ASSERT_EQ(result.err.size(), bigSize);
    std::string outLines;
    std::string errLines;
    for (std::size_t i = 0; outLines.size() < bigSize; ++i) {
        outLines += "out\n";
        errLines += "err\n";
    }
    EXPECT_TRUE(result.out == outLines.substr(0, bigSize));
    EXPECT_TRUE(result.err == errLines.substr(0, bigSize));
}

// Whether the process `pid` is gone: no longer in the process table, or a zombie its new parent
// has not reaped yet.
bool runnerChildGone(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(ShellRun, OutputPastTheLimitIsNotReadAndEndsTheProgram)
{
    struct Case
    {
        const char* what;
        std::string command; // for /bin/sh -c; writes the pid that must be gone into "$1"
        std::optional<std::string> input;
        std::size_t limit;
        bool tooLarge;
        std::size_t outBytes;
    };
    const std::string big(4 * 1024 * 1024, 'i');
    const Case cases[] = {
        {"an endless writer", "echo $$ > \"$1\"; exec /usr/bin/yes", std::nullopt, 100'000, true, 100'000},
        {"a grandchild that writes is ended with its group", "/usr/bin/yes & echo $! > \"$1\"; wait",
         std::nullopt, 100'000, true, 100'000},
        {"both streams count together",
         "echo $$ > \"$1\"; /usr/bin/head -c 600 /dev/zero; /usr/bin/head -c 600 /dev/zero >&2", std::nullopt,
         1'000, true, 600},
        {"exactly the limit is whole",
         "echo $$ > \"$1\"; /usr/bin/head -c 500 /dev/zero; /usr/bin/head -c 500 /dev/zero >&2", std::nullopt,
         1'000, false, 500},
        {"an echo of large input stops at the limit", "echo $$ > \"$1\"; exec /bin/cat", big, 65'536, true,
         65'536},
        {"no output with a limit of nothing", "echo $$ > \"$1\"", std::nullopt, 0, false, 0},
        {"one byte past a limit of nothing", "echo $$ > \"$1\"; printf x", std::nullopt, 0, true, 0},
    };
    test::TempFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string pidFile = (folder / "pid").string();
        std::filesystem::remove(pidFile);
        Shell::Options options;
        options.outputLimit = c.limit;
        options.input = c.input;
        const auto start = Clock::now();
        const Shell::Result result = Shell::run("/bin/sh", {"-c", c.command, "sh", pidFile}, 60s, options);
        EXPECT_LT(Clock::now() - start, 20s);

        EXPECT_EQ(result.outputTooLarge, c.tooLarge);
        EXPECT_EQ(result.out.size(), c.outBytes);
        if (c.tooLarge) {
            EXPECT_EQ(result.status, SIGKILL);
            EXPECT_EQ(result.err, Shell::outputTooLargeText);
            EXPECT_TRUE(Shell::replyText(result) == std::string(Shell::outputTooLargeText));
        } else {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out.size() + result.err.size(), c.outBytes * (c.limit == 0 ? 1 : 2));
        }
        std::string pid;
        std::ifstream(pidFile) >> pid;
        ASSERT_FALSE(pid.empty());
        const auto deadline = Clock::now() + 5s;
        while (!runnerChildGone(pid) && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(runnerChildGone(pid)) << pid;
    }
}

TEST(ShellRun, StandardInput)
{
    const std::string big = sampleText(bigSize, 'a');
    struct Case
    {
        const char* name;
        std::string program;
        std::optional<std::string> input;
        std::string out;
    };
    const Case cases[] = {
        {"empty input is end of file at once", "/bin/cat", std::string(), ""},
        {"absent input is the null device", "/bin/cat", std::nullopt, ""},
        {"input larger than a pipe echoed back whole", "/bin/cat", big, big},
        {"program that never reads: the rest is dropped, the host survives", "/bin/true", big, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shell::Options options;
        options.input = c.input;
        Shell::Result result = Shell::run(c.program, {}, 60s, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.out == c.out) << result.out.size() << " bytes instead of " << c.out.size();
        EXPECT_EQ(result.err, "");
    }
}

TEST(ShellRun, InvalidUtf8OutputIsReplaced)
{
    Shell::Result result =
        Shell::run("/usr/bin/printf", {"ok \\303\\050 \\355\\240\\200 \\360\\237\\230"}, 10s);
    EXPECT_EQ(result.out, "ok \uFFFD( \uFFFD\uFFFD\uFFFD \uFFFD");
}

// ---- What a child inherits ----

TEST(ShellEnvironment, BuiltFromTheHostsWithFixedValues)
{
    {
        ScopedVariable term("TERM", "dumb");
        ScopedVariable lang("LANG", "de_DE.UTF-8");
        ScopedVariable path("PATH", "/custom/bin:/usr/bin");
        ScopedVariable other("LW_SHELL_TEST", "kept as it is");
        auto variables = Shell::environment();
        EXPECT_EQ(variables["TERM"], "xterm-256color");
        EXPECT_EQ(variables["LANG"], "de_DE.UTF-8");
        EXPECT_EQ(variables["PATH"], Shell::searchPath() + ":/custom/bin:/usr/bin");
        EXPECT_EQ(split(variables["PATH"], ':').front(), "/opt/homebrew/bin");
        EXPECT_EQ(variables["LW_SHELL_TEST"], "kept as it is");
    }
    {
        ScopedVariable lang("LANG", std::nullopt);
        ScopedVariable path("PATH", std::nullopt);
        auto variables = Shell::environment();
        EXPECT_EQ(variables["LANG"], "C.UTF-8");
        // No ":" after the list: an empty element would mean the current folder.
        EXPECT_EQ(variables["PATH"], Shell::searchPath());
    }
}

TEST(ShellEnvironment, ChildGetsExactlyThatEnvironmentPlusAddedVariables)
{
    ScopedVariable term("TERM", "vt100");
    Shell::Options options;
    options.addedEnvironment = {{"GIT_INDEX_FILE", "/tmp/index copy"}, {"TERM", "overridden"}};
    Shell::Result result = Shell::run("/usr/bin/env", {}, 10s, options);

    auto expected = Shell::environment();
    expected["GIT_INDEX_FILE"] = "/tmp/index copy";
    expected["TERM"] = "overridden";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(parseEnvironment(result.out), expected);

    Shell::Options bad;
    bad.addedEnvironment = {{"A=B", "x"}};
    EXPECT_EQ(Shell::run("/usr/bin/env", {}, 10s, bad), (Shell::Result{126, "", "Invalid argument"}));
}

TEST(ShellRun, ChildStartsWithDefaultSignalsAndAnEmptyMask)
{
    // The host ignores SIGPIPE process-wide; ignored signals and the mask would otherwise survive exec.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe
    {
    };
    struct sigaction oldUser
    {
    };
    ::sigaction(SIGPIPE, &ignore, &oldPipe);
    ::sigaction(SIGUSR1, &ignore, &oldUser);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t oldMask;
    ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);

    Shell::Result result = Shell::run("/bin/cat", {"/proc/self/status"}, 10s);

    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::sigaction(SIGUSR1, &oldUser, nullptr);
    std::smatch ignored;
    ASSERT_TRUE(std::regex_search(result.out, ignored, std::regex(R"(\nSigIgn:\t([0-9a-f]+)\n)")))
        << result.out;
    // Signals 1 to 31 all at their defaults. 32 and 33 are the C library's own, which its spawn
    // leaves ignored and every program linked with it handles again at start-up.
    EXPECT_EQ(std::stoull(ignored[1], nullptr, 16) & 0x7FFFFFFFull, 0u) << result.out;
    EXPECT_NE(result.out.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << result.out;
}

TEST(ShellRun, ChildInheritsOnlyItsStandardStreams)
{
    // Opened without close-on-exec on purpose: even a descriptor some library leaks stays home.
    int socketFd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socketFd, 1), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);

    Shell::Result result = Shell::run("/bin/ls", {"-l", "/proc/self/fd/"}, 10s);
    ::close(socketFd);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);

    ASSERT_EQ(result.status, 0) << result.err;
    std::map<int, std::string> open;
    const std::regex entry(R"((\d+) -> (.*))");
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, entry)) {
            open[std::stoi(match[1])] = match[2];
        }
    }
    // 3 is the folder ls itself is listing.
    ASSERT_EQ(open.size(), 4u) << result.out;
    EXPECT_EQ(open[0], "/dev/null");
    EXPECT_EQ(open[1].rfind("pipe:", 0), 0u);
    EXPECT_EQ(open[2].rfind("pipe:", 0), 0u);
    EXPECT_NE(open[3].find("/fd"), std::string::npos);
}

TEST(ShellRun, LongLivedChildHoldsNoPipeOfTheHost)
{
    // A server a command leaves behind (the tmux server outlives its first command) must not keep
    // another run's pipe open, or that run never sees end of file.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    Shell::Result result =
        Shell::run("/bin/sh", {"-c", "/bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $!"}, 10s);
    ASSERT_EQ(result.status, 0);
    ::close(pipeFds[1]);

    pollfd readEnd{pipeFds[0], POLLIN, 0};
    // Readable at once means end of file: no one else holds the write end.
    EXPECT_EQ(::poll(&readEnd, 1, 0), 1);
    ::close(pipeFds[0]);
    ::kill(std::stoi(result.out), SIGKILL);
}

// ---- Many at once ----

TEST(ShellRun, ManyRunsFromManyThreadsAtOnce)
{
    constexpr int runs = 16;
    std::vector<std::string> inputs;
    for (int i = 0; i < runs; ++i) {
        inputs.push_back(sampleText(256 * 1024, static_cast<char>('a' + i)));
    }
    std::vector<Shell::Result> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
            Shell::Options options;
            options.input = inputs[i];
            results[i] = Shell::run("/bin/cat", {}, 60s, options);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, 0);
        EXPECT_TRUE(results[i].out == inputs[i]);
    }
}

// A pool with fewer threads than runs: each run holds one thread and never waits on another job,
// so the queued ones still complete.
class SmallPool
{
public:
    explicit SmallPool(int threads)
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { work(); });
        }
    }
    ~SmallPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto& thread : m_threads) {
            thread.join();
        }
    }
    SmallPool(const SmallPool&) = delete;
    SmallPool& operator=(const SmallPool&) = delete;

    Shell::Executor executor()
    {
        return [this](Shell::Job job) {
            {
                std::lock_guard lock(m_mutex);
                m_jobs.push_back(std::move(job));
            }
            m_wake.notify_one();
        };
    }

private:
    void work()
    {
        for (;;) {
            Shell::Job job;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
                if (m_jobs.empty()) {
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Shell::Job> m_jobs;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

TEST(ShellRunAsync, CompletesEveryCallerExactlyOnce)
{
    constexpr int runs = 16;
    // Shared with the completions: the default pool outlives this test, and the wait below may
    // give up before its run completes.
    struct Completions
    {
        std::mutex mutex;
        std::condition_variable done;
        std::map<int, std::vector<Shell::Result>> results;
    };
    const auto completions = std::make_shared<Completions>();
    const auto complete = [completions](int index) {
        return [completions, index](Shell::Result result) {
            std::lock_guard lock(completions->mutex);
            completions->results[index].push_back(std::move(result));
            completions->done.notify_all();
        };
    };
    {
        SmallPool pool(2);
        for (int i = 0; i < runs; ++i) {
            Shell::runAsync("/bin/sh", {"-c", "/bin/sleep 0.05; echo " + std::to_string(i)}, 10s, {},
                            complete(i), pool.executor());
        }
        // The default pool, too.
        Shell::runAsync("nosuch", {}, 10s, {}, complete(runs));
        std::unique_lock lock(completions->mutex);
        ASSERT_TRUE(
            completions->done.wait_for(lock, 60s, [&] { return completions->results.size() == runs + 1; }));
    }
    auto& results = completions->results;
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(results[i].size(), 1u);
        EXPECT_EQ(results[i][0], (Shell::Result{0, std::to_string(i) + "\n", ""}));
    }
    ASSERT_EQ(results[runs].size(), 1u);
    EXPECT_EQ(results[runs][0], (Shell::Result{127, "", "nosuch is not installed"}));
}

// ---- Texts ----

TEST(ShellReplyText, ChoosesTrimsAndCutsTheFailureText)
{
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"; // one character, two code points
    const std::string accented = "e\xCC\x81";                    // "e" + combining acute
    struct Case
    {
        const char* name;
        Shell::Result result;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"success whatever the streams hold", {0, "out", "warning"}, std::nullopt},
        {"error text trimmed, output ignored", {1, "some output", "  boom \n"}, "boom"},
        {"empty error text: the trimmed output", {2, "\n\t listing failed \r\n", ""}, "listing failed"},
        {"a lone line break still wins over the output", {1, "output", "\n"}, ""},
        {"not installed", {127, "", "tmux is not installed"}, "tmux is not installed"},
        {"Unicode spaces at the ends", {1, "", "\xC2\xA0\xE3\x80\x80 x y \xE2\x80\xA8\xC2\x85"}, "x y"},
        {"1000 characters keep 400", {1, "", std::string(1000, 'x')}, std::string(400, 'x')},
        {"cut after a flag keeps it whole",
         {1, "", std::string(399, 'x') + flag + "yz"},
         std::string(399, 'x') + flag},
        {"cut after an accented letter keeps its mark",
         {1, "", std::string(399, 'x') + accented + "z"},
         std::string(399, 'x') + accented},
        {"exactly 400",
         {1, "", std::string(398, 'x') + flag + accented},
         std::string(398, 'x') + flag + accented},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Shell::replyText(c.result), c.text);
    }
}

TEST(Utf8Text, ReplacesEachMaximalInvalidSubpart)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"valid text unchanged", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"truncated two-byte", "\xC3\x28", "\uFFFD("},
        {"truncated three-byte", "\xE2\x82\x28", "\uFFFD("},
        {"truncated four-byte at the end", "\xF0\x9F\x98", "\uFFFD"},
        {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation",
         "a\x80"
         "b",
         "a\uFFFDb"},
        {"never a lead byte", "\xFF\xFE", "\uFFFD\uFFFD"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toValidUtf8(c.bytes), c.text);
    }
}

TEST(ExpandPath, ExpandsOnlyALeadingTilde)
{
    ScopedVariable home("HOME", "/home/tester");
    struct Case
    {
        const char* name;
        std::string path;
        std::string expanded;
    };
    const Case cases[] = {
        {"empty counts as ~", "", "/home/tester"},
        {"lone tilde", "~", "/home/tester"},
        {"inside home", "~/code/app", "/home/tester/code/app"},
        {"another user", "~root", "/root"},
        {"inside another user's home", "~root/x", "/root/x"},
        {"unknown user unchanged", "~no-such-user-lw/x", "~no-such-user-lw/x"},
        {"tilde later on unchanged", "/srv/~/x", "/srv/~/x"},
        {"relative path unchanged", "code/~", "code/~"},
        {"absolute path unchanged", "/etc", "/etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(expandPath(c.path), c.expanded);
    }
}

} // namespace
} // namespace lw
