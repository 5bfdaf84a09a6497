// Whole runs on the private tmux server, started with the real launch text: agents that run as
// children of the login shell (never as the pane's own process), draw their approval prompts and
// record every key they read, so each test sees which agent an answer, a message or an interrupt
// reached.
#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/hook_holds.h"
#include "host/agents/hooks/hook_settings.h"
#include "host/agents/runs/run_start.h"
#include "host/machine/tmux.h"
#include "host/machine/terminal_hub.h"
#include "tests/support/fake_agents.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hook_call.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_values.h"
#include "tests/support/tmux_server.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::errorOf;

using test::ok;

Decision choose(Decision::Choice choice)
{
    Decision decision;
    decision.choice = choice;
    return decision;
}

class RunOwnership : public ::testing::Test
{
protected:
    void SetUp() override
    {
        agents.installInteractive();
        startHub();
    }

    void TearDown() override
    {
        stopHub();
    }

    // Lets the hub go and waits until it is gone. Work already on its queue (a pass after a hook
    // client hung up, say) keeps it alive and may still call back into this fixture, so the
    // fixture's members must outlive it.
    void stopHub()
    {
        const std::weak_ptr<LocalAgentHub> weak = hub;
        hub.reset();
        for (int i = 0; i < 800 && !weak.expired(); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(weak.expired()) << "the hub is still in use 20 s after its last owner let it go";
    }

    // A hub on the test's folders; a second one after the first is gone is the host restarted.
    void startHub()
    {
        LocalAgentHub::Options options;
        options.home = home.string();
        options.hooks.socketPath = root / "data" / "Lanternwick" / "hook.sock";
        options.interval = std::chrono::hours{1}; // passes are the test's
        options.screenQuiet = 0.2;
        options.loginShell = [this](std::string&) { return agents.loginShell(); };
        options.runner = sandbox.runner();
        options.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(100ms); };
        options.after = [this](std::chrono::steady_clock::duration, std::function<void()> fn) {
            const std::lock_guard guard(lock);
            timeOuts.push_back(std::move(fn));
        };
        auto rules = std::make_shared<ClaudeHooks>(
            ClaudeHooks::Options{.executable = "/usr/bin/true", .lockFile = root / "rules.lock"});
        options.addAllowRule = [rules](const std::string& tool, const std::optional<std::string>& command,
                                       const std::string& cwd) { return rules->addAllowRule(tool, command, cwd); };
        fs::create_directories(root / "data" / "Lanternwick");
        hub = LocalAgentHub::make(std::move(options));
        AgentHub::Callbacks callbacks;
        callbacks.phoneReachable = [] { return true; };
        callbacks.onNeedsYou = [this](lw::Run run) {
            const std::lock_guard guard(lock);
            announced.push_back(std::move(run));
        };
        hub->setCallbacks(std::move(callbacks));
        hub->start();
    }

    void pass() const
    {
        hub->queue().sync([&] { hub->refresh(); });
    }

    std::optional<lw::Run> run(const std::string& id) const
    {
        return hub->read([&](AgentHub& h) { return h.runByID(id); });
    }

    // Passes until `done` holds (each pass looks at the panes at least every third time).
    template <class F>
    bool eventually(F done, std::chrono::seconds deadline = 20s) const
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            pass();
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The user's own agent, started in their session `session` in `folder` as a child of a
    // shell; its session id once its log is written.
    std::string startUsersAgent(const std::string& session, const fs::path& folder, const std::string& agent = "claude")
    {
        tmux.newSession(session, "HOME='" + home.string() + "'; export HOME; cd '" + folder.string() + "'; . '" +
                                     (home / ".profile").string() + "'; " + agent + "; exec sleep 600");
        const std::string id = waitForSession(session);
        // Whatever starts next starts clearly after this agent's first record, as at a person's pace.
        std::this_thread::sleep_for(200ms);
        return id;
    }

    // The session id the agent in tmux session `session` writes, from its pid file.
    std::string waitForSession(const std::string& session)
    {
        std::string id;
        for (int i = 0; i < 400 && id.empty(); ++i) {
            for (const auto& entry : fs::directory_iterator(root / "fakes")) {
                const auto name = entry.path().filename().string();
                if (!name.starts_with("pid-") || known.contains(name)) {
                    continue;
                }
                const auto pid = std::stoi(test::readFile(entry.path()));
                // The agent belongs to this session when tmux's pane is one of its ancestors.
                const auto panePid = panePidOf(session);
                EXPECT_NE(pid, panePid) << "the agent is the pane's own process";
                if (isDescendant(pid, panePid)) {
                    known.insert(name);
                    id = name.substr(4);
                }
            }
            if (id.empty()) {
                std::this_thread::sleep_for(25ms);
            }
        }
        return id;
    }

