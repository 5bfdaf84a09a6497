#pragma once

// Starting real programs from tests: run one to its end, or start a daemon and stop it later
// by the pid recorded at start. Children die with the test process (PR_SET_PDEATHSIG), so a
// crashed test leaves no daemon behind.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace lw::nettest {

struct ProgramResult
{
    int exitCode = -1;  // -1 when it did not end by itself before the deadline
    std::string output; // standard output and error together
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs a program to its end (killing it at the deadline), with these variables added to the
// environment. The first argument is looked up in PATH.
ProgramResult runProgram(const std::vector<std::string>& argv, const Environment& environment = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds{30});

// Starts a program with its output going to `logFile` and returns its pid.
pid_t startProgram(const std::vector<std::string>& argv, const Environment& environment,
                   const std::filesystem::path& logFile);

// SIGTERM, then SIGKILL if it has not ended within `grace`; the child is reaped.
void stopProgram(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds{3});

bool isRunning(pid_t pid);

// Whether a program is found in PATH.
bool haveProgram(const std::string& name);

// A private folder (mode 0700) removed with its contents at the end.
class ScratchDir
{
public:
    explicit ScratchDir(const std::string& prefix = "lwk-test");
    // A fixed path, emptied first (for paths that must stay the same within one process).
    explicit ScratchDir(std::filesystem::path fixed);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

void writeText(const std::filesystem::path& file, const std::string& text);
std::string readText(const std::filesystem::path& file);

// Waits until `check` returns true or the deadline passes; for states outside this process
// (a socket file appearing, a line in a daemon's log) that nothing can notify us of.
template <class Check>
bool waitUntil(Check check, std::chrono::milliseconds timeout);

} // namespace lw::nettest

#include <thread>

template <class Check>
bool lw::nettest::waitUntil(Check check, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (check()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
}
