#include "tests/support/tmux_server.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lw::test {

namespace {

using namespace std::chrono_literals;

// The process's TMUX_TMPDIR, made before main(). Under /tmp rather than $TMPDIR so the socket
// path stays well inside the 107 bytes a unix socket path may have.
class ProcessTmuxFolder
{
public:
    ProcessTmuxFolder()
    {
        std::string pattern = "/tmp/lw-tmux-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("lw-tmux folder");
            std::abort();
        }
        m_path = pattern;
        ::setenv("TMUX_TMPDIR", m_path.c_str(), 1);
        ::unsetenv("TMUX");
    }
    ~ProcessTmuxFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

ProcessTmuxFolder& processFolder()
{
    static ProcessTmuxFolder folder;
    return folder;
}

// Kills a server still running after the last test (one a test started through the host's code
// without a TmuxServer), while the runner can still be used.
class ServerReaper : public ::testing::Environment
{
public:
    void TearDown() override
    {
        if (std::filesystem::exists(TmuxServer::socket())) {
            if (const auto tmux = Shell::locate("tmux")) {
                Shell::run(*tmux, {"-S", TmuxServer::socket(), "kill-server"}, 10s);
            }
        }
    }
};

[[maybe_unused]] const bool installed = [] {
    processFolder();
    ::testing::AddGlobalTestEnvironment(new ServerReaper);
    return true;
}();

} // namespace

TmuxServer::TmuxServer()
{
    const auto tmux = Shell::locate("tmux");
    if (!tmux) {
        throw std::runtime_error("tmux is not installed (scripts/setup installs it)");
    }
    m_tmux = *tmux;
    // The socket's folder must exist before a "-S" run can start a server: tmux makes
    // $TMUX_TMPDIR/tmux-<uid> only for runs that find the socket themselves (the host's plain
    // `tmux ...`). Until one of those has run in this process, the server a "-S" run forks fails
    // to bind its socket and quits, while the client still exits with status 0. Owner-only, as
    // tmux wants it.
    const std::string folder = std::filesystem::path(socket()).parent_path();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("tmux socket folder " + folder + ": " + std::strerror(errno));
    }
    killServer();
}

TmuxServer::~TmuxServer()
{
    killServer();
}

std::string TmuxServer::socket()
{
    return processFolder().path() + "/tmux-" + std::to_string(::getuid()) + "/default";
}

Shell::Result TmuxServer::run(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> all{"-S", socket()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return Shell::run(m_tmux, all, 10s);
}

void TmuxServer::newSession(const std::string& name, const std::string& command) const
{
    std::vector<std::string> arguments{"new-session", "-d", "-s", name, "-x", "120", "-y", "30"};
    if (!command.empty()) {
        arguments.push_back(command);
    }
    const Shell::Result result = run(arguments);
    // tmux 3.3 exits with status 0 when the server it started could not make its socket ("error
    // creating <socket> (...)"), so its message is the only sign of failure.
    if (result.status != 0 || !result.err.empty()) {
        throw std::runtime_error("tmux new-session " + name + ": " + result.err);
    }
}

std::vector<std::string> TmuxServer::sessionNames() const
{
    const Shell::Result result = run({"list-sessions", "-F", "#{session_name}"});
    std::vector<std::string> names;
    if (result.status != 0) {
        return names;
    }
    std::string_view text = result.out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end != 0) {
            names.emplace_back(text.substr(0, end));
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return names;
}

std::string TmuxServer::capture(const std::string& target) const
{
    const Shell::Result result = run({"capture-pane", "-p", "-t", target});
    return result.status == 0 ? result.out : std::string{};
}

std::string TmuxServer::waitForText(const std::string& target, const std::string& text,
                                    std::chrono::milliseconds deadline) const
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        std::string shown = capture(target);
        if (shown.find(text) != std::string::npos || std::chrono::steady_clock::now() >= end) {
            return shown;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// The command runs in the job's folder, so "cd $TMUX_TMPDIR" puts the marker beside the server's
// socket folder without naming a path.
const std::string TmuxServer::hostileFormat = "#(cd $TMUX_TMPDIR;touch lwk-marker)#{pane_id}";
// Run, the command would leave its marker in the job's folder (the test's own) instead.
const std::string TmuxServer::hostileName = "#(touch lwk-marker)#{pane_id}";

bool TmuxServer::ranHostileFormat() const
{
    const std::filesystem::path folder = processFolder().path();
    const auto probe = folder / "lwk-probe";
    // new-session runs the jobs of its name's formats (display-message does not); the name is
    // "lwk-probe<n>" once expanded. tmux may drop a job whose client has already gone, so the
    // probe is tried a few times before concluding that no job runs.
    for (int attempt = 0; attempt < 5 && !std::filesystem::exists(probe); ++attempt) {
        const std::string name = "lwk-probe" + std::to_string(attempt);
        const bool started = run({"new-session", "-d", "-s", name + "#(cd $TMUX_TMPDIR;touch lwk-probe)", "cat"}).status == 0;
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (started && !std::filesystem::exists(probe) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        run({"kill-session", "-t", "=" + name});
    }
    EXPECT_TRUE(std::filesystem::exists(probe)) << "tmux ran no format job";
    std::filesystem::remove(probe);
    return std::filesystem::remove(folder / "lwk-marker");
}

void TmuxServer::killServer() const
{
    if (std::filesystem::exists(socket())) {
        run({"kill-server"});
    }
}

} // namespace lw::test