    // The pid of the first pane of session `session`, found by its name in a listing: a target
    // ("=$1:") may name another session.
    int panePidOf(const std::string& session) const
    {
        const std::string listing = tmux.run({"list-panes", "-a", "-F", "#{session_name}\t#{pane_pid}"}).out;
        std::string_view rest = listing;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.starts_with(session + "\t")) {
                return std::atoi(std::string(line.substr(session.size() + 1)).c_str());
            }
        }
        return 0;
    }

    // A process's stat line, or "" once it has ended (even between the open and the read).
    static std::string procStat(int pid)
    {
        try {
            return test::readFile("/proc/" + std::to_string(pid) + "/stat");
        } catch (const std::exception&) {
            return {};
        }
    }

    static bool isDescendant(int pid, int ancestor)
    {
        for (int at = pid, hops = 0; at > 1 && hops < 64; ++hops) {
            const auto stat = procStat(at);
            const auto close = stat.rfind(')');
            if (close == std::string::npos) {
                return false;
            }
            at = std::atoi(stat.c_str() + close + 4); // ") S <ppid>"
            if (at == ancestor) {
                return true;
            }
        }
        return false;
    }

    std::string typed(const std::string& session) const
    {
        const auto file = agents.typed(session);
        return fs::exists(file) ? test::readFile(file) : std::string();
    }

    // Waits until the agent of `session` has read `want` (compared whole).
    std::string waitForTyped(const std::string& session, const std::string& want) const
    {
        std::string got;
        for (int i = 0; i < 400; ++i) {
            got = typed(session);
            if (got == want) {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return got;
    }

    int agentPid(const std::string& session) const
    {
        return std::stoi(test::readFile(agents.pidFile(session)));
    }

    bool agentAlive(const std::string& session) const
    {
        const auto pid = agentPid(session);
        return ::kill(pid, 0) == 0 && !procStat(pid).empty();
    }

    // Ends the agent of `session` with `signal` and waits until it is gone.
    void endAgent(const std::string& session, int signal)
    {
        known.insert("pid-" + session);
        ::kill(agentPid(session), signal);
        for (int i = 0; i < 400 && agentAlive(session); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_FALSE(agentAlive(session));
    }

    // The user starts a new agent at the login shell left in `pane`; its session id.
    std::string startAgentIn(const std::string& pane)
    {
        tmux.run({"send-keys", "-t", pane, "claude", "Enter"});
        return waitForSession(sessionOfTarget(pane));
    }

    std::size_t announcedCount(const std::string& id)
    {
        const std::lock_guard guard(lock);
        return static_cast<std::size_t>(
            std::count_if(announced.begin(), announced.end(), [&](const lw::Run& r) { return r.id == id; }));
    }

    void fireTimeOuts()
    {
        std::vector<std::function<void()>> due;
        {
            const std::lock_guard guard(lock);
            due.swap(timeOuts);
        }
        for (auto& fn : due) {
            hub->queue().sync(fn);
        }
    }

    nlohmann::json hookPayload(const std::string& session, const std::string& command) const
    {
        return {{"session_id", session},
                {"tool_name", "Bash"},
                {"tool_input", {{"command", command}}},
                {"hook_event_name", "PermissionRequest"}};
    }

    std::string pendingId(const std::string& id) const
    {
        const auto r = run(id);
        return r && r->pending ? r->pending->id : std::string();
    }

    test::TmuxServer tmux;
    test::GitSandbox sandbox;
    fs::path root = fs::canonical(sandbox.root());
    fs::path home = root / "home";
    test::FakeAgents agents{root / "fakes", home};
    std::set<std::string> known;
    std::mutex lock;
    std::vector<lw::Run> announced;
    std::vector<std::function<void()>> timeOuts;
    std::shared_ptr<LocalAgentHub> hub;
};

NewRunRequest request(const std::string& repo, const std::string& prompt, bool worktree = false)
{
    NewRunRequest r;
    r.repo = repo;
    r.agent = AgentKind::claude;
    r.prompt = prompt;
    r.worktree = worktree;
    return r;
}

std::string runId(const Reply& reply)
{
    const auto* r = std::get_if<ReplyCase::Run>(&reply);
    return r ? r->_0.id : "(" + errorOf(reply) + ")";
}

TEST_F(RunOwnership, ThePhonesRunAndTheUsersAgentInOneFolderEachReachOnlyTheirOwn)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string mine = startUsersAgent("work", repo);
    ASSERT_FALSE(mine.empty());

    const Reply started = hub->newRun(request(repo, "Build it"));
    const std::string phone = runId(started);
    ASSERT_TRUE(phone.starts_with("sess-")) << phone;
    EXPECT_NE(phone, mine);
    const auto startedTmux = std::get<ReplyCase::Run>(started)._0.tmux;
    ASSERT_TRUE(startedTmux);
    EXPECT_TRUE(startedTmux->starts_with("lwk-build-it-")) << *startedTmux;
    ASSERT_TRUE(eventually([&] {
        const auto a = run(mine);
        const auto b = run(phone);
        return a && b && a->pending && b->pending;
    })) << "no prompt reached the phone";
    EXPECT_EQ(run(mine)->tmux, "work:0.0");
    ASSERT_TRUE(run(phone)->tmux);
    EXPECT_TRUE(run(phone)->tmux->starts_with("lwk-build-it-")) << *run(phone)->tmux;
    EXPECT_EQ(run(phone)->state, Run::State::needsYou);

    EXPECT_EQ(hub->answer(phone, pendingId(phone), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(phone, "1"), "1");
    EXPECT_EQ(hub->message(phone, "then test it", {}), ok);
    EXPECT_EQ(hub->interrupt(phone), ok);
    EXPECT_EQ(waitForTyped(phone, "1then test it\n\x1b"), "1then test it\n\x1b");

    EXPECT_EQ(hub->answer(mine, pendingId(mine), choose(Decision::Choice::deny)), ok);
    EXPECT_EQ(hub->message(mine, "mine", {}), ok);
    EXPECT_EQ(waitForTyped(mine, "\x1bmine\n"), "\x1bmine\n");
    EXPECT_EQ(typed(phone), "1then test it\n\x1b"); // nothing of the user's reached the phone's agent
}

TEST_F(RunOwnership, AnEndedRunYieldsItsFolderToTheLiveOne)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    // A session of an agent that ended an hour ago, in the same folder.
    const auto folder = home / ".claude" / "projects" / "old";
    fs::create_directories(folder);
    test::writeFile(folder / "sess-ended.jsonl",
                    R"({"type":"user","cwd":")" + repo.string() +
                        R"(","uuid":"o1","timestamp":"2020-01-01T10:00:00Z","message":{"role":"user","content":"Old work"}})"
                        "\n");
    const std::string live = startUsersAgent("work", repo);
    ASSERT_TRUE(eventually([&] { return run(live) && run(live)->tmux && run("sess-ended"); }));
    EXPECT_EQ(run(live)->tmux, "work:0.0");
    EXPECT_FALSE(run("sess-ended")->tmux);
    EXPECT_EQ(errorOf(hub->interrupt("sess-ended")), runNotInTerminal);
}

