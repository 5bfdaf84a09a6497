// Starting runs: the agents' command lines, the names and places of attached files, and new runs
// started through the real tmux (private server) with fake agents and real git repositories.
#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/run_start.h"
#include "tests/support/fake_agents.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hex.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_server.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

using test::bytesOf;

using test::errorOf;

std::set<std::string> entries(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(RunStart, EachAgentsCommandLineKeepsThePromptOneArgument)
{
    const std::string prompt = "--dangerously-skip-permissions and Bob's bug";
    struct Case
    {
        AgentKind agent;
        std::optional<std::string> resume;
        std::optional<std::string> model;
        Argv want;
    };
    const Case cases[] = {
        {AgentKind::claude, std::nullopt, "sonnet", {"claude", "--model", "sonnet", "--", prompt}},
        {AgentKind::claude, "3f2a", std::nullopt, {"claude", "--resume", "3f2a", "--", prompt}},
        {AgentKind::claude, "3f2a", "opus", {"claude", "--resume", "3f2a", "--model", "opus", "--", prompt}},
        {AgentKind::codex, std::nullopt, "gpt-5", {"codex", "-m", "gpt-5", "--", prompt}},
        {AgentKind::codex, "019a", std::nullopt, {"codex", "resume", "019a", "--", prompt}},
        {AgentKind::gemini, "ignored", "gemini-2.5-pro",
         {"gemini", "-m", "gemini-2.5-pro", "--prompt-interactive=" + prompt}},
        {AgentKind::aider, std::nullopt, std::nullopt, {"aider", "--message=" + prompt}},
        {AgentKind::aider, "ignored", "o3", {"aider", "--model", "o3", "--message=" + prompt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(agentCommand(c.agent, c.resume, c.model, prompt), c.want) << c.want[0];
    }
}

TEST(RunStart, TheShellTextQuotesEveryWord)
{
    // Five quoted words: "--" stands before the prompt.
    EXPECT_EQ(agentShellText(agentCommand(AgentKind::claude, std::nullopt, "sonnet", "Fix Bob's bug"), "/bin/zsh"),
              "'claude' '--model' 'sonnet' '--' 'Fix Bob'\\''s bug'; exec /bin/zsh -l");
    EXPECT_EQ(agentShellText({"aider", "--message=$(rm -rf ~) `x` \"y\""}, "/bin/bash"),
              "'aider' '--message=$(rm -rf ~) `x` \"y\"'; exec /bin/bash -l");
    EXPECT_EQ(agentSessionArguments("lwk-x", "/w/app", "/bin/zsh", {"claude", "--", "hi"}),
              (Argv{"new-session", "-d", "-s", "lwk-x", "-c", "/w/app", "/bin/zsh", "-lc",
                    "'claude' '--' 'hi'; exec /bin/zsh -l"}));
}

TEST(RunStart, TheLaunchTextReadsThePromptFromItsFileAndRemovesIt)
{
    // The text as the login shell runs it, with a program that prints its arguments.
    test::TempFolder folder;
    const std::string prompt = "it's \"$(touch pwned)\" `x` \\ \n\n";
    const auto file = folder.write("prompt's file", prompt);
    const std::string text = agentShellText({"printf", "[%s]", "--", prompt}, "/bin/true", file.string());
    EXPECT_EQ(text.find(prompt), std::string::npos);
    const auto result = Shell::run("/bin/bash", {"-c", text}, std::chrono::seconds{10}, Shell::Options{});
    EXPECT_EQ(result.out, "[--][" + prompt + "]");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // A file that cannot be read runs nothing.
    const auto missing = Shell::run("/bin/bash", {"-c", agentShellText({"echo", "ran", "x"}, "/bin/true",
                                                                       (folder / "gone").string())},
                                    std::chrono::seconds{10}, Shell::Options{});
    EXPECT_EQ(missing.out, "");
}

TEST(RunStart, ModelNames)
{
    const std::pair<std::string, bool> cases[] = {
        {"sonnet", true},
        {"claude-nova-3-1-20250101", true},
        {"gpt-5.1-codex", true},
        {"openrouter/anthropic/claude:beta", true},
        {"a@b+c_d", true},
        {"", false},
        {"-x", false},
        {"--dangerously-skip-permissions", false},
        {"a b", false},
        {"a;b", false},
        {"$(id)", false},
        {"mod\u00e9le", false},
        {"a\nb", false},
    };
    for (const auto& [model, valid] : cases) {
        EXPECT_EQ(validModelName(model), valid) << model;
    }
}

TEST(RunStart, SessionNames)
{
    EXPECT_EQ(newRunSession("fix-the-login-page-please-4242"), "lwk-fix-the-login-page-pleas");
    EXPECT_EQ(newRunSession("task-7"), "lwk-task-7");
    EXPECT_EQ(resumeSession("3f2a1b9c-0000-4000-8000-000000000001"), "lwk-3f2a1b");
}

TEST(RunStart, AttachmentNamesNameNoOtherPlace)
{
    const std::string accents(400, 'x');
    std::string e200;
    for (int i = 0; i < 200; ++i) {
        e200 += "\u00e9"; // two bytes each
    }
    struct Case
    {
        std::string name;
        int copy;
        std::string want;
    };
    const Case cases[] = {
        {"a/b.png", 1, "a-b.png"},
        {"notes.txt", 1, "notes.txt"},
        {"..", 1, "_."},
        {".", 1, "_"},
        {"", 1, "attachment"},
        {".env", 1, "_env"},
        {"/etc/passwd", 1, "-etc-passwd"},
        {"../x", 1, "_.-x"},
        {std::string("a\0b", 3), 1, "a-b"},
        {"x.txt", 2, "x-2.txt"},
        {"README", 3, "README-3"},
        {"", 2, "attachment-2"},
        {accents, 1, std::string(255, 'x')},
        {accents + ".png", 2, std::string(249, 'x') + "-2.png"},
        {e200, 1, e200.substr(0, 254)},
    };
    for (const auto& c : cases) {
        const auto got = attachmentFileName(c.name, c.copy);
        EXPECT_EQ(got, c.want) << c.name;
        EXPECT_LE(got.size(), 255u);
    }
}

TEST(RunStart, AttachmentsAreWrittenOnlyInsideTheirFolder)
{
    test::TempFolder temp;
    const auto folder = temp / "app";
    fs::create_directories(folder);
    const std::vector<Attachment> attachments = {
        {"a/b.png", bytesOf("png")}, {"notes.txt", bytesOf("notes")}, {"..", bytesOf("dots")}, {"", bytesOf("empty")},
        {".env", bytesOf("env")},    {"x.txt", bytesOf("one")},       {"x.txt", bytesOf("two")},
    };
    const std::pair<std::string, std::string> want[] = {
        {"a-b.png", "png"},       {"notes.txt", "notes"}, {"_.", "dots"},    {"attachment", "empty"},
        {"_env", "env"},          {"x.txt", "one"},       {"x-2.txt", "two"},
    };
    const auto paths = saveAttachments(attachments, folder.string(), 1'750'000'000);
    const auto dir = folder / ".lanternwick" / "attachments" / "1750000000";
    ASSERT_EQ(paths.size(), std::size(want));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i], (dir / want[i].first).string());
        EXPECT_EQ(test::readFile(dir / want[i].first), want[i].second);
    }
    EXPECT_EQ(entries(dir).size(), std::size(want));
    EXPECT_EQ(entries(temp.path()), std::set<std::string>{"app"});
    EXPECT_EQ(entries(folder / ".lanternwick" / "attachments"), std::set<std::string>{"1750000000"});

    // Another message in the same second keeps the files already there.
    EXPECT_EQ(saveAttachments({{"x.txt", bytesOf("three")}}, folder.string(), 1'750'000'000),
              Argv{(dir / "x-3.txt").string()});
    EXPECT_EQ(test::readFile(dir / "x.txt"), "one");

    EXPECT_TRUE(saveAttachments({}, folder.string(), 1'750'000'001).empty());
    EXPECT_TRUE(fs::is_directory(folder / ".lanternwick" / "attachments" / "1750000001"));
}

TEST(RunStart, ALinkedAttachmentFolderOrFileIsNeverFollowed)
{
    // Each a link a repository could commit, pointing outside the run's folder. A linked folder
    // level stops the files with a sentence naming it; a linked file is a taken name.
    const std::string levels[] = {".lanternwick", ".lanternwick/attachments", ".lanternwick/attachments/1750000000",
                                  ".lanternwick/attachments/1750000000/x.txt"};
    for (const auto& level : levels) {
        SCOPED_TRACE(level);
        test::TempFolder temp;
        const auto folder = temp / "app";
        const auto outside = temp / "outside";
        fs::create_directories(outside);
        test::writeFile(outside / "x.txt", "theirs");
        fs::create_directories((folder / level).parent_path());
        const bool file = level.ends_with("x.txt");
        if (file) {
            fs::create_symlink(outside / "x.txt", folder / level);
        } else {
            fs::create_directory_symlink(outside, folder / level);
        }

        std::string refusal;
        const auto paths = saveAttachments({{"x.txt", bytesOf("phone")}}, folder.string(), 1'750'000'000, &refusal);
        EXPECT_EQ(entries(outside), std::set<std::string>{"x.txt"});
        EXPECT_EQ(test::readFile(outside / "x.txt"), "theirs");
        if (file) { // the name is taken, so the file gets the next one
            EXPECT_EQ(refusal, "");
            ASSERT_EQ(paths.size(), 1u);
            EXPECT_EQ(paths[0], (folder / ".lanternwick/attachments/1750000000/x-2.txt").string());
            EXPECT_EQ(test::readFile(paths[0]), "phone");
        } else {
            EXPECT_TRUE(paths.empty());
            EXPECT_EQ(refusal, std::string(attachmentsNotSaved) + (folder / level).string() +
                                   " is a symbolic link, so nothing was written through it.");
        }
    }
}

// A repository whose git folder holds a linked "info" or "info/exclude" gets no line written
// through it: the outside file is unchanged and the caller gets the sentence that stops the files.
TEST(RunStart, ALinkedExcludeFileIsNeverWritten)
{
    for (const std::string level : {"info", "info/exclude"}) {
        SCOPED_TRACE(level);
        test::GitSandbox sandbox;
        const auto repo = fs::canonical(sandbox.makeRepo("app"));
        const auto outside = sandbox.root() / "outside";
        fs::create_directories(outside);
        test::writeFile(outside / "exclude", "victim\n");
        fs::remove_all(repo / ".git" / level);
        if (level == "info") {
            fs::create_directory_symlink(outside, repo / ".git" / level);
        } else {
            fs::create_symlink(outside / "exclude", repo / ".git" / level);
        }
        LocalGit git(sandbox.runner());
        EXPECT_EQ(excludeAttachmentFolder(git, repo.string()),
                  std::string(attachmentsNotSaved) + (repo / ".git" / level).string() +
                      " is a symbolic link, so nothing was written through it.");
        EXPECT_EQ(test::readFile(outside / "exclude"), "victim\n");
        EXPECT_EQ(entries(outside), std::set<std::string>{"exclude"});
    }
}

TEST(RunStart, AttachmentLines)
{
    EXPECT_EQ(withAttachmentLines("Use it", {"/a/x.png", "/a/y.txt"}, true),
              "Use it\n\nAttached: /a/x.png\nAttached: /a/y.txt");
    EXPECT_EQ(withAttachmentLines("", {"/a/x.png"}, false), "Attached: /a/x.png");
    EXPECT_EQ(withAttachmentLines("", {"/a/x.png"}, true), "\n\nAttached: /a/x.png");
    EXPECT_EQ(withAttachmentLines("Use it", {}, true), "Use it");
}

TEST(RunStart, TheAttachmentFolderAndTheAllowRulesAreExcludedOnceAndNeverCommitted)
{
    test::GitSandbox sandbox;
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const auto origin = sandbox.addBareOrigin(repo, "origin.git");
    LocalGit git(sandbox.runner());
    const auto made = git.makeWorktree(repo.string(), "fix-x", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
    const auto worktree = std::get<LocalGit::Worktree>(made).path;

    // A file holding only the first line, without its line feed, as an older host left it.
    test::writeFile(repo / ".git" / "info" / "exclude", "# mine\n/.lanternwick/");
    EXPECT_EQ(excludeAttachmentFolder(git, worktree), std::nullopt);
    EXPECT_EQ(excludeAttachmentFolder(git, repo.string()), std::nullopt);
    const std::string exclude = test::readFile(repo / ".git" / "info" / "exclude");
    EXPECT_EQ(exclude, "# mine\n/.lanternwick/\n/.claude/settings.local.json\n");

    EXPECT_EQ(mainCheckoutOf(git, worktree), repo.string());
    EXPECT_EQ(mainCheckoutOf(git, repo.string()), repo.string());

    saveAttachments({{"notes.txt", bytesOf("n")}}, worktree, 1'750'000'000);
    fs::create_directories(fs::path(worktree) / ".claude");
    test::writeFile(fs::path(worktree) / ".claude" / "settings.local.json", "{}\n");
    test::writeFile(fs::path(worktree) / "change.txt", "c\n");
    EXPECT_EQ(git.commit(worktree, "Change", true), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(sandbox.git(origin, {"ls-tree", "-r", "--name-only", "lwk/fix-x"}), "README.md\nchange.txt\n");

    // A folder outside any repository: nothing to do, nothing made.
    test::TempFolder plain;
    excludeAttachmentFolder(git, plain.path().string());
    EXPECT_TRUE(entries(plain.path()).empty());
    EXPECT_EQ(mainCheckoutOf(git, plain.path().string()), plain.path().string());
}

// ---------------------------------------------------------------------------------------------
// New runs through the real tmux.

class NewRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LocalAgentHub::Options options;
        options.home = home.string();
        options.runner = sandbox.runner();
        options.hooks.socketPath = root / "hook.sock";
        options.loginShell = [this](std::string&) { return shell; };
        options.sleep = [this](std::chrono::milliseconds pause) {
            sleeps.push_back(pause);
            if (onSleep) {
                onSleep(sleeps.size());
            }
        };
        hub = LocalAgentHub::make(std::move(options));
    }

    lw::Run runOf(const Reply& reply)
    {
        const auto* run = std::get_if<ReplyCase::Run>(&reply);
        EXPECT_NE(run, nullptr) << ::testing::PrintToString(reply);
        return run ? run->_0 : lw::Run{};
    }

    // A one-line Claude Code log of a session working in `cwd`.
    void writeLog(const std::string& id, const fs::path& cwd) const
    {
        const auto folder = home / ".claude" / "projects" / "p";
        fs::create_directories(folder);
        test::writeFile(folder / (id + ".jsonl"),
                        R"({"type":"user","cwd":")" + cwd.string() +
                            R"(","uuid":"u1","message":{"role":"user","content":"hi"}})" + "\n");
    }

    std::string paneOf(const std::string& session) const
    {
        return tmux.run({"display-message", "-p", "-t", "=" + session + ":", "#{pane_current_path}"}).out;
    }

    test::TmuxServer tmux;
    test::GitSandbox sandbox;
    fs::path root = fs::canonical(sandbox.root());
    fs::path home = root / "home";
    test::FakeAgents agents{root / "fakes", home};
    std::string shell = agents.loginShell();
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void(std::size_t)> onSleep;
    std::shared_ptr<LocalAgentHub> hub;
};

TEST_F(NewRun, StartsTheAgentInItsSessionAndAnswersWithItsRun)
{
    const auto folder = home / "code" / "app";
    fs::create_directories(folder);
    agents.writeLogs(true);
    // The first look comes once the agent has written its log.
    onSleep = [&](std::size_t) {
        for (int i = 0; i < 500 && !fs::exists(root / "fakes" / "claude.argv"); ++i) {
            std::this_thread::sleep_for(20ms);
        }
    };

    NewRunRequest request;
    request.repo = "~/code/app";
    request.agent = AgentKind::claude;
    request.model = "sonnet";
    request.prompt = "Fix Bob's login page, please";
    const lw::Run run = runOf(hub->newRun(request));

    EXPECT_TRUE(run.id.starts_with("sess-")) << run.id;
    EXPECT_EQ(run.path, folder.string());
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{500ms});
    EXPECT_EQ(agents.waitForArgv("claude"), (Argv{"claude", "--model", "sonnet", "--", "Fix Bob's login page, please"}));
    const auto sessions = tmux.sessionNames();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions[0].starts_with("lwk-fix-bob-s-login-page-")) << sessions[0];
    EXPECT_EQ(sessions[0].size(), 4u + 24u);
    EXPECT_EQ(paneOf(sessions[0]), folder.string() + "\n");
    // Only the phone sees a placeholder; the hub holds the real run.
    EXPECT_TRUE(hub->read([&](AgentHub& h) { return h.runByID(run.id); }));
}

TEST_F(NewRun, AFolderOrSessionNameRunsNothingInTmux)
{
    // A repository whose name would run a command and name a pane if tmux expanded it.
    const auto folder = home / ("demo" + test::TmuxServer::hostileFormat);
    fs::create_directories(folder);
    NewRunRequest request;
    request.repo = folder.string();
    request.agent = AgentKind::claude;
    request.prompt = "look around";
    const lw::Run run = runOf(hub->newRun(request));
    EXPECT_EQ(agents.waitForArgv("claude"), (Argv{"claude", "--", "look around"}));
    EXPECT_EQ(run.path, folder.string());
    ASSERT_TRUE(run.id.starts_with("pending-")) << run.id;
    EXPECT_EQ(paneOf(newRunSession(run.id.substr(8))), folder.string() + "\n");

    // A resumed run's session is named from its log's id, which is outside text too.
    const std::string session = "lwk-" + test::TmuxServer::hostileName;
    ASSERT_EQ(sandbox.runner()("tmux", agentSessionArguments(session, folder.string(), shell, {"true"}), 10s,
                               Shell::Options{})
                  .status,
              0);
    EXPECT_EQ(paneOf(session), folder.string() + "\n");
    EXPECT_FALSE(tmux.ranHostileFormat()) << "a name or folder ran a command";
}

TEST_F(NewRun, EachAgentGetsItsCommandLineAndAPlaceholderWhenNoLogAppears)
{
    const auto folder = root / "plain";
    fs::create_directories(folder);
    struct Case
    {
        AgentKind agent;
        std::optional<std::string> model;
        std::string prompt;
        Argv want;
    };
    const Case cases[] = {
        {AgentKind::claude, "opus", "--dangerously-skip-permissions",
         {"claude", "--model", "opus", "--", "--dangerously-skip-permissions"}},
        {AgentKind::codex, "gpt-5.1-codex", "-x", {"codex", "-m", "gpt-5.1-codex", "--", "-x"}},
        {AgentKind::gemini, "gemini-2.5-pro", "Explain Bob's layout\nthen stop",
         {"gemini", "-m", "gemini-2.5-pro", "--prompt-interactive=Explain Bob's layout\nthen stop"}},
        {AgentKind::aider, std::nullopt, "-R hello", {"aider", "--message=-R hello"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want[0]);
        sleeps.clear();
        NewRunRequest request;
        request.repo = folder.string();
        request.agent = c.agent;
        request.model = c.model;
        request.prompt = c.prompt;
        const lw::Run run = runOf(hub->newRun(request));

        EXPECT_EQ(agents.waitForArgv(c.want[0]), c.want);
        EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(20, 500ms));
        ASSERT_TRUE(run.id.starts_with("pending-")) << run.id;
        const std::string slug = run.id.substr(8);
        EXPECT_EQ(run.agent, c.agent);
        EXPECT_EQ(run.title, c.prompt);
        EXPECT_EQ(run.repo, "plain");
        EXPECT_EQ(run.path, folder.string());
        EXPECT_EQ(run.branch, std::nullopt);
        EXPECT_EQ(run.model, c.model);
        EXPECT_EQ(run.state, Run::State::working);
        EXPECT_EQ(run.activity, "Starting");
        EXPECT_EQ(run.tmux, newRunSession(slug) + ":0");
        EXPECT_EQ(run.tokens, std::nullopt);
        EXPECT_EQ(run.costUSD, std::nullopt);
        EXPECT_EQ(run.pending, std::nullopt);
        EXPECT_EQ(run.filesChanged, 0);
        EXPECT_EQ(paneOf(newRunSession(slug)), folder.string() + "\n");
        EXPECT_FALSE(hub->read([&](AgentHub& h) { return h.runByID(run.id); }));
    }
    EXPECT_EQ(tmux.sessionNames().size(), std::size(cases));
}

TEST_F(NewRun, TheRunIsFoundAtTheLookAfterItsLogAppears)
{
    const auto folder = root / "app";
    fs::create_directories(folder / "sub");
    onSleep = [&](std::size_t look) {
        if (look == 3) {
            writeLog("sess-elsewhere", folder / "sub"); // another folder: never this run
            writeLog("sess-late", folder);
        }
    };
    NewRunRequest request;
    request.repo = folder.string();
    request.agent = AgentKind::gemini;
    request.prompt = "Tidy up";
    const lw::Run run = runOf(hub->newRun(request));
    EXPECT_EQ(run.id, "sess-late");
    EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(NewRun, AWorktreeRunHasItsFilesAndNeverCommitsThem)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const auto origin = sandbox.addBareOrigin(repo, "origin.git");
    NewRunRequest request;
    request.repo = repo.string();
    request.agent = AgentKind::aider;
    request.prompt = "Use the logo";
    request.worktree = true;
    request.attachments = {{"a/b.png", bytesOf("PNG")}, {"notes.txt", bytesOf("n")}};
    const lw::Run run = runOf(hub->newRun(request));

    ASSERT_TRUE(run.id.starts_with("pending-")) << run.id;
    const std::string slug = run.id.substr(8);
    EXPECT_EQ(run.path, repo.string() + ".worktrees/" + slug);
    EXPECT_EQ(run.branch, "lwk/" + slug);
    EXPECT_EQ(run.repo, "app");
    EXPECT_EQ(paneOf(newRunSession(slug)), run.path + "\n");

    const auto argv = agents.waitForArgv("aider");
    ASSERT_TRUE(argv);
    ASSERT_EQ(argv->size(), 2u);
    const std::string lead = "--message=Use the logo\n\nAttached: ";
    ASSERT_TRUE((*argv)[1].starts_with(lead)) << (*argv)[1];
    const auto second = (*argv)[1].find("\nAttached: ", lead.size());
    ASSERT_NE(second, std::string::npos);
    const fs::path first = (*argv)[1].substr(lead.size(), second - lead.size());
    const fs::path next = (*argv)[1].substr(second + 11);
    EXPECT_EQ(first.filename(), "a-b.png");
    EXPECT_EQ(next.filename(), "notes.txt");
    EXPECT_EQ(first.parent_path().parent_path(), fs::path(run.path) / ".lanternwick" / "attachments");
    EXPECT_EQ(test::readFile(first), "PNG");
    EXPECT_EQ(test::readFile(next), "n");

    test::writeFile(fs::path(run.path) / "logo.txt", "logo\n");
    EXPECT_EQ(LocalGit(sandbox.runner()).commit(run.path, "Logo", true), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(sandbox.git(origin, {"ls-tree", "-r", "--name-only", "lwk/" + slug}), "README.md\nlogo.txt\n");
}

TEST_F(NewRun, BadRequestsAreRefusedAndLeaveNothingBehind)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const auto plain = root / "plain";
    fs::create_directories(plain);
    struct Case
    {
        std::string repo;
        std::optional<std::string> model;
        bool worktree;
        std::optional<std::string> branch;
        std::string_view want;
        bool runsGit;
    };
    const Case cases[] = {
        {(root / "missing").string(), std::nullopt, true, std::nullopt, runSentence::folderGone, false},
        {repo.string(), "-x", true, std::nullopt, runSentence::badModel, false},
        {repo.string(), "", false, std::nullopt, runSentence::badModel, false},
        {repo.string(), "sonnet; rm -rf ~", false, std::nullopt, runSentence::badModel, false},
        {plain.string(), std::nullopt, true, std::nullopt, gitSentence::notRepository, true},
        {repo.string(), std::nullopt, true, "--orphan", gitSentence::badBranch, false},
        {repo.string(), std::nullopt, true, "-b", gitSentence::badBranch, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + " " + c.model.value_or("-") + " " + c.branch.value_or("-"));
        const int gitRuns = sandbox.gitRuns();
        NewRunRequest request;
        request.repo = c.repo;
        request.model = c.model;
        request.prompt = "Fix it";
        request.worktree = c.worktree;
        request.branch = c.branch;
        request.attachments = {{"x.txt", bytesOf("x")}};
        EXPECT_EQ(errorOf(hub->newRun(request)), c.want);
        if (!c.runsGit) {
            EXPECT_EQ(sandbox.gitRuns(), gitRuns);
        }
    }
    EXPECT_TRUE(tmux.sessionNames().empty());
    EXPECT_TRUE(sleeps.empty());
    EXPECT_FALSE(fs::exists(root / "app.worktrees"));
    EXPECT_FALSE(fs::exists(repo / ".lanternwick"));
    EXPECT_FALSE(fs::exists(plain / ".lanternwick"));
}

// Two prompts sharing their first words share a session name: the second start gets a suffix and
// runs. A start that fails after its worktree was made leaves no worktree and no branch.
TEST_F(NewRun, ATakenSessionNameGetsASuffixAndAFailedStartLeavesNothing)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    // The slug's first 24 characters end before its number, so every such start meets this name.
    tmux.newSession("lwk-duplicate-session-check-", "sleep 60");
    tmux.newSession("lwk-duplicate-session-check--2", "sleep 60");
    NewRunRequest request;
    request.repo = repo.string();
    request.agent = AgentKind::aider;
    request.prompt = "duplicate session check please";
    const lw::Run run = runOf(hub->newRun(request));
    EXPECT_EQ(run.tmux, "lwk-duplicate-session-check--3:0");
    EXPECT_EQ(paneOf("lwk-duplicate-session-check--3"), repo.string() + "\n");
    EXPECT_EQ(agents.waitForArgv("aider"), (Argv{"aider", "--message=duplicate session check please"}));

    shell.clear();
    sleeps.clear();
    request.prompt = "another one";
    request.worktree = true;
    EXPECT_EQ(errorOf(hub->newRun(request)), runSentence::noLoginShell);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(tmux.sessionNames().size(), 3u);
    EXPECT_TRUE(!fs::exists(root / "app.worktrees") || fs::is_empty(root / "app.worktrees"));
    EXPECT_EQ(sandbox.git(repo, {"branch", "--list", "lwk/*"}), "");
    EXPECT_EQ(sandbox.git(repo, {"worktree", "list", "--porcelain"}).find("app.worktrees"), std::string::npos);
}

} // namespace
} // namespace lw
