// Talking to runs and finishing them: messages typed into a real pane or resuming the agent in a
// new session, interrupts, review comments, the run check's typed command, and discards and
// diffs of runs in real git repositories and worktrees on the private tmux server.
#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/run_control.h"
#include "host/agents/runs/run_start.h"
#include "host/machine/pty.h"
#include "host/machine/terminal_hub.h"
#include "tests/support/fake_agents.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/hex.h"
#include "tests/support/phone_senders.h"
#include "tests/support/phone_senders.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_values.h"
#include "tests/support/tmux_server.h"
#include "tests/support/wire_print.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

using test::bytesOf;

using test::errorOf;

using test::ok;

TEST(RunControl, ReviewCommentsText)
{
    const std::pair<std::vector<ReviewComment>, std::string> cases[] = {
        {{{"src/a.c", 12, "use a constant"}, {"README.md", std::nullopt, "typo"}},
         "Review comments:\n- src/a.c:12: use a constant\n- README.md: typo"},
        {{}, "Review comments:\n"},
        {{{"x.h", 0, "line zero"}}, "Review comments:\n- x.h:0: line zero"},
        {{{"a b.txt", -3, "multi\nline"}}, "Review comments:\n- a b.txt:-3: multi\nline"},
    };
    for (const auto& [comments, want] : cases) {
        EXPECT_EQ(reviewCommentsText(comments), want);
    }
}

// ---------------------------------------------------------------------------------------------
// The run check's command.

// Records what is typed into its terminals; the record outlives the hub.
struct TypedLog
{
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::uint32_t, std::string>> writes;
    std::chrono::steady_clock::time_point at;
};

class RecordingTerminals final : public TerminalHub
{
public:
    explicit RecordingTerminals(std::shared_ptr<TypedLog> log) : m_log(std::move(log)) {}
    Reply open(const TerminalTarget&, std::int64_t, std::int64_t, RunTargetLookup) override { return ok; }
    void resize(std::uint32_t, std::int64_t, std::int64_t) override {}
    std::uint32_t registerPty(std::shared_ptr<Pty>) override { return 0; }
    std::shared_ptr<Pty> takePty(std::uint32_t) override { return nullptr; }
    void sendOutput(Data, std::uint32_t) override {}
    void terminalExited(std::uint32_t, std::optional<std::int32_t>) override {}
    void closeAll() override {}
    void write(std::uint32_t channel, const Data& data) override
    {
        const std::lock_guard guard(m_log->lock);
        m_log->writes.emplace_back(channel, std::string(data.begin(), data.end()));
        m_log->at = std::chrono::steady_clock::now();
        m_log->changed.notify_all();
    }

private:
    std::shared_ptr<TypedLog> m_log;
};

std::shared_ptr<LocalAgentHub> plainHub(const test::TempFolder& temp)
{
    LocalAgentHub::Options options;
    options.home = temp.path().string();
    options.hooks.socketPath = temp / "hook.sock";
    return LocalAgentHub::make(std::move(options));
}

TEST(RunCheck, TheCommandIsTypedOnceTheShellHadTimeToStart)
{
    test::TempFolder temp;
    const auto hub = plainHub(temp);
    const auto log = std::make_shared<TypedLog>();
    const auto terminals = std::make_shared<RecordingTerminals>(log);

    const auto start = std::chrono::steady_clock::now();
    hub->typeCheckCommand(ReplyCase::Channel{3}, "make test", terminals);
    hub->typeCheckCommand(ReplyCase::Error{"Couldn't start the terminal: x"}, "never", terminals);
    std::unique_lock guard(log->lock);
    ASSERT_TRUE(log->changed.wait_for(guard, 10s, [&] { return !log->writes.empty(); }));
    EXPECT_GE(log->at - start, 400ms);
    // Whatever else was scheduled has had its time too.
    guard.unlock();
    std::promise<void> later;
    Queue::global().after(600ms, [&] { later.set_value(); });
    later.get_future().wait();
    guard.lock();
    EXPECT_EQ(log->writes, (std::vector<std::pair<std::uint32_t, std::string>>{{3, "make test; exit\n"}}));
}