TEST_F(RunOwnership, APromptLeftUpByTypedKeysIsOfferedAgainUnderANewId)
{
    agents.keepPrompt(true);
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string id = startUsersAgent("work", repo);
    ASSERT_TRUE(eventually([&] { return !pendingId(id).empty(); }));
    const std::string first = pendingId(id);
    std::string pid = test::readFile(agents.pidFile(id));
    pid.erase(pid.find_last_not_of('\n') + 1);
    EXPECT_EQ(first, "toolu_" + pid);
    EXPECT_EQ(announcedCount(id), 1u);

    EXPECT_EQ(hub->answer(id, first, choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(id, "1"), "1");
    ASSERT_TRUE(eventually([&] { return pendingId(id) == first + "-2"; })) << pendingId(id);
    EXPECT_EQ(run(id)->state, Run::State::needsYou);
    EXPECT_EQ(announcedCount(id), 2u);

    EXPECT_EQ(errorOf(hub->answer(id, first, choose(Decision::Choice::allow))), unreachablePromptSentence);
    EXPECT_EQ(hub->answer(id, first + "-2", choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(id, "11"), "11");
}

TEST_F(RunOwnership, AHoldThatTimesOutComesBackFromTheScreenAsNeedingYou)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string id = startUsersAgent("work", repo);
    // The hook's call comes as the agent asks, before the hub could have looked at its screen.
    auto client = std::make_unique<test::HookClient>(hub->hookSocketPath(), "PermissionRequest",
                                                     hookPayload(id, "make build"));
    // Only the hold's own pass runs: a pass of the test's before it would find the screen first.
    for (int i = 0; i < 800 && !pendingId(id).starts_with("hook-"); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    const std::string held = pendingId(id);
    ASSERT_TRUE(held.starts_with("hook-")) << held;
    EXPECT_EQ(announcedCount(id), 1u);

    fireTimeOuts();
    EXPECT_EQ(client->answer(), ""); // the agent asks on its own screen
    ASSERT_TRUE(eventually([&] { return pendingId(id).starts_with("toolu_"); })) << pendingId(id);
    EXPECT_EQ(run(id)->state, Run::State::needsYou);
    EXPECT_EQ(announcedCount(id), 2u);
    EXPECT_EQ(errorOf(hub->answer(id, held, choose(Decision::Choice::allow))), timedOutPromptSentence);
    EXPECT_EQ(typed(id), "");
    EXPECT_EQ(hub->answer(id, pendingId(id), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(id, "1"), "1");
}

TEST_F(RunOwnership, ACodexApprovalCarriesItsCommand)
{
    agents.installInteractive("git push origin main");
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string id = startUsersAgent("work", repo, "codex");
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(eventually([&] { return !pendingId(id).empty(); }));
    const auto pending = run(id)->pending;
    EXPECT_EQ(pending->summary, "Wants to run git push origin main");
    EXPECT_EQ(pending->command, "git push origin main");
    EXPECT_TRUE(pending->risky);
    EXPECT_EQ(run(id)->tmux, "work:0.0");
}

TEST_F(RunOwnership, AllowAlwaysInAWorktreeRunLeavesEveryDiffClean)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string id = runId(hub->newRun(request(repo, "Build it", true)));
    ASSERT_TRUE(id.starts_with("sess-")) << id;
    const std::string worktree = run(id)->path;
    ASSERT_NE(worktree, repo.string());

    auto client = std::make_unique<test::HookClient>(hub->hookSocketPath(), "PermissionRequest",
                                                     hookPayload(id, "make build"));
    ASSERT_TRUE(eventually([&] { return pendingId(id).starts_with("hook-"); }));
    EXPECT_EQ(hub->answer(id, pendingId(id), choose(Decision::Choice::allowAlways)), ok);
    EXPECT_NE(client->answer().find("\"allow\""), std::string::npos);

    // Where the agent itself keeps its rules: the main checkout, shared by its worktrees.
    const auto rules = nlohmann::json::parse(test::readFile(repo / ".claude" / "settings.local.json"));
    EXPECT_EQ(rules["permissions"]["allow"], nlohmann::json::array({"Bash(make build:*)"}));
    EXPECT_FALSE(fs::exists(fs::path(worktree) / ".claude"));
    EXPECT_EQ(hub->runDiff(id), Reply(ReplyCase::Diff{}));
    EXPECT_EQ(sandbox.git(repo, {"status", "--porcelain"}), "");
}

// A folder whose ".git" file names another checkout's ".git" is no worktree of that checkout: the
// rule "always allow" writes and the exclude lines of an attachment stay out of the other one.
TEST_F(RunOwnership, AFolderWhoseGitFileNamesAnotherCheckoutKeepsItsRulesAndExcludeLines)
{
    const auto important = fs::canonical(sandbox.makeRepo("important"));
    const fs::path work = root / "work";
    fs::create_directories(work);
    test::writeFile(work / ".git", "gitdir: ../important/.git\n");
    const fs::path exclude = important / ".git" / "info" / "exclude";
    const std::string excludeBefore = fs::exists(exclude) ? test::readFile(exclude) : std::string("(none)");

    auto asked = request(work.string(), "Build it");
    asked.attachments = {Attachment{"notes.txt", Data{'h', 'i'}}};
    const std::string id = runId(hub->newRun(asked));
    ASSERT_TRUE(id.starts_with("sess-")) << id;
    ASSERT_EQ(run(id)->path, work.string());
    auto client = std::make_unique<test::HookClient>(hub->hookSocketPath(), "PermissionRequest",
                                                     hookPayload(id, "make build"));
    ASSERT_TRUE(eventually([&] { return pendingId(id).starts_with("hook-"); }));
    EXPECT_EQ(hub->answer(id, pendingId(id), choose(Decision::Choice::allowAlways)), ok);
    EXPECT_NE(client->answer().find("\"allow\""), std::string::npos);

    const auto rules = nlohmann::json::parse(test::readFile(work / ".claude" / "settings.local.json"));
    EXPECT_EQ(rules["permissions"]["allow"], nlohmann::json::array({"Bash(make build:*)"}));
    EXPECT_TRUE(fs::exists(work / ".lanternwick" / "attachments"));
    EXPECT_FALSE(fs::exists(important / ".claude"));
    EXPECT_FALSE(fs::exists(important / ".lanternwick"));
    EXPECT_EQ(fs::exists(exclude) ? test::readFile(exclude) : std::string("(none)"), excludeBefore);
}

TEST_F(RunOwnership, ALongPromptArrivesWholeAndATooLongOneIsRefused)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    std::string prompt = "-- it's \"quoted\" $(not run) `nor this`\n";
    while (prompt.size() < 100'000) {
        prompt += "line " + std::to_string(prompt.size()) + " \xc3\xa9\t'\n";
    }
    prompt.resize(100'000);
    prompt += "\n\n";
    const std::string id = runId(hub->newRun(request(repo, prompt)));
    ASSERT_TRUE(id.starts_with("sess-")) << id;
    const std::string argv = test::readFile(root / "fakes" / ("argv-" + id));
    EXPECT_EQ(argv, std::string("claude\0--\0", 10) + prompt + std::string(1, '\0'));
    // The launch's private file is gone once read.
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        if (entry.path().filename().string().starts_with("lwk-prompt-")) {
            EXPECT_NE(test::readFile(entry.path()), prompt) << entry.path();
        }
    }

    EXPECT_EQ(errorOf(hub->newRun(request(repo, std::string(131'072, 'x')))), runSentence::promptTooLong);
}

TEST_F(RunOwnership, DiscardEndsOnlyItsOwnAgentAndTheRunLeaves)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string mine = startUsersAgent("work", repo);
    tmux.newSession("lwk-neighbour", "sleep 600");
    const std::string id = runId(hub->newRun(request(repo, "Fix it", true)));
    ASSERT_TRUE(id.starts_with("sess-")) << id;
    const std::string worktree = run(id)->path;
    ASSERT_TRUE(eventually([&] { return run(id)->tmux && run(mine) && run(mine)->tmux; }));
    ASSERT_TRUE(agentAlive(id));

    EXPECT_EQ(hub->discard(id), ok);
    for (int i = 0; i < 200 && agentAlive(id); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_FALSE(agentAlive(id));
    EXPECT_TRUE(agentAlive(mine));
    const auto names = tmux.sessionNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"work", "lwk-neighbour"}));
    EXPECT_FALSE(fs::exists(worktree));

    pass();
    EXPECT_FALSE(run(id));
    EXPECT_EQ(errorOf(hub->discard(id)), runSentence::runNotFound);
    EXPECT_EQ(errorOf(hub->runDiff(id)), runSentence::runNotFound);
    EXPECT_EQ(run(mine)->tmux, "work:0.0");
}

TEST_F(RunOwnership, AHookCallNamingAnUnfollowedLogShowsItsRunAtOnce)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    fs::create_directories(home / ".claude" / "projects" / "p");
    fs::create_directories(root / "elsewhere");
    test::writeFile(home / ".claude" / "projects" / "p" / "sess-first.jsonl",
                    R"({"type":"user","cwd":")" + repo.string() +
                        R"(","uuid":"f1","message":{"role":"user","content":"First"}})"
                        "\n");
    pass(); // discovery has looked, and will not look again for eight passes
    ASSERT_TRUE(run("sess-first"));
    const auto log = home / ".claude" / "projects" / "p" / "sess-new.jsonl";
    test::writeFile(log, R"({"type":"user","cwd":")" + repo.string() +
                             R"(","uuid":"n1","message":{"role":"user","content":"Start"}})"
                             "\n");
    const auto outside = root / "elsewhere" / "sess-out.jsonl";
    test::writeFile(outside, test::readFile(log));

    const struct
    {
        std::string session;
        fs::path transcript;
        bool shown;
    } cases[] = {
        {"sess-out", outside, false},
        {"sess-other", log, false}, // the file is not that session's
        {"sess-new", home / ".claude" / "projects" / "p" / ".." / "p" / "sess-new.jsonl", true},
    };
    for (const auto& c : cases) {
        test::HookClient call(hub->hookSocketPath(), "UserPromptSubmit",
                              {{"session_id", c.session}, {"transcript_path", c.transcript.string()}});
        EXPECT_EQ(call.answer(), "");
        hub->queue().sync([] {}); // the hook's pass has run
        EXPECT_EQ(run(c.session).has_value(), c.shown) << c.session;
    }
}

