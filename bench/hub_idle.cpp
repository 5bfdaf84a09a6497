// The agent hub left idle over many unchanged logs (bench/hub_idle.sh), and the least any
// watcher of those logs must do at the same rate, for comparison.
//
//   lw_hub_idle setup <home>            writes 1,000 logs in 50 project folders under <home>
//   lw_hub_idle hub <home> <seconds>    runs the hub's passes every 2 s over <home>
//   lw_hub_idle walk <home> <seconds>   every 2 s: stats every log and lists the tmux panes once
//
// The two running modes print "cpu_ns=<processor time of the process and its children>
// wall_ns=<time run>" and what they saw, so the script can compare them.

#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/agent_panes.h"
#include "host/machine/shell.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr int folders = 50;
constexpr int logsPerFolder = 20;
constexpr auto interval = 2s;

std::int64_t cpuNanoseconds()
{
    const auto ns = [](int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        const auto part = [](const timeval& t) {
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_usec) * 1'000;
        };
        return part(usage.ru_utime) + part(usage.ru_stime);
    };
    return ns(RUSAGE_SELF) + ns(RUSAGE_CHILDREN);
}

std::string line(const std::string& cwd, int folder, int log, int n)
{
    const std::string uuid = std::to_string(folder) + "-" + std::to_string(log) + "-" + std::to_string(n);
    if (n % 2 == 0) {
        return R"({"type":"user","cwd":")" + cwd + R"(","gitBranch":"main","sessionId":"s","uuid":"u)" + uuid +
               R"(","timestamp":"2026-01-01T10:00:00Z","message":{"role":"user","content":"Please look at the tests in this folder and fix what fails."}})" +
               "\n";
    }
    return R"({"type":"assistant","cwd":")" + cwd + R"(","uuid":"a)" + uuid +
           R"(","timestamp":"2026-01-01T10:00:05Z","message":{"id":"m)" + uuid +
           R"(","model":"claude-nova-3-1-20250101","stop_reason":"end_turn","usage":{"input_tokens":120,"output_tokens":340},"content":[{"type":"text","text":"I ran the tests and changed two files; everything passes now."}]}})" +
           "\n";
}

int setup(const fs::path& home)
{
    const auto now = system_clock::now();
    for (int f = 0; f < folders; ++f) {
        const std::string cwd = (home / ("w/app" + std::to_string(f))).string();
        const auto project = home / ".claude/projects" / ("-w-app" + std::to_string(f));
        fs::create_directories(project);
        fs::create_directories(cwd);
        for (int l = 0; l < logsPerFolder; ++l) {
            const auto file = project / ("session-" + std::to_string(f) + "-" + std::to_string(l) + ".jsonl");
            std::ofstream out(file, std::ios::binary);
            for (int n = 0; n < 40; ++n) {
                out << line(cwd, f, l, n);
            }
            out.close();
            // Spread over the last two days, so every log is within the window and 40 are newest.
            const auto age = seconds(60 + (f * logsPerFolder + l) * 170);
            const auto when = duration_cast<nanoseconds>((now - age).time_since_epoch()).count();
            timespec times[2];
            times[0].tv_sec = static_cast<time_t>(when / 1'000'000'000);
            times[0].tv_nsec = static_cast<long>(when % 1'000'000'000);
            times[1] = times[0];
            ::utimensat(AT_FDCWD, file.c_str(), times, 0);
        }
    }
    return 0;
}

void report(steady_clock::time_point started, std::int64_t cpuAtStart, const std::string& saw)
{
    const auto wall = duration_cast<nanoseconds>(steady_clock::now() - started).count();
    std::printf("cpu_ns=%lld wall_ns=%lld %s\n", static_cast<long long>(cpuNanoseconds() - cpuAtStart),
                static_cast<long long>(wall), saw.c_str());
}

int hub(const fs::path& home, seconds length)
{
    lw::LocalAgentHub::Options options;
    options.home = home.string();
    options.hooks.socketPath = home / "hook.sock";
    auto hub = lw::LocalAgentHub::make(std::move(options));
    lw::AgentHub::Callbacks callbacks;
    callbacks.onChange = [](std::vector<lw::Run>) {};
    callbacks.onNeedsYou = [](lw::Run) {};
    hub->setCallbacks(std::move(callbacks));
    const auto cpuAtStart = cpuNanoseconds();
    const auto started = steady_clock::now();
    hub->start();
    std::this_thread::sleep_until(started + length);
    const auto runs = hub->publishedRuns()->size();
    std::size_t inPanes = 0;
    for (const auto& run : *hub->publishedRuns()) {
        inPanes += run.tmux ? 1 : 0;
    }
    report(started, cpuAtStart, "runs=" + std::to_string(runs) + " in_panes=" + std::to_string(inPanes));
    return 0;
}

int walk(const fs::path& home, seconds length)
{
    const auto cpuAtStart = cpuNanoseconds();
    const auto started = steady_clock::now();
    std::size_t files = 0;
    std::size_t panes = 0;
    for (auto next = started; next < started + length; next += interval) {
        std::this_thread::sleep_until(next);
        files = 0;
        std::error_code error;
        for (fs::directory_iterator project(home / ".claude/projects", error), end; !error && project != end;
             project.increment(error)) {
            for (fs::directory_iterator log(project->path(), error); !error && log != end; log.increment(error)) {
                struct stat info{};
                files += ::stat(log->path().c_str(), &info) == 0 ? 1 : 0;
            }
            error.clear();
        }
        const auto listing = lw::Shell::run("tmux", {"list-panes", "-a", "-F", std::string(lw::paneListFormat)},
                                            seconds{4});
        panes = lw::parsePaneList(listing.out).size();
    }
    std::this_thread::sleep_until(started + length);
    report(started, cpuAtStart, "files=" + std::to_string(files) + " panes=" + std::to_string(panes));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "setup" && argc == 3) {
        return setup(argv[2]);
    }
    if ((mode == "hub" || mode == "walk") && argc == 4) {
        const seconds length{std::atoll(argv[3])};
        return mode == "hub" ? hub(argv[2], length) : walk(argv[2], length);
    }
    std::fprintf(stderr, "usage: lw_hub_idle setup <home> | hub <home> <seconds> | walk <home> <seconds>\n");
    return 2;
}