TEST(RunCheck, NothingIsTypedOnceThePhoneHasGone)
{
    test::TempFolder temp;
    const auto hub = plainHub(temp);
    const auto log = std::make_shared<TypedLog>();
    auto terminals = std::make_shared<RecordingTerminals>(log);
    hub->typeCheckCommand(ReplyCase::Channel{1}, "make test", terminals);
    terminals.reset(); // the connection closed: its hub is gone

    std::promise<void> later;
    Queue::global().after(900ms, [&] { later.set_value(); });
    later.get_future().wait();
    const std::lock_guard guard(log->lock);
    EXPECT_TRUE(log->writes.empty());
}

TEST(RunCheck, ARealCheckTerminalRunsTheCommandAndEnds)
{
    test::TempFolder temp;
    const auto hub = plainHub(temp);
    struct CheckPhone
    {
        std::mutex lock;
        std::condition_variable changed;
        std::string output;
        std::optional<EventCase::ChannelClosed> closed;
    } phone;
    const auto terminals = std::make_shared<PtyTerminalHub>(test::packetSender([&phone](Packet packet) {
        const std::lock_guard guard(phone.lock);
        if (const auto* stream = std::get_if<Packet::Stream>(&packet.value)) {
            phone.output.append(stream->bytes.begin(), stream->bytes.end());
        } else if (const auto* message = std::get_if<Message>(&packet.value)) {
            phone.closed = std::get<EventCase::ChannelClosed>(std::get<MessageCase::Event>(*message)._0);
        }
        phone.changed.notify_all();
    }));
    const auto pty = PosixPty::start("/bin/sh", {}, temp.path().string(), terminalEnvironment(), 80, 24);
    const auto channel = terminals->registerPty(pty);
    connectPty(*pty, terminals, channel);

    hub->typeCheckCommand(ReplyCase::Channel{channel}, "echo checked-$((6*7))", terminals);
    std::unique_lock guard(phone.lock);
    ASSERT_TRUE(phone.changed.wait_for(guard, 20s, [&] { return phone.closed.has_value(); })) << phone.output;
    EXPECT_NE(phone.output.find("checked-42"), std::string::npos) << phone.output;
    EXPECT_EQ(phone.closed->_0, channel);
    EXPECT_EQ(phone.closed->exitCode, 0);
}

// ---------------------------------------------------------------------------------------------
// Runs on the private tmux server.

class RunControlTmux : public ::testing::Test
{
protected:
    void SetUp() override
    {
        LocalAgentHub::Options options;
        options.home = home.string();
        options.hooks.socketPath = root / "hook.sock";
        options.loginShell = [this](std::string&) { return agents.loginShell(); };
        auto git = sandbox.runner();
        options.runner = [this, git](std::string_view program, const std::vector<std::string>& arguments,
                                     std::chrono::milliseconds timeout, const Shell::Options& o) {
            if (program == "tmux" && arguments.size() > 1 && arguments[1] != "list-panes") {
                const std::lock_guard guard(lock);
                tmuxRuns.push_back(arguments);
            }
            return git(program, arguments, timeout, o);
        };
        hub = LocalAgentHub::make(std::move(options));
    }