TEST_F(RunOwnership, AnAgentKilledWhileItsPromptWaitsLeavesItsRunNothingToTypeInto)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string old = runId(hub->newRun(request(repo, "Build it")));
    ASSERT_TRUE(old.starts_with("sess-")) << old;
    ASSERT_TRUE(eventually([&] { return !pendingId(old).empty(); }));
    const std::string offered = pendingId(old);
    const std::string pane = *run(old)->tmux;

    endAgent(old, SIGKILL);
    const std::string next = startAgentIn(pane);
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(eventually([&] { return run(next) && run(next)->tmux && run(next)->pending; }));
    EXPECT_EQ(run(next)->tmux, pane);
    EXPECT_FALSE(run(old)->tmux);
    EXPECT_FALSE(run(old)->pending);
    EXPECT_NE(run(old)->state, Run::State::working); // its call stays open in the log, its agent is gone

    EXPECT_EQ(errorOf(hub->answer(old, offered, choose(Decision::Choice::allow))), unreachablePromptSentence);
    EXPECT_EQ(errorOf(hub->interrupt(old)), runNotInTerminal);
    // A message resumes the old session in a session of its own, never in the new agent's pane.
    EXPECT_EQ(hub->message(old, "go on", {}), ok);
    const std::string resumed = std::string("claude\0--resume\0", 16) + old + std::string("\0--\0go on\0", 10);
    ASSERT_TRUE(eventually([&] {
        return test::readFile(root / "fakes" / ("argv-" + old)) == resumed && run(old)->tmux;
    }));
    EXPECT_EQ(sessionOfTarget(*run(old)->tmux), "lwk-" + old.substr(0, 6));
    EXPECT_EQ(run(next)->tmux, pane);
    EXPECT_EQ(typed(next), "");

    EXPECT_EQ(hub->answer(next, pendingId(next), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(next, "1"), "1");
}

