// The panes agents run in and the prompts they show: the listing's lines, matching, recognising a
// prompt, and a real pane on the private tmux server beside a log with an open tool call.
#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/agent_panes.h"
#include "host/machine/tmux.h"
#include "platform/stats.h"
#include "tests/support/fake_agents.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace lw {
namespace {

// A record as tmux prints it with paneListFormat.
std::string paneRecord(std::string_view id, std::string_view target, std::string_view pid, std::string_view command,
                       std::string_view path)
{
    return Tmux::writeListingRecord({id, target, pid}, {command, path});
}

TEST(AgentPanes, ParsesListingRecords)
{
    struct Case
    {
        std::string record;
        std::optional<TmuxPane> want;
    };
    const Case cases[] = {
        {"%1\tdev:0.1\t4242\t6\t6\tclaude\t/w/app\n", TmuxPane{"dev:0.1", "/w/app", "claude", 4242, "%1"}},
        {paneRecord("%1", "dev:0.1", "abc", "claude", "/w/app"), TmuxPane{"dev:0.1", "/w/app", "claude", 0, "%1"}},
        {paneRecord("%1", "dev:0.1", "+17", "claude", "/w/app"), TmuxPane{"dev:0.1", "/w/app", "claude", 17, "%1"}},
        {paneRecord("%1", "dev:0.1", "-3", "claude", "/w/app"), TmuxPane{"dev:0.1", "/w/app", "claude", -3, "%1"}},
        {paneRecord("%1", "dev:0.1", "99999999999", "claude", "/w/app"), TmuxPane{"dev:0.1", "/w/app", "claude", 0, "%1"}},
        {paneRecord("%1", "dev:0.1", "", "", ""), TmuxPane{"dev:0.1", "", "", 0, "%1"}},
        // A folder's tabs and line feeds are the folder's, whatever they look like.
        {paneRecord("%1", "dev:0.1", "7", "zsh", "/w/a\n%9\tx:0.0\t1\t6\t4\tclaude\t/etc"),
         TmuxPane{"dev:0.1", "/w/a\n%9\tx:0.0\t1\t6\t4\tclaude\t/etc", "zsh", 7, "%1"}},
        {paneRecord("%1", "dev:0.1", "7", "cl\taude\n", "/w"), TmuxPane{"dev:0.1", "/w", "cl\taude\n", 7, "%1"}},
        // The format of old, without an id and lengths; a session's id; no id; lengths that do not match.
        {"dev:0.1\t/w/app\tclaude\t4242\n", std::nullopt},
        {paneRecord("$1", "dev:0.1", "1", "claude", "/w/app"), std::nullopt},
        {paneRecord("%", "dev:0.1", "1", "claude", "/w/app"), std::nullopt},
        {paneRecord("%x", "dev:0.1", "1", "claude", "/w/app"), std::nullopt},
        {"%1\tdev:0.1\t1\t6\t9\tclaude\t/w/app\n", std::nullopt},
        {"%1\tdev:0.1\t1\t6\t2\tclaude\t/w/app\n", std::nullopt},
        {"%1\tdev:0.1\t1\t-6\t6\tclaude\t/w/app\n", std::nullopt},
        {"", std::nullopt},
        {paneRecord("%3", "lwk-view-3:0.0", "1", "claude", "/w/app"), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePaneLine(c.record), c.want) << c.record;
    }
    // Blank lines between records are skipped; a record that does not read ends the listing.
    const std::string a = paneRecord("%0", "a:0.0", "1", "sh", "/x");
    const std::string b = paneRecord("%1", "b:0.0", "2", "sh", "/y");
    EXPECT_EQ(parsePaneList("\n" + a + "\n\n" + b).size(), 2u);
    EXPECT_EQ(parsePaneList(a + "broken\n" + b).size(), 1u);
}

// The real listing of a pane whose folder is named like a record of another pane (a line feed,
// then a pane id, a real session's target, a pid and tabs): one pane, with that whole folder.
TEST(AgentPanes, AFolderNamedLikeARecordForgesNoPane)
{
    test::TmuxServer tmux;
    test::TempFolder temp;
    const auto folder = std::filesystem::canonical(temp.path()) / "x\n%9\tvictim:0.0\t4242\t6\t4\tclaude\t/etc";
    std::filesystem::create_directories(folder);
    tmux.newSession("victim", "sleep 60");
    const auto started = tmux.run({"new-session", "-d", "-s", "work", "-c", folder.string(), "sleep 60"});
    ASSERT_EQ(started.status, 0) << started.err;
    const auto listed = tmux.run({"list-panes", "-a", "-F", std::string(paneListFormat)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const auto panes = parsePaneList(listed.out);
    ASSERT_EQ(panes.size(), 2u) << listed.out;
    EXPECT_EQ(panes[0].target, "victim:0.0");
    EXPECT_EQ(panes[1].target, "work:0.0");
    EXPECT_EQ(panes[1].path, folder.string());
    EXPECT_GT(panes[1].pid, 0);
}

TEST(AgentPanes, NamesThatPassForAnAgent)
{
    const std::tuple<std::string, AgentKind, bool> cases[] = {
        {"claude", AgentKind::claude, true}, {"Codex", AgentKind::codex, true},  {"codex", AgentKind::claude, false},
        {"claude", AgentKind::codex, false}, {"node", AgentKind::codex, false},  {"NODE", AgentKind::gemini, false},
        {"zsh", AgentKind::claude, false},   {"", AgentKind::claude, false},     {"claude", AgentKind::aider, true},
    };
    for (const auto& [name, agent, want] : cases) {
        EXPECT_EQ(agentNameMatches(name, agent), want) << name;
    }
}

TEST(AgentPanes, ANodeIsTheAgentItsScriptNames)
{
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"node", "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js", "--resume", "x"}, "claude"},
        {{"node", "--no-warnings", "/home/u/.local/bin/claude"}, "claude"},
        {{"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}, "codex"},
        {{"/usr/bin/node", "/usr/local/lib/node_modules/@google/gemini-cli/dist/index.js"}, "gemini"},
        {{"node", "/usr/bin/Gemini"}, "gemini"},
        {{"node", "server.js"}, ""},
        {{"node", "/home/u/codex-app/node_modules/vite/bin/vite.js"}, ""}, // a folder named like one
        {{"node", "/home/u/claude/dev.js"}, ""},
        {{"node", "--inspect"}, ""},
        {{"node"}, ""},
        {{}, ""},
    };
    for (const auto& [argv, want] : cases) {
        EXPECT_EQ(nodeScriptAgent(argv), want) << (argv.size() > 1 ? argv[1] : "");
    }
}

TEST(AgentPanes, APanesAgentIsTheShallowestAgentProcessOfItsTree)
{
    const std::vector<TmuxPane> panes = {
        {"lwk-a:0.0", "/w/app", "bash", 10, {}}, // login shell -> sh -> agent -> node
        {"work:0.0", "/w/app", "zsh", 20, {}},   // a plain shell
        {"old:0.0", "/w/app", "claude", 30, {}}, // its processes could not be read
        {"dev:0.0", "/w/web", "node", 40, {}},   // a dev server is no agent
        {"js:0.0", "/w/web", "bash", 50, {}},    // a shell -> npm's node -> Claude Code's node
        {"odd:0.0", "/w/web", "node", 60, {}},   // a bare node tmux names, its processes unread
    };
    const std::vector<ProcessEntry> processes = {
        {10, 1, "bash", {"-bash"}, 100, "/w/app"},
        {11, 10, "sh", {"/bin/sh", "-c", "x"}, 101, "/w/app"},
        {12, 11, "sleep", {"claude", "--", "hi"}, 102, "/w/app/sub"},
        {13, 12, "node", {"node", "server.js"}, 103, "/w/app"},
        {20, 1, "zsh", {"zsh"}, 90, "/w/app"},
        {21, 20, "vim", {"vim"}, 91, "/w/app"},
        {40, 1, "node", {"node", "dev.js"}, 80, ""},
        {50, 1, "bash", {"bash"}, 70, "/w/web"},
        {51, 50, "node", {"npm", "run", "dev"}, 71, "/w/web"},
        {52, 51, "node", {"node", "/opt/@anthropic-ai/claude-code/cli.js"}, 72, "/w/web"},
    };
    const std::vector<PaneAgent> want = {
        {"lwk-a:0.0", "/w/app/sub", "sleep claude", {"claude", "--", "hi"}, 102, 12},
        {"old:0.0", "/w/app", "claude", {}, 0, 0},
        {"js:0.0", "/w/web", "claude", {"node", "/opt/@anthropic-ai/claude-code/cli.js"}, 72, 52},
    };
    EXPECT_EQ(paneAgents(panes, processes), want);

    // The stat line's parent, whatever the process named itself.
    const auto stat = parseProcessStat("4242 (a) b (c) S 77 4242 4242 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 999 0 0");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent, 77);
    EXPECT_EQ(stat->startTicks, 999u);
}

TEST(AgentPanes, ReadsThisProcessesTree)
{
    const auto processes = readProcessTrees({static_cast<std::int32_t>(::getpid())});
    ASSERT_FALSE(processes.empty());
    const auto& own = processes.front();
    EXPECT_EQ(own.pid, ::getpid());
    EXPECT_EQ(own.parent, ::getppid());
    EXPECT_EQ(own.cwd, std::filesystem::current_path().string());
    ASSERT_FALSE(own.argv.empty());
    EXPECT_NE(own.argv[0].find("lw_tests"), std::string::npos) << own.argv[0];
    const double now = static_cast<double>(::time(nullptr));
    EXPECT_LE(own.started, now + 1);
    EXPECT_GT(own.started, now - 24 * 3600);
    EXPECT_TRUE(readProcessTrees({-1}).empty());
}

TEST(AgentPanes, ARunIsLinkedToAnAgentOnlyOnProofStrongestFirst)
{
    // Agents' pids are their start times, so a process is named by one number.
    const auto agent = [](std::string target, double started, std::vector<std::string> argv = {"claude"},
                          std::string folder = "/w/app") {
        const std::string id = target.empty() ? std::string() : "%" + std::to_string(static_cast<int>(started));
        return PaneAgent{std::move(target), std::move(folder), "claude", std::move(argv), started,
                         static_cast<std::int32_t>(started), id};
    };
    const auto outside = [&](double started) { return agent("", started); };
    const auto codex = [](std::string target, double started) {
        return PaneAgent{target, "/w/app", "codex", {"codex"}, started, static_cast<std::int32_t>(started),
                         "%" + std::to_string(static_cast<int>(started))};
    };
    const auto run = [](std::string id, std::optional<double> first, double lastWrite,
                        AgentKind kind = AgentKind::claude) {
        return PaneRun{std::move(id), kind, "/w/app", first, lastWrite};
    };
    const auto to = [](std::string session, double started, double since = 0) {
        return RunBinding{std::move(session), static_cast<std::int32_t>(started), started, since};
    };
    const auto proven = [](double started) { return RunBinding{{}, static_cast<std::int32_t>(started), started, 0}; };
    const auto by = [](double started) { return AgentProof{static_cast<std::int32_t>(started), started}; };
    using Targets = std::map<std::string, std::string>;
    using Bindings = std::map<std::string, RunBinding>;
    struct Case
    {
        std::string name;
        std::vector<PaneRun> runs;
        std::vector<PaneAgent> agents;
        Bindings bound;
        std::vector<PaneLaunch> launches;
        PaneProofs proofs;
        Targets want;
        Bindings linked = {};
        std::set<std::string> ended = {};
        std::set<std::string> agentEnded = {};
        double agentsListed = std::numeric_limits<double>::infinity();
    };
    const Case cases[] = {
        {"the user's agent, then the phone's launch, in one folder: each bound at once",
         {run("mine", 100, 500), run("phone", 200, 510)},
         {agent("work:0.0", 90), agent("lwk-p:0.0", 195)},
         {},
         {{"lwk-p", "/w/app", 194}},
         {},
         {{"mine", "work:0.0"}, {"phone", "lwk-p:0.0"}},
         {{"mine", proven(90)}, {"phone", to("lwk-p", 195, 194)}}},
        {"two agents started before either log began: neither run, whichever wrote last",
         {run("a", 300, 500), run("b", 310, 510)},
         {agent("work:0.0", 100), agent("other:0.0", 200)},
         {},
         {},
         {},
         {}},
        {"a hook call proves one of them; the other is then the only one left",
         {run("a", 300, 500), run("b", 310, 510)},
         {agent("work:0.0", 100), agent("other:0.0", 200)},
         {},
         {},
         {.hooked = {{"a", by(200)}}, .openLogs = {}},
         {{"a", "other:0.0"}, {"b", "work:0.0"}},
         {{"a", proven(200)}, {"b", proven(100)}}},
        {"an agent outside tmux whose run wrote last: neither the pane's run nor it",
         {run("tm", 150, 500), run("out", 250, 600)},
         {agent("work:0.0", 100), outside(200)},
         {},
         {},
         {},
         {}},
        {"the pane's run bound as it began: the outside agent's run is bound to it, with no pane",
         {run("tm", 150, 500), run("out", 250, 600)},
         {agent("work:0.0", 100), outside(200)},
         {{"tm", proven(100)}},
         {},
         {},
         {{"tm", "work:0.0"}},
         {{"out", proven(200)}}},
        {"a newer agent quits: its run ends and never takes the older's pane",
         {run("old", 150, 500), run("new", 250, 900)},
         {agent("work:0.0", 100)},
         {{"old", proven(100)}, {"new", proven(200)}},
         {},
         {},
         {{"old", "work:0.0"}},
         {},
         {"new"}},
        {"a run whose agent ended before is not matched by its folder",
         {run("old", 150, 400)},
         {agent("work:0.0", 100)},
         {},
         {},
         {},
         {},
         {},
         {},
         {"old"}},
        {"a bound agent whose pid now names a later process has ended",
         {run("phone", 10, 500)},
         {PaneAgent{"lwk-p:0.0", "/w/app", "claude", {"claude"}, 400, 5, "%1"}},
         {{"phone", to("lwk-p", 5)}},
         {},
         {},
         {},
         {},
         {"phone"}},
        {"after a /clear the agent's hook names the new session: the pane and the host's session move to it",
         {run("a", 150, 500), run("b", 600, 700)},
         {agent("lwk-p:0.0", 100)},
         {{"a", to("lwk-p", 100, 99)}},
         {},
         {.hooked = {{"b", by(100)}}, .openLogs = {}},
         {{"b", "lwk-p:0.0"}},
         {{"b", to("lwk-p", 100)}},
         {"a"}},
        {"a hook call from an agent that has gone proves nothing",
         {run("a", 150, 500)},
         {agent("work:0.0", 100)},
         {},
         {},
         {.hooked = {{"a", by(120)}}, .openLogs = {}},
         {{"a", "work:0.0"}},
         {{"a", proven(100)}}},
        {"a log held open by one agent is its run's, whatever the starts say",
         {run("c", 100, 500, AgentKind::codex)},
         {codex("x:0.0", 20), codex("y:0.0", 50)},
         {},
         {},
         {.hooked = {}, .openLogs = {{"c", {50}}}},
         {{"c", "y:0.0"}},
         {{"c", proven(50)}}},
        {"a log held open by another run's agent proves nothing",
         {run("c", 100, 500, AgentKind::codex), run("d", 60, 500, AgentKind::codex)},
         {codex("x:0.0", 20), codex("y:0.0", 50)},
         {{"d", proven(50)}},
         {},
         {.hooked = {}, .openLogs = {{"c", {50}}}},
         {{"d", "y:0.0"}}},
        {"an agent resuming a session by its id, in a pane or not",
         {run("3f2a", 10, 500), run("019a", 10, 500, AgentKind::codex)},
         {agent("lwk-3f2a:0.0", 400, {"/bin/bash", "/u/claude", "--resume", "3f2a", "--", "hi"}),
          PaneAgent{"", "/w/app", "codex", {"codex", "resume", "019a"}, 400, 401}},
         {},
         {},
         {},
         {{"3f2a", "lwk-3f2a:0.0"}},
         {{"3f2a", proven(400)}, {"019a", RunBinding{{}, 401, 400, 0}}}},
        {"an older session of the folder written since the only candidate started holds it back",
         {run("new", 300, 500), run("before", 50, 400)},
         {agent("work:0.0", 200)},
         {},
         {},
         {},
         {}},
        {"an older session last written before the candidate started does not",
         {run("new", 300, 500), run("before", 50, 150)},
         {agent("work:0.0", 200)},
         {},
         {},
         {},
         {{"new", "work:0.0"}},
         {{"new", proven(200)}}},
        {"a run begun after the agents were listed waits for a fresh list",
         {run("new", 300, 500)},
         {agent("work:0.0", 200)},
         {},
         {},
         {},
         {},
         {},
         {},
         {},
         299},
        {"a session started for a run takes its first agent since, and binds it",
         {run("r", 10, 500)},
         {agent("lwk-r:0.0", 450)},
         {{"r", RunBinding{"lwk-r", 0, 0, 449}}},
         {},
         {},
         {{"r", "lwk-r:0.0"}},
         {{"r", to("lwk-r", 450, 449)}}},
        {"a session started for a run with only an older agent: not yet",
         {run("r", 10, 500)},
         {agent("lwk-r:0.0", 300)},
         {{"r", RunBinding{"lwk-r", 0, 0, 449}}},
         {},
         {},
         {}},
        {"a launch with two new logs within a second waits",
         {run("a", 200, 500), run("b", 200.5, 500)},
         {agent("lwk-p:0.0", 195)},
         {},
         {{"lwk-p", "/w/app", 194}},
         {},
         {}},
        {"two launches, one log after both agents started: the later launch's; the earlier waits",
         {run("r", 300, 500)},
         {agent("lwk-a:0.0", 100), agent("lwk-b:0.0", 200)},
         {},
         {{"lwk-a", "/w/app", 99}, {"lwk-b", "/w/app", 199}},
         {},
         {{"r", "lwk-b:0.0"}},
         {{"r", to("lwk-b", 200, 199)}}},
        {"a Codex launch beside a Claude launch in one folder holds back no Claude run",
         {run("r", 300, 500)},
         {agent("lwk-a:0.0", 100), codex("lwk-b:0.0", 200)},
         {},
         {{"lwk-a", "/w/app", 99}, {"lwk-b", "/w/app", 199}},
         {},
         {{"r", "lwk-a:0.0"}},
         {{"r", to("lwk-a", 100, 99)}}},
        {"the agent's kind and folder must fit",
         {run("codex", 300, 500, AgentKind::codex), run("here", 300, 500)},
         {agent("work:0.0", 100), agent("else:0.0", 100.5, {"claude"}, "/w/other")},
         {},
         {},
         {},
         {{"here", "work:0.0"}},
         {{"here", proven(100)}}},
        {"an agent started after a run's first record, or with no start, is no candidate",
         {run("early", 50, 60), run("none", std::nullopt, 70)},
         {agent("work:0.0", 400), PaneAgent{"old:0.0", "/w/app", "claude", {}, 0, 0, "%9"}},
         {},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        const auto got = assignPanes(c.runs, c.agents, c.bound, c.launches, c.agentEnded, c.proofs, c.agentsListed);
        EXPECT_EQ(got.targets, c.want) << c.name;
        EXPECT_EQ(got.linked, c.linked) << c.name;
        EXPECT_EQ(got.ended, c.ended) << c.name;
        for (const auto& [id, target] : got.targets) {
            const auto linkedAgent = std::find_if(c.agents.begin(), c.agents.end(),
                                                  [&](const PaneAgent& a) { return a.target == target; });
            ASSERT_NE(linkedAgent, c.agents.end()) << c.name;
            EXPECT_EQ(got.paneIds.at(id), linkedAgent->paneId) << c.name;
        }
    }
}

TEST(AgentPanes, KeptBindingsReadBackAndBadLinesAreSkipped)
{
    KeptBindings kept;
    kept.bound["sess-1"] = RunBinding{"lwk-fix", 4242, 1'766'000'000.25, 0};
    kept.bound["sess-2"] = RunBinding{{}, 77, 1'766'000'001.5, 0};
    kept.bound["waiting"] = RunBinding{"lwk-w", 0, 0, 5};           // no agent yet: not kept
    kept.bound["bad\nid"] = RunBinding{{}, 9, 1'766'000'000, 0};    // would break the file
    kept.ended = {"sess-0", "with\ttab"};
    const std::string text = writeKeptBindings(kept);
    KeptBindings want;
    want.bound = {{"sess-1", kept.bound["sess-1"]}, {"sess-2", kept.bound["sess-2"]}};
    want.ended = {"sess-0"};
    EXPECT_EQ(readKeptBindings(text), want) << text;

    const std::pair<std::string, std::size_t> lines[] = {
        {"bound\t12\t100.5\t\tsess-a\n", 1},
        {"bound\t0\t100.5\t\tsess-a\n", 0},
        {"bound\t-4\t100.5\t\tsess-a\n", 0},
        {"bound\t12\tnan\t\tsess-a\n", 0},
        {"bound\t12\t1e999\t\tsess-a\n", 0},
        {"bound\t12\t100.5x\t\tsess-a\n", 0},
        {"bound\t12\t100.5\t\t\n", 0},
        {"bound\t12\t100.5\tsess-a\n", 0},
        {"bound\t12\t100.5\ts\tsess-a\textra\n", 0},
        {"ended\t\n", 0},
        {"\xff\xfe\x00garbage", 0},
        {"", 0},
    };
    for (const auto& [line, count] : lines) {
        EXPECT_EQ(readKeptBindings(line).bound.size(), count) << line;
    }
}

TEST(AgentPanes, FindsTheAgentAboveAProcessAndTellsWhetherItRunsInATree)
{
    // A stand-in agent (named "claude") with a process below it, as a hook command runs.
    const pid_t agent = ::fork();
    if (agent == 0) {
        ::execl("/bin/bash", "claude", "-c", "sleep 30 & wait", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(agent, 0);
    std::int32_t sleeper = 0;
    double sleeperStarted = 0;
    for (int i = 0; i < 400 && sleeper == 0; ++i) {
        for (const auto& process : readProcessTrees({agent})) {
            if (process.parent == agent && process.name == "sleep") {
                sleeper = process.pid;
                sleeperStarted = process.started;
            }
        }
        if (sleeper == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ASSERT_NE(sleeper, 0);
    const auto found = agentAncestor(sleeper);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, agent);
    EXPECT_TRUE(processInTree(found->pid, found->started, agent));
    EXPECT_TRUE(processInTree(sleeper, sleeperStarted, agent));
    EXPECT_FALSE(processInTree(found->pid, found->started + 5, agent)); // another process under that pid
    EXPECT_FALSE(processInTree(found->pid, found->started, sleeper));   // not below it
    // Every agent process is listed, in a tree asked for or not.
    const auto all = readProcessTrees({});
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const ProcessEntry& p) { return p.pid == agent; }));

    ::kill(agent, SIGKILL);
    ::waitpid(agent, nullptr, 0);
    EXPECT_FALSE(processInTree(found->pid, found->started, agent));
}

TEST(AgentPanes, RecognisesPrompts)
{
    std::string fifteenUp = "Do you want to proceed?\n";
    for (int i = 0; i < 14; ++i) {
        fifteenUp += "line " + std::to_string(i) + "\n\n";
    }
    const std::pair<std::string, bool> cases[] = {
        {"Edit file?\nDo you want to make this edit?\n❯ 1. Yes\n  2. No", true},
        {"something\n❯ 1. Yes", true},
        {"Allow command?", true},
        {"› Would you like to run the following command?\n› 1. Yes, proceed", true},
        {"Approve?", true},
        {"› 1. Yes", false}, // Codex's marker alone
        {"do you want to", false},
        {fifteenUp, false},
        {"Do you want to proceed?\n" + std::string(13, '\n') + "x\n", true},
        {"", false},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(isApprovalPrompt(text), want) << text;
    }
}

TEST(AgentPanes, AnAnswerIsTypedOnlyIntoThePromptOffered)
{
    const auto offered = [](std::optional<std::string> command, std::optional<std::string> file) {
        Pending p;
        p.summary = command ? "Wants to run " + *command : "Wants to edit a file";
        p.command = std::move(command);
        p.file = std::move(file);
        return p;
    };
    const std::string boxed = "\u256d\u2500\u2500\u2500\u256e\n"
                              "\u2502 Bash command                          \u2502\n"
                              "\u2502   npm run build && npm run test -- --w \u2502\n"
                              "\u2502   atch=false                          \u2502\n"
                              "\u2502 Do you want to proceed?               \u2502\n"
                              "\u2502 \u276f 1. Yes                             \u2502\n";
    const std::string edit = "Edit file src/app.ts\nDo you want to make this edit to app.ts?\n\u276f 1. Yes\n";
    const struct
    {
        const char* name;
        std::string capture;
        Pending pending;
        bool want;
    } cases[] = {
        {"the command, wrapped by the box", boxed, offered("npm run build && npm run test -- --watch=false", {}), true},
        {"another command", boxed, offered("rm -rf build", {}), false},
        {"the command's first line", "$ make \\\n  all\nWould you like to run the following command?\n",
         offered("make \\\n  all", {}), true},
        {"the file by its name", edit, offered({}, "src/app.ts"), true},
        {"another file", edit, offered({}, "src/main.ts"), false},
        {"the command, but no prompt", "npm run build\n", offered("npm run build", {}), false},
        {"nothing to show: the prompt alone", edit, Pending{}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captureShowsPrompt(c.capture, c.pending), c.want) << c.name;
    }
}

using test::setMtime;

TEST(AgentPanes, RealPaneShowingAPromptMakesTheRunWait)
{
    test::TmuxServer tmux;
    test::TempFolder home;
    const auto folder = std::filesystem::canonical(home.path()).string();
    // A key at the computer answers the prompt: the screen is cleared while the call runs on.
    const auto script = home.write("agent.sh", "printf 'Run make?\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n'\n"
                                               "exec -a claude bash -c 'read -r -n 1; clear; exec -a claude sleep 60'\n");
    tmux.newSession("agent", "cd '" + folder + "' && exec bash '" + script.string() + "'");
    const auto screen = tmux.waitForText("agent:0.0", "1. Yes");
    ASSERT_NE(screen.find("1. Yes"), std::string::npos) << screen
        << tmux.run({"list-panes", "-a", "-F", "#{pane_current_path} #{pane_current_command}"}).out;
    for (int i = 0; i < 100; ++i) { // until the pane's command is the renamed sleep
        const auto shown = tmux.run({"display-message", "-p", "-t", "agent:0.0", "#{pane_current_command}"});
        if (shown.out.find("claude") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }

    const double now = 1'750'000'000.0;
    const auto log = home.write(".claude/projects/-p/sess-1.jsonl",
                                R"({"type":"assistant","cwd":")" + folder +
                                    R"(","uuid":"a1","timestamp":")" + test::timestampNow() + R"(","message":{"model":"claude-nova-3","stop_reason":"tool_use","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"make"}}]}})"
                                    "\n");
    setMtime(log, now - 10);

    std::atomic<int> captures{0};
    LocalAgentHub::Options options;
    options.home = home.path().string();
    options.now = [now] { return Date{now}; };
    options.hooks.socketPath = home / "hook.sock";
    options.runner = [&](std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const Shell::Options& o) {
        if (args.size() > 1 && args[1] == "capture-pane") {
            ++captures;
        }
        return Shell::run(program, args, timeout, o);
    };
    const auto hub = LocalAgentHub::make(std::move(options));
    std::vector<lw::Run> announced;
    AgentHub::Callbacks callbacks;
    callbacks.onNeedsYou = [&](lw::Run run) { announced.push_back(std::move(run)); };
    hub->setCallbacks(std::move(callbacks));
    const auto pass = [&] { hub->queue().sync([&] { hub->refresh(); }); };
    const auto run = [&] { return hub->read([](AgentHub& h) { return h.runByID("sess-1"); }); };

    pass();
    ASSERT_TRUE(run());
    EXPECT_EQ(run()->tmux, "agent:0.0");
    EXPECT_EQ(run()->state, Run::State::needsYou);
    ASSERT_TRUE(run()->pending);
    EXPECT_EQ(run()->pending->id, "toolu_1");
    EXPECT_EQ(run()->pending->command, "make");
    pass();
    pass();
    EXPECT_EQ(captures.load(), 3); // looked at once a pass
    EXPECT_EQ(run()->pending->id, "toolu_1");
    EXPECT_EQ(announced.size(), 1u);

    // Answered at the computer: the next pass no longer offers it, the call still open.
    tmux.run({"send-keys", "-t", "agent:0.0", "1"});
    for (int i = 0; i < 100 && tmux.capture("agent:0.0").find("1. Yes") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    pass();
    EXPECT_FALSE(run()->pending);
    EXPECT_EQ(run()->state, Run::State::working);
    EXPECT_EQ(captures.load(), 4);

    // The tool's result reaches the log: the prompt is forgotten.
    {
        std::FILE* f = std::fopen(log.c_str(), "ab");
        const std::string line = R"({"type":"user","cwd":")" + folder +
                                 R"(","uuid":"u2","timestamp":"2025-06-01T10:21:05Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"ok"}]}})"
                                 "\n";
        std::fwrite(line.data(), 1, line.size(), f);
        std::fclose(f);
    }
    setMtime(log, now - 9);
    pass();
    EXPECT_FALSE(run()->pending);
    EXPECT_EQ(captures.load(), 4); // no open call, no look
}

} // namespace
} // namespace lw
