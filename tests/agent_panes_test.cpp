// The panes agents run in and the prompts they show: the listing's lines, matching, recognising a
// prompt, and a real pane on the private tmux server beside a log with an open tool call.
#include "host/agents/agent_hub.h"
#include "host/agents/agent_panes.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

namespace lw {
namespace {

TEST(AgentPanes, ParsesListingLines)
{
    struct Case
    {
        std::string line;
        std::optional<TmuxPane> want;
    };
    const Case cases[] = {
        {"dev:0.1\t/w/app\tclaude\t4242", TmuxPane{"dev:0.1", "/w/app", "claude", 4242}},
        {"dev:0.1\t/w/app\tclaude\tabc", TmuxPane{"dev:0.1", "/w/app", "claude", 0}},
        {"dev:0.1\t/w/app\tclaude\t+17\textra", TmuxPane{"dev:0.1", "/w/app", "claude", 17}},
        {"dev:0.1\t/w/app\tclaude\t-3", TmuxPane{"dev:0.1", "/w/app", "claude", -3}},
        {"dev:0.1\t/w/app\tclaude\t99999999999", TmuxPane{"dev:0.1", "/w/app", "claude", 0}},
        {"dev:0.1\t\t\t", TmuxPane{"dev:0.1", "", "", 0}},
        {"dev:0.1\t/w/app\tclaude", std::nullopt},
        {"", std::nullopt},
        {"lwk-view-3:0.0\t/w/app\tclaude\t1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsePaneLine(c.line), c.want) << c.line;
    }
    EXPECT_EQ(parsePaneList("a:0.0\t/x\tsh\t1\n\nbroken\nb:0.0\t/y\tsh\t2\n").size(), 2u);
    EXPECT_EQ(paneListFormat.size(), 102u);
}

TEST(AgentPanes, MatchesTheAgentInTheRunsFolder)
{
    const std::vector<TmuxPane> panes = {
        {"a:0.0", "/w/app", "zsh", 1},     {"b:0.0", "/w/app/sub", "claude", 2}, {"c:0.0", "/w/app", "Codex", 3},
        {"d:0.0", "/w/app", "node", 4},    {"e:0.0", "/w/app", "claude", 5},
    };
    EXPECT_EQ(matchPane(panes, "/w/app", AgentKind::codex), "c:0.0");
    EXPECT_EQ(matchPane(panes, "/w/app", AgentKind::claude), "d:0.0"); // node, earlier than claude
    EXPECT_EQ(matchPane(panes, "/w/app/", AgentKind::claude), std::nullopt);
    EXPECT_EQ(matchPane({panes[4]}, "/w/app", AgentKind::gemini), "e:0.0");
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

void setMtime(const std::filesystem::path& file, double seconds)
{
    timespec times[2];
    times[0].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(AgentPanes, RealPaneShowingAPromptMakesTheRunWait)
{
    test::TmuxServer tmux;
    test::TempFolder home;
    const auto folder = std::filesystem::canonical(home.path()).string();
    const auto script = home.write("agent.sh", "printf 'Run make?\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n'\n"
                                               "exec -a claude sleep 60\n");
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
                                    R"(","uuid":"a1","timestamp":"2025-06-01T10:21:00Z","message":{"model":"claude-nova-3","stop_reason":"tool_use","content":[{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"make"}}]}})"
                                    "\n");
    setMtime(log, now - 10);

    std::atomic<int> captures{0};
    LocalAgentHub::Options options;
    options.home = home.path().string();
    options.now = [now] { return Date{now}; };
    options.hooks.socketPath = home / "hook.sock";
    options.runner = [&](std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout, const Shell::Options& o) {
        if (!args.empty() && args[0] == "capture-pane") {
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
    EXPECT_EQ(captures.load(), 1);
    EXPECT_EQ(announced.size(), 1u);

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
    EXPECT_EQ(captures.load(), 1);
}

} // namespace
} // namespace lw