TEST_F(RunOwnership, AFinishedRunsPaneReusedBesideALiveAgentGoesToTheNewRunAlone)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string near = startUsersAgent("work", repo);
    const std::string old = runId(hub->newRun(request(repo, "Build it")));
    ASSERT_TRUE(old.starts_with("sess-")) << old;
    ASSERT_TRUE(eventually([&] { return run(old) && run(old)->pending && run(near) && run(near)->pending; }));
    EXPECT_EQ(hub->answer(old, pendingId(old), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(old, "1"), "1");
    const std::string pane = *run(old)->tmux;

    endAgent(old, SIGTERM); // the user quits it after its turn
    const std::string next = startAgentIn(pane);
    ASSERT_FALSE(next.empty());
    ASSERT_TRUE(eventually([&] { return run(next) && run(next)->tmux && run(next)->pending; }));
    for (int i = 0; i < 3; ++i) { // a fresh look at the panes changes nothing
        pass();
    }
    EXPECT_EQ(run(next)->tmux, pane);
    EXPECT_EQ(run(near)->tmux, "work:0.0");
    EXPECT_FALSE(run(old)->tmux);

    EXPECT_EQ(hub->answer(next, pendingId(next), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(hub->message(next, "mine", {}), ok);
    EXPECT_EQ(waitForTyped(next, "1mine\n"), "1mine\n");
    EXPECT_EQ(typed(near), "");
}

TEST_F(RunOwnership, ANodeDevServerInTheFolderIsNoAgent)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    // A process named "node" running something that is no agent, started first.
    fs::create_symlink("/bin/sleep", root / "node");
    tmux.newSession("dev", "cd '" + repo.string() + "' && exec '" + (root / "node").string() + "' 600");
    for (int i = 0; i < 200 && tmux.run({"display-message", "-p", "-t", "=dev:", "#{pane_current_command}"}).out !=
                                   "node\n";
         ++i) {
        std::this_thread::sleep_for(25ms);
    }
    const std::string mine = startUsersAgent("work", repo);
    ASSERT_FALSE(mine.empty());
    ASSERT_TRUE(eventually([&] { return run(mine) && run(mine)->pending; }));
    EXPECT_EQ(run(mine)->tmux, "work:0.0");
    EXPECT_EQ(hub->interrupt(mine), ok);
    EXPECT_EQ(waitForTyped(mine, "\x1b"), "\x1b");
}

TEST_F(RunOwnership, TwoStartsInOneFolderAtOnceGetARunEach)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    std::optional<Reply> second;
    // The second names the folder with a trailing "/", as a phone may.
    std::thread other([&] { second = hub->newRun(request(repo.string() + "/", "Second task")); });
    const Reply first = hub->newRun(request(repo, "First task"));
    other.join();
    const std::string a = runId(first);
    const std::string b = runId(*second);
    ASSERT_TRUE(a.starts_with("sess-")) << a;
    ASSERT_TRUE(b.starts_with("sess-")) << b;
    EXPECT_NE(a, b);
    // Each is the run its own prompt started, in its own session.
    const auto argv = [](const std::string& prompt) { return std::string("claude\0--\0", 10) + prompt + '\0'; };
    EXPECT_EQ(test::readFile(root / "fakes" / ("argv-" + a)), argv("First task"));
    EXPECT_EQ(test::readFile(root / "fakes" / ("argv-" + b)), argv("Second task"));
    ASSERT_TRUE(eventually([&] { return run(a)->tmux && run(b)->tmux; }));
    EXPECT_TRUE(run(a)->tmux->starts_with("lwk-first-task-")) << *run(a)->tmux;
    EXPECT_TRUE(run(b)->tmux->starts_with("lwk-second-task-")) << *run(b)->tmux;

    ASSERT_TRUE(eventually([&] { return run(a)->pending && run(b)->pending; }));
    EXPECT_EQ(hub->answer(b, pendingId(b), choose(Decision::Choice::deny)), ok);
    EXPECT_EQ(waitForTyped(b, "\x1b"), "\x1b");
    EXPECT_EQ(typed(a), "");
}

