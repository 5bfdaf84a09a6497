// The agent hub's passes over real log files in a temporary home, with an injected clock and a
// runner that stands in for tmux where the screen is not the point.
#include "host/agents/runs/agent_hub.h"
#include "kit/wire/json_coding.h"
#include "tests/support/no_descriptors.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <condition_variable>
#include <ctime>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace lw {
namespace {

using test::TempFolder;

constexpr double nowSeconds = 1'750'000'000.0;

using test::setMtime;

void setMtimeNs(const std::filesystem::path& file, std::int64_t ns)
{
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

std::string userLine(const std::string& uuid, const std::string& content, const std::string& cwd = "/w/app")
{
    return R"({"type":"user","cwd":")" + cwd + R"(","gitBranch":"main","uuid":")" + uuid +
           R"(","timestamp":"2025-06-01T10:20:30Z","message":{"role":"user","content":)" + content + "}}\n";
}

std::string toolUseLine(const std::string& id, const std::string& name, const std::string& input,
                        const std::string& cwd = "/w/app")
{
    return R"({"type":"assistant","cwd":")" + cwd + R"(","uuid":"a-)" + id +
           R"(","timestamp":"2025-06-01T10:21:00Z","message":{"model":"claude-nova-3-1-20250101","stop_reason":"tool_use","content":[{"type":"tool_use","id":")" +
           id + R"(","name":")" + name + R"(","input":)" + input + "}]}}\n";
}

std::string toolResultLine(const std::string& id, const std::string& cwd = "/w/app")
{
    return userLine("r-" + id, R"([{"type":"tool_result","tool_use_id":")" + id + R"(","content":"ok"}])", cwd);
}