    // A one-line Claude Code log of session `id` working in `cwd`.
    void writeLog(const std::string& id, const fs::path& cwd) const
    {
        const auto folder = home / ".claude" / "projects" / "p";
        fs::create_directories(folder);
        test::writeFile(folder / (id + ".jsonl"),
                        R"({"type":"user","cwd":")" + cwd.string() +
                            R"(","uuid":"u1","message":{"role":"user","content":"hi"}})" + "\n");
    }

    // A session whose pane runs `command` in `folder` as a process named "claude", as an agent's.
    void startAgentPane(const std::string& session, const fs::path& folder, const std::string& command) const
    {
        tmux.newSession(session, "cd '" + folder.string() + "' && exec -a claude " + command);
        for (int i = 0; i < 200; ++i) {
            const auto shown =
                tmux.run({"display-message", "-p", "-t", "=" + session + ":", "#{pane_current_command}"});
            if (shown.out == "claude\n") {
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        FAIL() << "the pane of " << session << " never ran claude";
    }

    void pass() const
    {
        hub->queue().sync([&] { hub->refresh(); });
    }

    // As when the host started `session` for the run (before its agent, here started already).
    void bind(const std::string& id, const std::string& session) const
    {
        hub->queue().sync([&] { hub->bindSession(id, session, 0); });
    }

    std::optional<lw::Run> run(const std::string& id) const
    {
        return hub->read([&](AgentHub& h) { return h.runByID(id); });
    }

    std::set<std::string> sessions() const
    {
        const auto names = tmux.sessionNames();
        return {names.begin(), names.end()};
    }

    std::vector<Argv> tmuxCalls()
    {
        const std::lock_guard guard(lock);
        return tmuxRuns;
    }

    std::string waitForFile(const fs::path& file, const std::string& want) const
    {
        std::string got;
        for (int i = 0; i < 400; ++i) {
            got = fs::exists(file) ? test::readFile(file) : std::string();
            if (got == want) {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return got;
    }

    test::TmuxServer tmux;
    test::GitSandbox sandbox;
    fs::path root = fs::canonical(sandbox.root());
    fs::path home = root / "home";
    test::FakeAgents agents{root / "fakes", home};
    std::mutex lock;
    std::vector<Argv> tmuxRuns;
    std::shared_ptr<LocalAgentHub> hub;
};

TEST_F(RunControlTmux, MessagesAndInterruptsReachTheRunsPane)
{
    const auto folder = root / "app";
    fs::create_directories(folder);
    const auto typed = root / "typed.txt";
    startAgentPane("work", folder, "cat > '" + typed.string() + "'");
    writeLog("sess-pane", folder);
    pass();
    ASSERT_TRUE(run("sess-pane"));
    ASSERT_EQ(run("sess-pane")->tmux, "work:0.0");

    EXPECT_EQ(hub->message("sess-pane", "hello there", {}), ok);
    EXPECT_EQ(hub->message("sess-pane", "-R hello", {}), ok);
    EXPECT_EQ(hub->message("sess-pane", "", {{"shot.png", bytesOf("PNG")}}), ok);
    EXPECT_EQ(hub->reviewComments("sess-pane", {{"src/a.c", 12, "use a constant"}}), ok);
    EXPECT_EQ(hub->interrupt("sess-pane"), ok);
    EXPECT_EQ(hub->message("sess-pane", "", {}), ok); // Enter alone: the Escape before it is read

    const auto dates = fs::directory_iterator(folder / ".lanternwick" / "attachments");
    const auto shot = (dates->path() / "shot.png").string();
    EXPECT_EQ(test::readFile(shot), "PNG");
    EXPECT_EQ(waitForFile(typed, "hello there\n-R hello\nAttached: " + shot +
                                     "\nReview comments:\n- src/a.c:12: use a constant\n\x1b\n"),
              "hello there\n-R hello\nAttached: " + shot + "\nReview comments:\n- src/a.c:12: use a constant\n\x1b\n");
    // Typed by the pane's id, which no session name can take.
    std::string paneId = tmux.run({"display-message", "-p", "-t", "=work:0.0", "#{pane_id}"}).out;
    paneId.erase(paneId.find_last_not_of('\n') + 1);
    ASSERT_TRUE(paneId.starts_with("%")) << paneId;
    const auto calls = tmuxCalls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), Argv{"-u", "send-keys", "-t", paneId, "Escape"}), calls.end());
}