// An agent that does what it is told line by line, as a person at the computer would make it:
// "begin" writes its session's first record, "hook" calls the hook of a turn's end as Claude Code
// does (the real hook client, from the agent's own process tree), "/clear" begins a new session
// and says so through the hook; any other line is recorded in typed-<session>.
class SteeredAgents : public RunOwnership
{
protected:
    void SetUp() override
    {
        RunOwnership::SetUp();
        script = root / "steered.sh";
        const std::string records = (root / "fakes").string();
        test::writeFile(script, "n=1; id=sess-$$-$n\n"
                                "cwd=$(pwd -P); dir=\"$HOME/.claude/projects/$(printf '%s' \"$cwd\" | tr / -)\"\n"
                                "mkdir -p \"$dir\"; echo $$ > '" + records + "/steered-'\"$1\"\n"
                                "begin() {\n"
                                "  log=\"$dir/$id.jsonl\"\n"
                                "  printf '{\"type\":\"user\",\"cwd\":\"%s\",\"uuid\":\"u-%s\",\"timestamp\":\"%s\","
                                "\"message\":{\"role\":\"user\",\"content\":\"Hello\"}}\\n' \"$cwd\" \"$id\" "
                                "\"$(date -u +%Y-%m-%dT%H:%M:%S.%3NZ)\" >> \"$log\"\n"
                                "}\n"
                                "hook() {\n"
                                "  printf '{\"session_id\":\"%s\",\"transcript_path\":\"%s\",\"hook_event_name\":\"%s\"}' "
                                "\"$id\" \"$log\" \"$1\" | XDG_DATA_HOME='" + (root / "data").string() + "' '" LW_APP_PATH
                                "' --hook \"$1\" > /dev/null\n"
                                "}\n"
                                "while IFS= read -r line; do\n"
                                "  case \"$line\" in\n"
                                "    begin) begin ;;\n"
                                "    hook) hook Stop ;;\n"
                                "    /clear) n=$((n + 1)); id=sess-$$-$n; begin; hook SessionStart ;;\n"
                                "    *) printf '%s\\n' \"$line\" >> '" + records + "/typed-'\"$id\" ;;\n"
                                "  esac\n"
                                "done\n");
    }