void append(const std::filesystem::path& file, const std::string& text)
{
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// ---------------------------------------------------------------------------------------------

TEST(AgentHubRules, StateAtItsBorders)
{
    struct Case
    {
        const char* name;
        StateInputs in;
        Run::State want;
    };
    const Case cases[] = {
        {"pending wins", {.pending = true, .interruptedOrError = true, .age = 1e6}, Run::State::needsYou},
        {"interrupted", {.interruptedOrError = true, .age = 1}, Run::State::failed},
        {"interrupted, user last", {.interruptedOrError = true, .lastIsUser = true, .age = 100}, Run::State::idle},
        {"open tool 599.9", {.openTool = true, .age = 599.9}, Run::State::working},
        {"open tool 600", {.openTool = true, .age = 600}, Run::State::idle},
        {"open tool 600, edits", {.openTool = true, .age = 600, .editedFiles = true}, Run::State::review},
        {"user last 11.9", {.lastIsUser = true, .age = 11.9}, Run::State::working},
        {"user last 12", {.lastIsUser = true, .age = 12}, Run::State::idle},
        {"tool_use stop 11.9", {.age = 11.9, .lastAssistantStop = "tool_use"}, Run::State::working},
        {"end_turn stop", {.age = 1, .lastAssistantStop = "end_turn"}, Run::State::idle},
        {"absent stop", {.age = 1}, Run::State::idle},
        {"21,600 not yet done", {.age = 21'600, .editedFiles = true}, Run::State::review},
        {"21,600.1 done", {.age = 21'600.1, .editedFiles = true}, Run::State::done},
        {"3 h with edits", {.age = 10'800, .editedFiles = true}, Run::State::review},
        {"open tool, agent ended", {.openTool = true, .age = 1, .agentEnded = true}, Run::State::idle},
        {"user last, agent ended", {.lastIsUser = true, .age = 1, .editedFiles = true, .agentEnded = true},
         Run::State::review},
        {"interrupted, agent ended", {.interruptedOrError = true, .age = 1, .agentEnded = true}, Run::State::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runState(c.in), c.want) << c.name;
    }
}

TEST(AgentHubRules, ModelDisplayNames)
{
    const std::pair<const char*, const char*> cases[] = {
        {"claude-nova-3-1-20250101", "Nova 3.1"},
        {"claude-nova-3-20250101", "Nova 3"},
        {"claude-3-1-nova", "3 1.nova"},
        {"claude-20250101", "claude-20250101"},
        {"claude-", "claude-"},
        {"gpt-5-codex", "gpt-5-codex"},
        {"claude--nova--3", "Nova 3"},
        {"claude-nova-12345", "Nova 12345"},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(modelDisplayName(in), want) << in;
    }
}

TEST(AgentHubRules, ActivityLineAndRunOrder)
{
    EXPECT_EQ(activityLine("\n\nfirst\nsecond"), "first");
    EXPECT_EQ(activityLine(""), "");
    EXPECT_EQ(activityLine(std::string(200, 'x')), std::string(140, 'x'));

    std::vector<lw::Run> runs(4);
    runs[0].id = "old working";
    runs[0].state = Run::State::working;
    runs[0].updated = Date{10};
    runs[1].id = "done";
    runs[1].state = Run::State::done;
    runs[1].updated = Date{99};
    runs[2].id = "new working";
    runs[2].state = Run::State::working;
    runs[2].updated = Date{20};
    runs[3].id = "needs";
    runs[3].state = Run::State::needsYou;
    runs[3].updated = Date{1};
    sortRuns(runs);
    std::vector<std::string> ids;
    for (const auto& run : runs) {
        ids.push_back(run.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"needs", "new working", "old working", "done"}));
    EXPECT_LT(runRank(Run::State::review), runRank(Run::State::idle));
    EXPECT_LT(runRank(Run::State::idle), runRank(Run::State::failed));
}

TEST(AgentHubRules, StepsAfterAndTrimmedToTheFrame)
{
    std::vector<Step> steps(500);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i].id = "s" + std::to_string(i);
        steps[i].title = std::string(100, 'x');
    }
    const std::vector<Step> thirty(steps.begin(), steps.begin() + 30);
    EXPECT_EQ(stepsAfter(thirty, "s2").size(), 30u);
    const auto from19 = stepsAfter(thirty, "s19");
    ASSERT_EQ(from19.size(), 19u);
    EXPECT_EQ(from19.front().id, "s11");
    EXPECT_EQ(stepsAfter(thirty, "nope").size(), 30u);
    const auto last = stepsAfter(steps, "nope");
    ASSERT_EQ(last.size(), 400u);
    EXPECT_EQ(last.front().id, "s100");
    EXPECT_EQ(stepsAfter(steps, std::nullopt).size(), 400u);

    // A reply that would not fit one frame loses its oldest steps, never its newest.
    std::size_t lastTen = 0;
    for (std::size_t i = 490; i < 500; ++i) {
        lastTen += lw::json::encode(steps[i]).size() + 1;
    }
    const auto trimmed = stepsAfter(steps, std::nullopt, lastTen + 5);
    ASSERT_EQ(trimmed.size(), 10u);
    EXPECT_EQ(trimmed.back().id, "s499");
}

TEST(AgentHubDiscovery, NewestFortyWithinThreeDays)
{
    TempFolder home;
    const auto now = Date{nowSeconds};
    const std::int64_t nowNs = static_cast<std::int64_t>(nowSeconds) * 1'000'000'000;
    const std::int64_t cutoff = nowNs - LocalAgentHub::windowSeconds * 1'000'000'000;
    const auto project = home / ".claude/projects/-w-app";
    for (int i = 0; i < 45; ++i) {
        const auto file = home.write(project / ("log" + std::to_string(i) + ".jsonl"), "");
        setMtime(file, nowSeconds - 100 - i);
    }
    setMtimeNs(home.write(project / "at-cutoff.jsonl", ""), cutoff);
    setMtimeNs(home.write(project / "just-after.jsonl", ""), cutoff + 1);
    setMtime(home.write(project / "notes.txt", ""), nowSeconds);
    setMtime(project, nowSeconds);
    // A stale project folder is not searched, whatever it holds.
    const auto stale = home / ".claude/projects/-w-old";
    setMtime(home.write(stale / "fresh.jsonl", ""), nowSeconds);
    setMtime(stale, nowSeconds - 300'000);
    // Logs two folders down are not looked at.
    setMtime(home.write(project / "session/subagents/agent-1.jsonl", ""), nowSeconds);

    const auto logs = discoverTranscripts(home.path().string(), cutoff, now);
    ASSERT_EQ(logs.size(), 40u);
    EXPECT_EQ(logs.front().file.filename(), "log0.jsonl");
    EXPECT_EQ(logs.back().file.filename(), "log39.jsonl");

    // Without the 45 the border files show: exactly the cut-off is out, a nanosecond later in.
    for (int i = 0; i < 45; ++i) {
        std::filesystem::remove(project / ("log" + std::to_string(i) + ".jsonl"));
    }
    const auto few = discoverTranscripts(home.path().string(), cutoff, now);
    ASSERT_EQ(few.size(), 1u);
    EXPECT_EQ(few[0].file.filename(), "just-after.jsonl");
    EXPECT_EQ(few[0].agent, AgentKind::claude);
}

TEST(AgentHubDiscovery, FoldersWhoseDateCannotBeReadAreStillSearched)
{
    TempFolder home;
    const auto now = Date{nowSeconds};
    const std::int64_t cutoff = (static_cast<std::int64_t>(nowSeconds) - LocalAgentHub::windowSeconds) * 1'000'000'000;
    const auto projects = home / ".claude/projects";
    // A folder dated past 2262 (a wrong clock): its date does not fit in nanoseconds. It is searched,
    // and a log dated the same way sorts as the newest instead of wrapping into the past.
    const auto far = projects / "-w-far";
    setMtime(home.write(far / "fresh.jsonl", ""), nowSeconds - 10);
    setMtime(home.write(far / "future.jsonl", ""), 1e11);
    setMtime(far, 1e11);
    EXPECT_GT(modificationNanoseconds(far), cutoff);
    // An entry whose date cannot be read at all (a link to nothing) is tried as a folder, gives
    // nothing, and stops no other folder from being searched.
    std::filesystem::create_directories(projects);
    std::filesystem::create_directory_symlink(home / "gone", projects / "-w-gone");
    EXPECT_EQ(modificationNanoseconds(projects / "-w-gone"), unknownMtime);
    const auto plain = projects / "-w-plain";
    setMtime(home.write(plain / "a.jsonl", ""), nowSeconds - 20);
    setMtime(plain, nowSeconds);

    const auto logs = discoverTranscripts(home.path().string(), cutoff, now);
    std::vector<std::string> names;
    for (const auto& log : logs) {
        names.push_back(log.file.filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"future.jsonl", "fresh.jsonl", "a.jsonl"}));
}

TEST(AgentHubDiscovery, CodexDatedFoldersAroundMidnight)
{
    TempFolder home;
    // Half past midnight, local time, on 1 March 2026: today and the two days before.
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 1;
    local.tm_min = 30;
    local.tm_isdst = -1;
    const double now = static_cast<double>(std::mktime(&local));
    const std::int64_t cutoff = (static_cast<std::int64_t>(now) - LocalAgentHub::windowSeconds) * 1'000'000'000;
    const std::string id36 = "0199a1b2-c3d4-e5f6-a7b8-c9d0e1f2a3b4";
    const std::string name50 = "rollout-2026-0" + id36; // 14 + 36 = 50 characters
    for (const auto* folder : {"2026/03/01", "2026/02/28", "2026/02/27", "2026/02/26"}) {
        setMtime(home.write(std::filesystem::path(".codex/sessions") / folder / (std::string(folder).substr(8) + ".jsonl"), ""),
                 now - 60);
    }
    setMtime(home.write(".codex/sessions/2026/03/01/" + name50 + ".jsonl", ""), now - 30);
    const auto logs = discoverTranscripts(home.path().string(), cutoff, Date{now});
    std::set<std::string> names;
    for (const auto& log : logs) {
        EXPECT_EQ(log.agent, AgentKind::codex);
        names.insert(log.file.stem().string());
    }
    EXPECT_EQ(names, (std::set<std::string>{"01", "28", "27", name50}));
    EXPECT_EQ(sessionIdOf(".codex/" + name50 + ".jsonl", AgentKind::codex), id36);
    EXPECT_EQ(sessionIdOf(".codex/" + id36 + ".jsonl", AgentKind::codex), id36);
    EXPECT_EQ(sessionIdOf("/p/" + name50 + ".jsonl", AgentKind::claude), name50);
}

// ---------------------------------------------------------------------------------------------

// A hub over a temporary home whose tmux is a script: one pane in /w/app running "claude" (an
// agent started before the logs' records), and a screen the test sets.
struct HubFixture
{
    TempFolder home;
    std::atomic<int> captures{0};
    std::mutex screenMutex;
    std::string screen;
    std::vector<lw::Run> changes;
    std::vector<lw::Run> announced;
    std::shared_ptr<LocalAgentHub> hub;
    std::filesystem::path log;

    HubFixture()
    {
        LocalAgentHub::Options options;
        options.home = home.path().string();
        options.now = [] { return Date{nowSeconds}; };
        options.hooks.socketPath = home / "hook.sock";
        options.runner = [this](std::string_view program, const std::vector<std::string>& args,
                                std::chrono::milliseconds, const Shell::Options&) {
            Shell::Result result;
            if (program == "tmux" && args.size() > 1 && args[0] == "-u" && args[1] == "list-panes") {
                result.out = paneListRecord("%0", {"lwk-view-1:0.0", "/w/app", "claude", 7, {}}) +
                             paneListRecord("%1", {"work:0.0", "/w/app", "claude", 42, {}});
            } else if (program == "tmux" && args.size() > 1 && args[0] == "-u" && args[1] == "capture-pane") {
                ++captures;
                const std::lock_guard lock(screenMutex);
                result.out = screen;
            } else {
                result.status = 127;
            }
            return result;
        };
        options.processes = [](const std::vector<std::int32_t>&) {
            // The view session shows the same agent; its own pane's process is not listed.
            return std::vector<ProcessEntry>{{42, 1, "claude", {"claude"}, 1'700'000'000, "/w/app"}};
        };
        hub = LocalAgentHub::make(std::move(options));
        AgentHub::Callbacks callbacks;
        callbacks.onChange = [this](std::vector<lw::Run> runs) { changes.insert(changes.end(), runs.begin(), runs.end()); };
        callbacks.onNeedsYou = [this](lw::Run run) { announced.push_back(std::move(run)); };
        hub->setCallbacks(std::move(callbacks));
        log = home / ".claude/projects/-w-app/sess-1.jsonl";
    }

    void pass() { hub->queue().sync([&] { hub->refresh(); }); }

    std::optional<lw::Run> run(const std::string& id = "sess-1")
    {
        return hub->read([&](AgentHub& h) { return h.runByID(id); });
    }

    void setScreen(std::string text)
    {
        const std::lock_guard lock(screenMutex);
        screen = std::move(text);
    }
};

TEST(AgentHub, BuildsARunFromItsLog)
{
    HubFixture f;
    f.home.write(f.log, userLine("u1", R"("Fix the login page")") + toolUseLine("t1", "Bash", R"({"command":"make"})"));
    setMtime(f.log, nowSeconds - 5);
    f.pass();
    const auto run = f.run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->path, "/w/app");
    EXPECT_EQ(run->repo, "app");
    EXPECT_EQ(run->model, "Nova 3.1");
    EXPECT_EQ(run->state, Run::State::working);
    EXPECT_EQ(run->tmux, "work:0.0"); // the view session's pane never matches
    EXPECT_TRUE(run->tokens.has_value());
    EXPECT_FALSE(run->costUSD.has_value());
    EXPECT_EQ(run->updated, (Date{nowSeconds - 5}));
    ASSERT_EQ(f.changes.size(), 1u);

    // Unchanged log: not read again, nothing reported.
    f.pass();
    EXPECT_EQ(f.changes.size(), 1u);

    // A vanished log is dropped with its run, and that is a change.
    std::filesystem::remove(f.log);
    f.pass();
    EXPECT_FALSE(f.run());
    EXPECT_EQ(f.changes.size(), 1u); // onChange got the empty list
}

TEST(AgentHub, RunsAreKeptAndTheReasonToldWhileNoDescriptorIsLeftToLookForLogs)
{
    HubFixture f;
    f.home.write(f.log, userLine("u1", R"("Fix the login page")"));
    setMtime(f.log, nowSeconds - 5);
    f.pass();
    ASSERT_TRUE(f.run());
    const auto unreadable = [&] { return f.hub->read([](AgentHub& h) { return h.runsUnreadable(); }); };
    EXPECT_EQ(unreadable(), std::nullopt);
    const auto changesBefore = f.changes.size();

    // The hub looks for logs every tenth pass; passes until it has looked with no descriptor left.
    std::optional<std::string> said;
    for (int i = 0; i < 20 && !said; ++i) {
        test::NoDescriptorsLeft exhausted;
        ASSERT_TRUE(test::NoDescriptorsLeft::inEffect());
        f.pass();
        said = f.hub->runsUnreadable(); // read on this thread: the hub's queue is idle after pass()
    }
    EXPECT_EQ(said, "Too many open files");
    EXPECT_TRUE(f.run()) << "unknown is not gone";
    EXPECT_EQ(f.changes.size(), changesBefore) << "no empty list was announced";

    for (int i = 0; i < 20 && unreadable(); ++i) {
        f.pass();
    }
    EXPECT_EQ(unreadable(), std::nullopt);
    EXPECT_TRUE(f.run());
}

TEST(AgentHub, TwoWritesWithinOneSecondAreBothRead)
{
    HubFixture f;
    f.home.write(f.log, userLine("u1", R"("one")"));
    const std::int64_t base = static_cast<std::int64_t>(nowSeconds - 100) * 1'000'000'000;
    setMtimeNs(f.log, base + 100);
    f.pass();
    append(f.log, toolUseLine("t1", "Bash", R"({"command":"ls"})"));
    setMtimeNs(f.log, base + 200);
    f.pass();
    const auto steps = f.hub->read([](AgentHub& h) { return h.steps("sess-1", std::nullopt); });
    ASSERT_EQ(steps.size(), 2u);
}

TEST(AgentHub, AnnouncesEachNewRequestOnce)
{
    HubFixture f;
    f.setScreen("Run make?\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n");
    f.home.write(f.log, userLine("u1", R"("build it")") + toolUseLine("t1", "Bash", R"({"command":"make"})"));
    setMtime(f.log, nowSeconds - 5);
    f.pass();
    auto run = f.run();
    ASSERT_TRUE(run && run->pending);
    EXPECT_EQ(run->state, Run::State::needsYou);
    EXPECT_EQ(run->pending->id, "t1");
    EXPECT_EQ(run->pending->summary, "Wants to run make");
    ASSERT_EQ(f.announced.size(), 1u);

    // Same request: not announced again; the screen is looked at once a pass.
    setMtime(f.log, nowSeconds - 4);
    f.pass();
    f.pass();
    EXPECT_EQ(f.announced.size(), 1u);
    EXPECT_EQ(f.captures.load(), 3);

    // needsYou -> working (fresh write) -> a new request: announced again.
    f.setScreen("Run make test?\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n");
    append(f.log, toolResultLine("t1") + toolUseLine("t2", "Bash", R"({"command":"make test"})"));
    setMtime(f.log, nowSeconds - 1);
    f.pass();
    EXPECT_EQ(f.run()->state, Run::State::working);
    setMtime(f.log, nowSeconds - 5);
    f.pass();
    EXPECT_EQ(f.run()->pending->id, "t2");
    ASSERT_EQ(f.announced.size(), 2u);

    // The request replaced while the run stays needsYou: no announcement.
    f.setScreen("Run make install?\nDo you want to proceed?\n❯ 1. Yes\n  2. No\n");
    append(f.log, toolResultLine("t2") + toolUseLine("t3", "Bash", R"({"command":"make install"})"));
    setMtime(f.log, nowSeconds - 6);
    f.pass();
    EXPECT_EQ(f.run()->pending->id, "t3");
    EXPECT_EQ(f.announced.size(), 2u);

    // The result arrives: the prompt is forgotten.
    f.setScreen("$ ");
    append(f.log, toolResultLine("t3"));
    setMtime(f.log, nowSeconds - 7);
    f.pass();
    EXPECT_FALSE(f.run()->pending);
    EXPECT_NE(f.run()->state, Run::State::needsYou);
}

TEST(AgentHub, SortedRunsFromAnotherThreadGetThePassUnderWay)
{
    TempFolder home;
    std::promise<void> listing;
    std::promise<void> release;
    auto released = release.get_future().share();
    LocalAgentHub::Options options;
    options.home = home.path().string();
    options.now = [] { return Date{nowSeconds}; };
    options.hooks.socketPath = home / "hook.sock";
    options.runner = [&](std::string_view, const std::vector<std::string>& args, std::chrono::milliseconds,
                         const Shell::Options&) {
        if (args.size() > 1 && args[1] == "list-panes") {
            listing.set_value();
            released.wait();
        }
        return Shell::Result{};
    };
    const auto hub = LocalAgentHub::make(std::move(options));
    const auto log = home.write(".claude/projects/-w-app/sess-1.jsonl", userLine("u1", R"("hello")"));
    setMtime(log, nowSeconds - 50);

    hub->queue().async([&] { hub->refresh(); });
    listing.get_future().wait(); // the pass is under way, blocked in tmux
    auto reader = std::async(std::launch::async, [&] { return hub->read([](AgentHub& h) { return h.sortedRuns(); }); });
    // The menu's copy answers at once, from the last finished pass.
    EXPECT_TRUE(hub->publishedRuns()->empty());
    release.set_value();
    const auto runs = reader.get();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].id, "sess-1");
    const auto published = hub->publishedRuns();
    ASSERT_EQ(published->size(), 1u);
    EXPECT_EQ((*published)[0], runs[0]);
}

TEST(AgentHub, SidechainLogsAndLogsWithoutAFolderGiveNoRun)
{
    HubFixture f;
    const auto sidechain = f.home.write(
        ".claude/projects/-w-app/agent-1.jsonl",
        R"({"type":"user","isSidechain":true,"cwd":"/w/app","uuid":"x","timestamp":"2025-06-01T10:20:30Z","message":{"role":"user","content":"sub"}})"
        "\n");
    setMtime(sidechain, nowSeconds - 5);
    const auto noFolder = f.home.write(".claude/projects/-w-app/sess-2.jsonl", R"({"type":"summary","summary":"x"})"
                                                                                "\n");
    setMtime(noFolder, nowSeconds - 5);
    f.pass();
    EXPECT_FALSE(f.run("agent-1"));
    EXPECT_FALSE(f.run("sess-2"));
    EXPECT_TRUE(f.hub->publishedRuns()->empty());
}

TEST(AgentHub, HookCallsAreAnsweredAtOnceWithNothing)
{
    HubFixture f;
    f.hub->start();
    const auto socket = f.hub->hookSocketPath();
    ASSERT_FALSE(socket.empty());
    // A raw client: one request line, then read until the host closes.
    for (const std::string event : {"Stop", "PermissionRequest", "Whatever"}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const auto line = R"({"event":")" + event + R"(","payload":{"session_id":"sess-1","tool_name":"Bash"}})" "\n";
        ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        std::string answer;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_EQ(answer, "") << event;
    }
}

} // namespace
} // namespace lw