TEST_F(RunControlTmux, AMessageToARunWithoutAPaneResumesItsAgent)
{
    const auto folder = root / "quiet";
    fs::create_directories(folder);
    const std::string id = "3f2a1b9c-0000-4000-8000-000000000001";
    writeLog(id, folder);
    pass();
    ASSERT_TRUE(run(id));
    ASSERT_FALSE(run(id)->tmux);

    EXPECT_EQ(hub->message(id, "Please also add tests", {{"a.txt", bytesOf("a")}, {"b.txt", bytesOf("b")}}), ok);
    const auto argv = agents.waitForArgv("claude");
    ASSERT_TRUE(argv);
    ASSERT_EQ(argv->size(), 5u);
    EXPECT_EQ(Argv(argv->begin(), argv->begin() + 4), (Argv{"claude", "--resume", id, "--"}));
    const auto dates = fs::directory_iterator(folder / ".lanternwick" / "attachments");
    const auto saved = dates->path();
    EXPECT_EQ((*argv)[4], "Please also add tests\n\nAttached: " + (saved / "a.txt").string() +
                              "\nAttached: " + (saved / "b.txt").string());
    EXPECT_EQ(tmux.run({"display-message", "-p", "-t", "=lwk-3f2a1b:", "#{pane_current_path}"}).out,
              folder.string() + "\n");

    // The resumed agent may still run: a second message starts no second agent on its log.
    EXPECT_EQ(errorOf(hub->message(id, "again", {})), runSentence::agentUnreachable);
    EXPECT_EQ(sessions(), std::set<std::string>{"lwk-3f2a1b"});
    // A run the pane scan has not linked yet cannot be interrupted.
    EXPECT_EQ(errorOf(hub->interrupt(id)), runNotInTerminal);
}

TEST_F(RunControlTmux, UnknownRunsAreRefusedWithoutRunningAnything)
{
    const std::pair<Reply, std::string_view> cases[] = {
        {hub->message("nope", "hi", {{"x.txt", bytesOf("x")}}), runSentence::runNotFound},
        {hub->reviewComments("nope", {{"a", 1, "b"}}), runSentence::runNotFound},
        {hub->interrupt("nope"), runNotInTerminal},
        {hub->runDiff("nope"), runSentence::runNotFound},
        {hub->discard("nope"), runSentence::runNotFound},
    };
    for (const auto& [reply, want] : cases) {
        EXPECT_EQ(errorOf(reply), want);
    }
    EXPECT_EQ(sandbox.gitRuns(), 0);
    EXPECT_TRUE(tmuxCalls().empty());
}

TEST_F(RunControlTmux, DiscardEndsItsOwnSessionOnlyAndRemovesTheWorktree)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const auto made = LocalGit(sandbox.runner()).makeWorktree(repo.string(), "fix-x", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
    const fs::path worktree = std::get<LocalGit::Worktree>(made).path;
    startAgentPane("lwk-fix-x", worktree, "sleep 60");
    tmux.newSession("work", "sleep 60");
    tmux.newSession("lwk-fix-x2", "sleep 60");
    writeLog("sess-fix", worktree);
    bind("sess-fix", "lwk-fix-x");
    pass();
    ASSERT_EQ(run("sess-fix")->tmux, "lwk-fix-x:0.0");

    EXPECT_EQ(hub->discard("sess-fix"), ok);
    EXPECT_EQ(sessions(), (std::set<std::string>{"work", "lwk-fix-x2"}));
    EXPECT_FALSE(fs::exists(worktree));
    EXPECT_EQ(sandbox.git(repo, {"branch", "--list", "lwk/*"}), "");
    // Gone from the runs: its folder is gone, and later calls say so instead of running git.
    EXPECT_FALSE(run("sess-fix"));
    pass();
    EXPECT_FALSE(run("sess-fix"));
    EXPECT_EQ(errorOf(hub->discard("sess-fix")), runSentence::runNotFound);
}