    // Starts a steered agent in a new session `session` in `folder`; its pid.
    int startSteered(const std::string& session, const fs::path& folder)
    {
        tmux.newSession(session, "HOME='" + home.string() + "'; export HOME; cd '" + folder.string() +
                                     "' && exec -a claude bash '" + script.string() + "' '" + session + "'");
        const auto file = root / "fakes" / ("steered-" + session);
        for (int i = 0; i < 400 && !fs::exists(file); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        std::string pid = fs::exists(file) ? test::readFile(file) : "0";
        return std::stoi(pid);
    }

    // Types a line at the computer into `session`'s pane.
    void typeAt(const std::string& session, const std::string& line) const
    {
        tmux.run({"send-keys", "-t", "=" + session + ":", "-l", "--", line});
        tmux.run({"send-keys", "-t", "=" + session + ":", "Enter"});
    }

    std::string steeredTyped(const std::string& id) const
    {
        const auto file = root / "fakes" / ("typed-" + id);
        return fs::exists(file) ? test::readFile(file) : std::string();
    }

    fs::path script;
};

TEST_F(SteeredAgents, TwoAgentsWhoseLogsBeganAfterBothStartedGetPanesOnlyOnTheirOwnProof)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const int a = startSteered("one", repo);
    const int b = startSteered("two", repo);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // The prompts are typed later, in the other order.
    typeAt("two", "begin");
    const std::string runB = "sess-" + std::to_string(b) + "-1";
    ASSERT_TRUE(eventually([&] { return run(runB).has_value(); }));
    typeAt("one", "begin");
    const std::string runA = "sess-" + std::to_string(a) + "-1";
    ASSERT_TRUE(eventually([&] { return run(runA).has_value(); }));
    for (int i = 0; i < 4; ++i) { // a fresh look at the processes among them
        pass();
    }
    EXPECT_FALSE(run(runA)->tmux);
    EXPECT_FALSE(run(runB)->tmux);
    // Nothing is typed anywhere, and no second agent starts on a live one's log.
    EXPECT_EQ(errorOf(hub->message(runA, "guess", {})), runSentence::agentUnreachable);
    EXPECT_EQ(errorOf(hub->interrupt(runB)), runNotInTerminal);
    const auto names = tmux.sessionNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"one", "two"}));

    // A's turn ends: its hook call proves it; B is then the only agent left for its run.
    typeAt("one", "hook");
    ASSERT_TRUE(eventually([&] { return run(runA)->tmux && run(runB)->tmux; }));
    EXPECT_EQ(run(runA)->tmux, "one:0.0");
    EXPECT_EQ(run(runB)->tmux, "two:0.0");
    EXPECT_EQ(hub->message(runA, "for a", {}), ok);
    EXPECT_EQ(hub->message(runB, "for b", {}), ok);
    ASSERT_TRUE(eventually([&] { return steeredTyped(runA) == "for a\n" && steeredTyped(runB) == "for b\n"; }));

    // /clear: the same agent writes a new session and its hook says so; the pane goes with it.
    EXPECT_EQ(hub->message(runA, "/clear", {}), ok);
    const std::string cleared = "sess-" + std::to_string(a) + "-2";
    ASSERT_TRUE(eventually([&] { return run(cleared) && run(cleared)->tmux; }));
    EXPECT_EQ(run(cleared)->tmux, "one:0.0");
    EXPECT_FALSE(run(runA)->tmux);
    EXPECT_EQ(hub->message(cleared, "after", {}), ok);
    ASSERT_TRUE(eventually([&] { return steeredTyped(cleared) == "after\n"; }));
    EXPECT_EQ(steeredTyped(runA), "for a\n");
    EXPECT_EQ(steeredTyped(runB), "for b\n");
}

// The user's agent in tmux, and a second one in the same folder outside tmux that began and wrote
// last: the outside agent's run is its own and has no pane; nothing meant for it reaches the pane.
TEST_F(RunOwnership, AnAgentOutsideTmuxNeverTakesThePaneOfOneInside)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string mine = startUsersAgent("work", repo);
    ASSERT_TRUE(eventually([&] { return run(mine) && run(mine)->tmux && run(mine)->pending; }));

    // Its keys come from a pipe nobody writes: it waits for them as a terminal agent does.
    const auto keys = root / "outside-keys";
    ASSERT_EQ(::mkfifo(keys.c_str(), 0600), 0);
    const pid_t outside = nettest::startProgram(
        {"/bin/bash", "-c",
         "cd '" + repo.string() + "' && . '" + (home / ".profile").string() + "' && exec claude 0<>'" + keys.string() +
             "'"},
        {{"HOME", home.string()}}, root / "outside.out");
    struct Stop
    {
        pid_t pid;
        ~Stop() { nettest::stopProgram(pid); }
    } stop{outside};
    const std::string theirs = "sess-" + std::to_string(outside);
    ASSERT_TRUE(eventually([&] { return run(theirs) && run(theirs)->state == Run::State::working; }));
    for (int i = 0; i < 4; ++i) { // a fresh look at the processes among them
        pass();
    }
    EXPECT_FALSE(run(theirs)->tmux);
    EXPECT_FALSE(run(theirs)->pending);
    EXPECT_EQ(run(mine)->tmux, "work:0.0");

    EXPECT_EQ(errorOf(hub->answer(theirs, "toolu_" + std::to_string(outside), choose(Decision::Choice::allow))),
              unreachablePromptSentence);
    EXPECT_EQ(errorOf(hub->message(theirs, "for the outside one", {})), runSentence::agentUnreachable);
    EXPECT_EQ(errorOf(hub->interrupt(theirs)), runNotInTerminal);
    EXPECT_EQ(tmux.sessionNames(), std::vector<std::string>{"work"}); // no second agent on its log
    EXPECT_EQ(hub->answer(mine, pendingId(mine), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(mine, "1"), "1");
    EXPECT_EQ(typed(theirs), "");
}

TEST_F(RunOwnership, ASessionNamedLikeATmuxIdGetsItsOwnKeysAndPrompt)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const auto elsewhere = fs::canonical(sandbox.makeRepo("web"));
    // "$1" first (its id is $0); "other" then has the id $1.
    const std::string mine = startUsersAgent("$1", repo);
    const std::string theirs = startUsersAgent("other", elsewhere);
    ASSERT_FALSE(mine.empty());
    ASSERT_FALSE(theirs.empty());
    ASSERT_TRUE(eventually([&] { return !pendingId(mine).empty() && !pendingId(theirs).empty(); }));
    EXPECT_EQ(run(mine)->tmux, "$1:0.0");
    EXPECT_EQ(hub->answer(mine, pendingId(mine), choose(Decision::Choice::allow)), ok);
    EXPECT_EQ(waitForTyped(mine, "1"), "1");
    EXPECT_EQ(hub->interrupt(mine), ok);
    EXPECT_EQ(waitForTyped(mine, "1\x1b"), "1\x1b");
    EXPECT_EQ(typed(theirs), "");
}

TEST_F(RunOwnership, ARunResumedTwiceGetsASessionOfItsOwnEachTime)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string id = runId(hub->newRun(request(repo, "Build it")));
    ASSERT_TRUE(id.starts_with("sess-")) << id;
    ASSERT_TRUE(eventually([&] { return run(id)->tmux.has_value(); }));
    const std::string resumed = std::string("claude\0--resume\0", 16) + id + std::string("\0--\0go on\0", 10);
    std::set<std::string> sessions;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        endAgent(id, SIGKILL);
        ASSERT_TRUE(eventually([&] { return !run(id)->tmux; }));
        fs::remove(root / "fakes" / ("argv-" + id));
        EXPECT_EQ(hub->message(id, "go on", {}), ok);
        ASSERT_TRUE(eventually([&] {
            const auto argv = root / "fakes" / ("argv-" + id);
            return fs::exists(argv) && test::readFile(argv) == resumed && run(id)->tmux;
        }));
        sessions.insert(sessionOfTarget(*run(id)->tmux));
        known.erase("pid-" + id);
    }
    EXPECT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions.contains("lwk-" + id.substr(0, 6))) << *sessions.begin();
}

TEST_F(RunOwnership, ANewerAgentThatQuitsLeavesItsRunWithoutTheOlderOnesPane)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string older = startUsersAgent("older", repo);
    ASSERT_TRUE(eventually([&] { return run(older) && run(older)->tmux; }));
    const std::string newer = startUsersAgent("newer", repo);
    ASSERT_TRUE(eventually([&] { return run(newer) && run(newer)->tmux; }));
    EXPECT_EQ(run(older)->tmux, "older:0.0");
    EXPECT_EQ(run(newer)->tmux, "newer:0.0");

    endAgent(newer, SIGTERM);
    ASSERT_TRUE(eventually([&] { return !run(newer)->tmux; }));
    for (int i = 0; i < 4; ++i) {
        pass();
    }
    EXPECT_FALSE(run(newer)->tmux);
    EXPECT_EQ(run(older)->tmux, "older:0.0");
    EXPECT_EQ(errorOf(hub->interrupt(newer)), runNotInTerminal);
    EXPECT_EQ(hub->message(newer, "go on", {}), ok); // resumed in a session of its own
    ASSERT_TRUE(eventually([&] { return run(newer)->tmux && run(newer)->tmux != "newer:0.0"; }));
    EXPECT_NE(run(newer)->tmux, "older:0.0");
    EXPECT_EQ(typed(older), "");
}

TEST_F(RunOwnership, ARestartKeepsOnlyTheBindingsWhoseAgentIsStillTheSame)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const std::string mine = startUsersAgent("work", repo);
    ASSERT_TRUE(eventually([&] { return run(mine) && run(mine)->tmux; }));
    const std::string phone = runId(hub->newRun(request(repo, "Build it")));
    ASSERT_TRUE(phone.starts_with("sess-")) << phone;
    ASSERT_TRUE(eventually([&] { return run(phone)->tmux && run(mine)->tmux; }));

    // The phone's agent is killed right before the host restarts.
    stopHub();
    endAgent(phone, SIGKILL);
    startHub();
    ASSERT_TRUE(eventually([&] { return run(mine) && run(mine)->tmux && run(phone); }));
    for (int i = 0; i < 4; ++i) {
        pass();
    }
    EXPECT_EQ(run(mine)->tmux, "work:0.0");
    EXPECT_FALSE(run(phone)->tmux);
    EXPECT_EQ(errorOf(hub->interrupt(phone)), runNotInTerminal);
    EXPECT_EQ(hub->message(mine, "mine", {}), ok);
    EXPECT_EQ(waitForTyped(mine, "mine\n"), "mine\n");
    // The dead run's message resumes it apart; nothing reaches the user's agent.
    EXPECT_EQ(hub->message(phone, "go on", {}), ok);
    ASSERT_TRUE(eventually([&] { return run(phone)->tmux.has_value(); }));
    EXPECT_NE(run(phone)->tmux, "work:0.0");
    EXPECT_EQ(typed(mine), "mine\n");
}

} // namespace
} // namespace lw