TEST_F(RunControlTmux, DiscardLeavesTheUsersSessionAndANeighbourAlone)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    LocalGit git(sandbox.runner());
    const fs::path inWork = std::get<LocalGit::Worktree>(git.makeWorktree(repo.string(), "in-work", std::nullopt)).path;
    const fs::path fixX = std::get<LocalGit::Worktree>(git.makeWorktree(repo.string(), "fix-x", std::nullopt)).path;
    startAgentPane("work", inWork, "sleep 60");
    startAgentPane("lwk-fix-x", fixX, "sleep 60");
    tmux.newSession("lwk-fix-x2", "sleep 60");
    writeLog("sess-work", inWork);
    writeLog("sess-fix", fixX);
    bind("sess-fix", "lwk-fix-x");
    pass();
    ASSERT_EQ(run("sess-work")->tmux, "work:0.0");
    ASSERT_EQ(run("sess-fix")->tmux, "lwk-fix-x:0.0");

    // The user's own session is never ended: only a session the host started for the run is.
    EXPECT_EQ(hub->discard("sess-work"), ok);
    EXPECT_FALSE(fs::exists(inWork));
    EXPECT_TRUE(sessions().contains("work"));
    // The run's own session has ended by itself; the hub still names it.
    tmux.run({"kill-session", "-t", "=lwk-fix-x"});
    EXPECT_EQ(hub->discard("sess-fix"), ok);
    EXPECT_FALSE(fs::exists(fixX));
    EXPECT_EQ(sessions(), (std::set<std::string>{"work", "lwk-fix-x2"}));
}

// Discarded runs are kept in the app folder: their logs stay, and a new hub over the same home
// (the host restarted) lists them no more. The user had already removed one run's worktree: its
// discard still answers ok and the run leaves.
TEST_F(RunControlTmux, DiscardedRunsStayGoneAfterARestart)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    LocalGit git(sandbox.runner());
    const fs::path fixX = std::get<LocalGit::Worktree>(git.makeWorktree(repo.string(), "fix-x", std::nullopt)).path;
    const fs::path gone = std::get<LocalGit::Worktree>(git.makeWorktree(repo.string(), "gone", std::nullopt)).path;
    const fs::path kept = std::get<LocalGit::Worktree>(git.makeWorktree(repo.string(), "kept", std::nullopt)).path;
    writeLog("sess-fix", fixX);
    writeLog("sess-gone", gone);
    writeLog("sess-kept", kept);
    pass();
    ASSERT_TRUE(run("sess-gone"));
    fs::remove_all(gone);

    EXPECT_EQ(hub->discard("sess-fix"), ok);
    EXPECT_EQ(hub->discard("sess-gone"), ok);
    EXPECT_FALSE(run("sess-gone"));
    EXPECT_EQ(sandbox.git(repo, {"branch", "--list", "--format=%(refname:short)", "lwk/*"}), "lwk/kept\n");
    EXPECT_EQ(sandbox.git(repo, {"worktree", "list", "--porcelain"}).find("gone"), std::string::npos);

    LocalAgentHub::Options options;
    options.home = home.string();
    options.hooks.socketPath = root / "hook.sock";
    options.runner = sandbox.runner();
    const auto restarted = LocalAgentHub::make(std::move(options));
    restarted->queue().sync([&] { restarted->refresh(); });
    const auto ids = restarted->read([](AgentHub& h) {
        std::set<std::string> found;
        for (const auto& r : h.sortedRuns()) {
            found.insert(r.id);
        }
        return found;
    });
    EXPECT_EQ(ids, std::set<std::string>{"sess-kept"});
}

// A discard while the list of discarded runs can't be written (a full disk) happens all the same,
// and its answer says it may not last; the list is written as soon as there is room again, without
// another discard, so a restart does not bring the run back.
TEST_F(RunControlTmux, ADiscardOnAFullDiskSaysItMayNotLastAndIsKeptOnceThereIsRoom)
{
    const test::SmallFileSystem disk;
    if (disk.mountError()) {
        GTEST_SKIP() << *disk.mountError();
    }
    const fs::path list = disk.path() / "discarded-runs";
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    const fs::path fixX =
        std::get<LocalGit::Worktree>(LocalGit(sandbox.runner()).makeWorktree(repo.string(), "fix-x", std::nullopt)).path;
    writeLog("sess-fix", fixX);
    writeLog("sess-other", repo);
    const auto hubOver = [&](std::chrono::steady_clock::duration retry) {
        LocalAgentHub::Options options;
        options.home = home.string();
        options.hooks.socketPath = root / "hook.sock";
        options.runner = sandbox.runner();
        options.discardedFile = list;
        options.discardedRetry = retry;
        auto made = LocalAgentHub::make(std::move(options));
        made->queue().sync([&] { made->refresh(); });
        return made;
    };
    const auto listed = [](const std::shared_ptr<LocalAgentHub>& h) {
        return h->read([](AgentHub& a) {
            std::set<std::string> found;
            for (const auto& r : a.sortedRuns()) {
                found.insert(r.id);
            }
            return found;
        });
    };
    auto first = hubOver(50ms);
    ASSERT_EQ(listed(first), (std::set<std::string>{"sess-fix", "sess-other"}));
    const fs::path filler = disk.fill();

    testing::internal::CaptureStderr();
    const Reply reply = first->discard("sess-fix");
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errorOf(reply), std::string(discardNotKept) + "No space left on device" + std::string(discardNotKeptEnd));
    EXPECT_NE(said.find("Couldn't keep the list of discarded runs"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(fixX)) << "the discard itself happened";
    EXPECT_EQ(listed(first), std::set<std::string>{"sess-other"});
    EXPECT_FALSE(fs::exists(list));

    fs::remove(filler);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!readDiscardedRuns(list).contains("sess-fix") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(readDiscardedRuns(list), std::set<std::string>{"sess-fix"}) << "written by the retry";
    first.reset();

    EXPECT_EQ(listed(hubOver(30s)), std::set<std::string>{"sess-other"}) << "still gone after a restart";
}

TEST(DiscardedRunsFile, KeepsEveryIdThatFitsALine)
{
    test::TempFolder temp;
    const fs::path file = temp.path() / "discarded-runs";
    EXPECT_TRUE(readDiscardedRuns(file).empty()); // none yet
    const std::set<std::string> ids{"3f2a1b9c-0000-4000-8000-000000000001", "rollout-x", "with space"};
    std::set<std::string> written = ids;
    written.insert("two\nlines");
    ASSERT_TRUE(writeDiscardedRuns(file, written));
    EXPECT_EQ(readDiscardedRuns(file), ids);
    // A list that can't be written is said, since the discard itself has happened.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writeDiscardedRuns(temp.path() / "missing" / "discarded-runs", ids));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Couldn't keep the list of discarded runs"),
              std::string::npos);
}

TEST_F(RunControlTmux, AMainCheckoutRunLosesItsSessionButNotItsFiles)
{
    const auto repo = fs::canonical(sandbox.makeRepo("app"));
    startAgentPane("lwk-main-run", repo, "sleep 60");
    writeLog("sess-main", repo);
    bind("sess-main", "lwk-main-run");
    pass();
    ASSERT_EQ(run("sess-main")->tmux, "lwk-main-run:0.0");

    EXPECT_EQ(hub->runDiff("sess-main"), Reply(ReplyCase::Diff{}));
    test::writeFile(repo / "README.md", "changed\n");
    const auto diff = hub->runDiff("sess-main");
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Diff>(diff));
    ASSERT_EQ(std::get<ReplyCase::Diff>(diff)._0.size(), 1u);
    EXPECT_EQ(std::get<ReplyCase::Diff>(diff)._0[0].path, "README.md");

    EXPECT_EQ(errorOf(hub->discard("sess-main")), gitSentence::mainCheckout);
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(test::readFile(repo / "README.md"), "changed\n");
}

} // namespace
} // namespace lw
