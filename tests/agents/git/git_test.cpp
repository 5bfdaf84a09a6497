#include "host/agents/git/git.h"
#include "host/agents/runs/run_start.h"
#include "platform/text.h"
#include "tests/support/fake_programs.h"
#include "tests/support/git_sandbox.h"
#include "tests/support/wire_print.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>

namespace lw {
namespace {

namespace fs = std::filesystem;
using test::GitSandbox;
using test::readFile;
using test::writeFile;

using test::errorOf;

std::string urlOf(const Reply& reply)
{
    const auto* url = std::get_if<ReplyCase::Url>(&reply);
    return url != nullptr ? url->_0 : std::string("(not a url)");
}

test::FakePrograms::Program printing(std::string out, std::string err, int exitCode)
{
    test::FakePrograms::Program program;
    program.out = std::move(out);
    program.err = std::move(err);
    program.exitCode = exitCode;
    return program;
}

bool isOk(const Reply& reply) { return std::holds_alternative<ReplyCase::Ok>(reply); }

bool branchExists(const GitSandbox& box, const fs::path& repo, const std::string& branch)
{
    return !box.git(repo, {"branch", "--list", branch}).empty();
}

class GitTest : public ::testing::Test
{
protected:
    GitSandbox box;
    LocalGit git{box.runner()};
};

// ---- summary ----

TEST_F(GitTest, SummaryOfACleanRepositoryWithItsOrigin)
{
    fs::path repo = box.makeRepo("app", 1'700'000'000);
    fs::path bare = box.addBareOrigin(repo, "origin.git");
    auto summary = git.repoSummary(repo.string());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->name, "app");
    EXPECT_EQ(summary->path, repo.string());
    EXPECT_EQ(summary->branch, "main");
    EXPECT_EQ(summary->dirty, 0);
    EXPECT_EQ(summary->remote, bare.string());
    ASSERT_TRUE(summary->lastCommit);
    EXPECT_EQ(summary->lastCommit->seconds, 1'700'000'000);
}

TEST_F(GitTest, SummaryCountsChangedAndUntrackedFilesWhateverTheirNames)
{
    fs::path repo = box.makeRepo("app");
    box.commitFile(repo, "one.txt", "1\n");
    writeFile(repo / "README.md", "changed\n");
    writeFile(repo / "one.txt", "changed\n");
    writeFile(repo / "new\nline é.txt", "x\n"); // one entry, though its name holds a line feed
    auto summary = git.repoSummary(repo.string());
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dirty, 3);
    EXPECT_FALSE(summary->remote) << "no origin";
}

TEST_F(GitTest, SummaryAbsentWithoutACommitOrARepository)
{
    fs::create_directories(box / "empty");
    box.git(box / "empty", {"init", "-q", "-b", "main"});
    fs::create_directories(box / "plain");
    EXPECT_FALSE(git.repoSummary((box / "empty").string()));
    EXPECT_FALSE(git.repoSummary((box / "plain").string()));
    EXPECT_FALSE(git.repoSummary((box / "missing").string()));
}

TEST_F(GitTest, SummaryNeverWritesTheIndex)
{
    fs::path repo = box.makeRepo("app");
    // Same content, new time: a status that may write would refresh the index's record of it.
    fs::last_write_time(repo / "README.md", fs::file_time_type::clock::now() + std::chrono::hours{1});
    std::string before = readFile(repo / ".git/index");
    ASSERT_TRUE(git.repoSummary(repo.string()));
    EXPECT_EQ(readFile(repo / ".git/index"), before);
}

// ---- commit ----

TEST_F(GitTest, CommitWithAndWithoutPush)
{
    fs::path repo = box.makeRepo("app");
    fs::path bare = box.addBareOrigin(repo, "origin.git");

    writeFile(repo / "a.txt", "a\n");
    EXPECT_TRUE(isOk(git.commit(repo.string(), "-m looks like an option", false)));
    EXPECT_EQ(box.git(repo, {"log", "-1", "--format=%s"}), "-m looks like an option\n");
    EXPECT_EQ(box.git(repo, {"status", "--porcelain"}), "");
    EXPECT_FALSE(branchExists(box, bare, "main")) << "nothing pushed";

    // Nothing to commit counts as success, and the push still goes out.
    EXPECT_TRUE(isOk(git.commit(repo.string(), "again", false)));
    EXPECT_TRUE(isOk(git.commit(repo.string(), "again", true)));
    EXPECT_EQ(box.git(bare, {"rev-parse", "main"}), box.git(repo, {"rev-parse", "HEAD"}));
    EXPECT_EQ(box.git(repo, {"rev-parse", "--abbrev-ref", "main@{upstream}"}), "origin/main\n");
}

TEST_F(GitTest, CommitRefusedByAHookGivesItsTextCut)
{
    fs::path repo = box.makeRepo("app");
    writeFile(repo / ".git/hooks/pre-commit", "#!/bin/sh\nprintf 'refused%.0s' $(seq 100) >&2\nexit 1\n");
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
    writeFile(repo / "a.txt", "a\n");
    std::string text = errorOf(git.commit(repo.string(), "blocked", true));
    EXPECT_EQ(characterCount(text), 400u);
    EXPECT_TRUE(text.starts_with("refusedrefused"));
    EXPECT_EQ(box.git(repo, {"log", "--format=%s"}), "Add README.md\n");
}

TEST_F(GitTest, CommitOutsideARepositoryGivesGitsText)
{
    fs::create_directories(box / "plain");
    EXPECT_NE(errorOf(git.commit((box / "plain").string(), "x", false)).find("not a git repository"),
              std::string::npos);
}

TEST_F(GitTest, PushRefusedGivesGitsText)
{
    fs::path repo = box.makeRepo("app");
    box.git(repo, {"remote", "add", "origin", (box / "nowhere.git").string()});
    std::string text = errorOf(git.commit(repo.string(), "x", true));
    EXPECT_NE(text.find("nowhere.git"), std::string::npos) << text;
}

// ---- pull request ----

class PullRequestTest : public GitTest
{
protected:
    // Real git from /usr/bin after the fakes; gh is a fake or missing.
    test::FakePrograms fakes{{"/usr/bin", "/bin"}};
    fs::path repo = box.makeRepo("app");

    void SetUp() override
    {
        box.addBareOrigin(repo, "origin.git");
        box.git(repo, {"checkout", "-q", "-b", "lwk/fix"});
    }

    std::vector<test::FakePrograms::Call> ghCalls() const
    {
        std::vector<test::FakePrograms::Call> calls;
        for (auto& call : fakes.calls()) {
            if (call.program == "gh") {
                calls.push_back(call);
            }
        }
        return calls;
    }
};

TEST_F(PullRequestTest, AnswersTheAddressOnGhsLastLine)
{
    fakes.add("gh", printing("Creating pull request for lwk/fix into main\n\n  https://github.com/o/r/pull/7 \n", "", 0));
    EXPECT_EQ(urlOf(git.openPullRequest(repo.string(), "Fix it", "- first\n- second")), "https://github.com/o/r/pull/7");
    ASSERT_EQ(ghCalls().size(), 1u);
    EXPECT_EQ(ghCalls()[0].arguments, (std::vector<std::string>{"pr", "create", "--title", "Fix it", "--body",
                                                                "- first\n- second", "--head", "lwk/fix"}));
    EXPECT_TRUE(branchExists(box, box / "origin.git", "lwk/fix")) << "pushed first";
}

TEST_F(PullRequestTest, AnAlreadyOpenRequestGivesItsAddress)
{
    fakes.add("gh", printing("", "a pull request for branch \"lwk/fix\" into branch \"main\" already exists:\n"
                                 "\thttps://github.com/o/r/pull/3\n",
                             1));
    EXPECT_EQ(urlOf(git.openPullRequest(repo.string(), "t", "b")), "https://github.com/o/r/pull/3");
}

TEST_F(PullRequestTest, OtherFailuresGiveGhsText)
{
    const struct
    {
        std::string err;
        std::string out;
        std::string expected;
    } cases[] = {
        {"HTTP 401: Bad credentials\n", "", "HTTP 401: Bad credentials"},
        {"the pull request already exists\n", "", "the pull request already exists"}, // no address
        {"", "", "The command failed with status 1."},
    };
    for (const auto& c : cases) {
        fakes.add("gh", printing(c.out, c.err, 1));
        EXPECT_EQ(errorOf(git.openPullRequest(repo.string(), "t", "b")), c.expected);
    }
}

TEST_F(PullRequestTest, WithoutGhNothingRuns)
{
    int before = box.gitRuns();
    EXPECT_EQ(errorOf(git.openPullRequest(repo.string(), "t", "b")), gitSentence::noGh);
    EXPECT_EQ(box.gitRuns(), before);
}

// A branch whose name git would read as a refspec of its own (given alone, "+main" force-pushes
// main) goes to exactly the remote branch of its name. Each row: a teammate's commit on origin's
// main stays, and the run's commit is on origin under the branch's own name; from no branch at
// all nothing is pushed and the phone gets a sentence.
TEST_F(PullRequestTest, APushGoesToTheBranchOfItsOwnNameOnly)
{
    fakes.add("gh", printing("https://github.com/o/r/pull/9\n", "", 0));
    const struct
    {
        std::string branch; // empty: a detached HEAD
        bool pullRequest;
    } cases[] = {
        {"+main", false}, {"+main", true}, {"+refs/heads/main", false}, {"", false}, {"", true},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.branch + (c.pullRequest ? " (pull request)" : " (commit)"));
        const std::string name = "row" + std::to_string(++row);
        const fs::path ours = box.makeRepo(name);
        const fs::path origin = box.addBareOrigin(ours, name + ".git");
        box.git(ours, {"push", "-q", "origin", "main"});
        const fs::path mate = box / (name + "-mate");
        box.git(box.root(), {"clone", "-q", origin.string(), mate.string()});
        box.commitFile(mate, "mate.txt", "teammate's work\n");
        box.git(mate, {"push", "-q", "origin", "main"});
        const std::string matesMain = box.git(origin, {"rev-parse", "main"});

        if (c.branch.empty()) {
            box.git(ours, {"checkout", "-q", "--detach"});
        } else {
            box.git(ours, {"checkout", "-q", "-b", c.branch});
        }
        writeFile(ours / "ours.txt", "run's work\n");
        const std::size_t ghBefore = ghCalls().size();
        const Reply reply = c.pullRequest ? git.openPullRequest(ours.string(), "t", "b")
                                          : git.commit(ours.string(), "Ours", true);

        EXPECT_EQ(box.git(origin, {"rev-parse", "main"}), matesMain);
        if (c.branch.empty()) {
            EXPECT_EQ(errorOf(reply), gitSentence::noBranch);
            EXPECT_EQ(ghCalls().size(), ghBefore);
            EXPECT_EQ(box.git(origin, {"for-each-ref", "--format=%(refname)"}), "refs/heads/main\n");
            continue;
        }
        EXPECT_EQ(reply, c.pullRequest ? Reply(ReplyCase::Url{"https://github.com/o/r/pull/9"}) : Reply(ReplyCase::Ok{}));
        if (!c.pullRequest) {
            EXPECT_EQ(box.git(origin, {"rev-parse", "refs/heads/" + c.branch}), box.git(ours, {"rev-parse", "HEAD"}));
        }
        if (c.pullRequest) {
            ASSERT_EQ(ghCalls().size(), ghBefore + 1);
            EXPECT_EQ(ghCalls().back().arguments.back(), c.branch);
        }
    }
}

TEST(GitBranchNames, ReadAndPushedAsExactlyOneBranch)
{
    const struct
    {
        std::string_view output; // of `git symbolic-ref -q HEAD`
        std::optional<std::string> branch;
    } cases[] = {
        {"refs/heads/main\n", "main"},
        {"refs/heads/+main\n", "+main"},
        {"refs/heads/lwk/fix-123", "lwk/fix-123"},
        {"refs/heads/\xc3\xa9t\xc3\xa9\n", "\xc3\xa9t\xc3\xa9"},
        {"", std::nullopt},
        {"HEAD\n", std::nullopt},
        {"refs/tags/v1\n", std::nullopt},
        {"refs/heads/\n", std::nullopt},
        {"refs/heads/a:b\n", std::nullopt},
        {"refs/heads/a b\n", std::nullopt},
        {"refs/heads/a\nrefs/heads/b\n", std::nullopt},
        {"refs/heads/main\n\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output));
        EXPECT_EQ(checkedOutBranch(c.output), c.branch);
    }
    EXPECT_EQ(pushRefspec("+main"), "HEAD:refs/heads/+main");
    for (const auto& [name, plain] : std::vector<std::pair<std::string, bool>>{
             {"main", true}, {"lwk/x", true}, {"a+b", true}, {"", false}, {"+main", false}, {"-b", false}}) {
        EXPECT_EQ(plainBranchStart(name), plain) << name;
    }
}

// ---- worktrees ----

TEST_F(GitTest, MakesAndDiscardsARunWorktree)
{
    fs::path repo = box.makeRepo("app");
    auto made = git.makeWorktree(repo.string(), "fix-x-1", "");
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made)) << std::get<LocalGit::Failure>(made).message;
    auto worktree = std::get<LocalGit::Worktree>(made);
    EXPECT_EQ(worktree.path, (box / "app.worktrees/fix-x-1").string());
    EXPECT_EQ(worktree.branch, "lwk/fix-x-1");
    EXPECT_TRUE(fs::exists(fs::path(worktree.path) / "README.md"));

    writeFile(fs::path(worktree.path) / "scratch.txt", "uncommitted\n");
    EXPECT_TRUE(isOk(git.discardWorktree(worktree.path)));
    EXPECT_FALSE(fs::exists(worktree.path));
    EXPECT_FALSE(branchExists(box, repo, "lwk/fix-x-1"));
}

TEST_F(GitTest, DiscardKeepsABranchThatIsNotARunsOwn)
{
    fs::path repo = box.makeRepo("app");
    auto made = git.makeWorktree(repo.string(), "x", "feature/x");
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
    EXPECT_EQ(std::get<LocalGit::Worktree>(made).branch, "feature/x");
    EXPECT_TRUE(isOk(git.discardWorktree(std::get<LocalGit::Worktree>(made).path)));
    EXPECT_FALSE(fs::exists(box / "app.worktrees/x"));
    EXPECT_TRUE(branchExists(box, repo, "feature/x"));
}

TEST_F(GitTest, DiscardOfAMainCheckoutRunsNothing)
{
    EXPECT_EQ(errorOf(git.discardWorktree("/code/app")), gitSentence::mainCheckout);
    EXPECT_EQ(box.gitRuns(), 0);
}

TEST_F(GitTest, DiscardOfAMainCheckoutUnderAWorktreesFolderStaysInIt)
{
    // The path looks like a run's worktree but is a main checkout: git refuses to remove it, and
    // nothing runs in the host's own folder.
    fs::path repo = box.makeRepo("holder.worktrees/main");
    std::vector<std::vector<std::string>> seen;
    LocalGit watched([&](std::string_view program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const Shell::Options& options) {
        seen.push_back(arguments);
        return box.runner()(program, arguments, timeout, options);
    });
    EXPECT_NE(errorOf(watched.discardWorktree(repo.string())), "(not an error)");
    EXPECT_TRUE(fs::exists(repo / "README.md"));
    for (const auto& arguments : seen) {
        ASSERT_GE(arguments.size(), 2u);
        EXPECT_TRUE(arguments[1].starts_with(repo.string())) << arguments[1];
    }
}

// The user removed the run's folder before the phone discarded it: git forgets the worktree, the
// run's own branch goes, a branch of the user's stays, and the answer is ok (no git text about a
// folder it cannot enter).
TEST_F(GitTest, DiscardOfAWorktreeAlreadyRemovedPrunesItAndDeletesItsBranch)
{
    struct Case
    {
        const char* what;
        std::optional<std::string> wanted;
        bool byGit; // removed with `git worktree remove` rather than by deleting the folder
        bool branchKept;
    };
    const Case cases[] = {
        {"folder deleted", std::nullopt, false, false},
        {"removed with git", std::nullopt, true, false},
        {"a branch of the user's", "feature/x", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(box / "app");
        fs::remove_all(box / "app.worktrees");
        const fs::path repo = box.makeRepo("app");
        auto made = git.makeWorktree(repo.string(), "fix-x-1", c.wanted);
        ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
        const auto worktree = std::get<LocalGit::Worktree>(made);
        if (c.byGit) {
            box.git(repo, {"worktree", "remove", "--force", worktree.path});
        } else {
            fs::remove_all(worktree.path);
        }

        EXPECT_TRUE(isOk(git.discardWorktree(worktree.path)));
        EXPECT_EQ(box.git(repo, {"worktree", "list", "--porcelain"}).find("fix-x-1"), std::string::npos);
        EXPECT_EQ(branchExists(box, repo, worktree.branch), c.branchKept);
        EXPECT_TRUE(branchExists(box, repo, "main"));
    }
}

// Where the host writes a repository's exclude lines and allow rules: the folder's own repository
// only. A ".git" that is a link to another repository names that one to git, and is refused; so is
// a ".git" file naming another checkout's ".git", or a linked worktree's folder whose worktree
// does not name it back (a copy). A real linked worktree and a submodule keep theirs.
TEST_F(GitTest, OnlyTheWorkTreesOwnRepositoryIsItsRepository)
{
    const fs::path repo = fs::canonical(box.makeRepo("app"));
    const fs::path victim = fs::canonical(box.makeRepo("victim"));
    fs::create_directories(repo / "sub");
    const auto made = git.makeWorktree(repo.string(), "w", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
    const fs::path worktree = std::get<LocalGit::Worktree>(made).path;
    // A second worktree whose "gitdir" names it back by a relative path, as newer git writes it.
    const auto madeRelative = git.makeWorktree(repo.string(), "r", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(madeRelative));
    const fs::path relativeWorktree = std::get<LocalGit::Worktree>(madeRelative).path;
    const fs::path relativeAdmin = repo / ".git" / "worktrees" / "r";
    writeFile(relativeAdmin / "gitdir",
              fs::path(relativeWorktree / ".git").lexically_relative(relativeAdmin).string() + "\n");
    box.git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", victim.string(), "mod"});

    const fs::path linked = box / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(victim / ".git", linked / ".git");
    const auto gitFileFolder = [&](const std::string& name, const std::string& line) {
        const fs::path folder = box / name;
        fs::create_directories(folder);
        writeFile(folder / ".git", line);
        return fs::canonical(folder);
    };
    const fs::path relativeOther = gitFileFolder("relative-other", "gitdir: ../victim/.git\n");
    const fs::path absoluteOther = gitFileFolder("absolute-other", "gitdir: " + (victim / ".git").string() + "\n");
    const fs::path copied = gitFileFolder("copied", readFile(worktree / ".git"));
    const fs::path plain = box / "plain";
    fs::create_directories(plain);

    const std::pair<fs::path, std::optional<std::string>> cases[] = {
        {repo, (repo / ".git").string()},
        {repo / "sub", (repo / ".git").string()},
        {worktree, (repo / ".git").string()},
        {relativeWorktree, (repo / ".git").string()},
        {repo / "mod", (repo / ".git" / "modules" / "mod").string()},
        {linked, std::nullopt},
        {relativeOther, std::nullopt},
        {absoluteOther, std::nullopt},
        {copied, std::nullopt},
        {plain, std::nullopt},
    };
    for (const auto& [folder, want] : cases) {
        EXPECT_EQ(git.ownCommonDir(folder.string()), want) << folder;
    }

    // Nothing reaches another repository: no exclude lines, and the allow rule's folder is the
    // run's own.
    const fs::path exclude = victim / ".git" / "info" / "exclude";
    const auto excludeText = [&] { return fs::exists(exclude) ? readFile(exclude) : std::string("(none)"); };
    const std::string excludeBefore = excludeText();
    for (const fs::path& folder : {linked, relativeOther, absoluteOther}) {
        EXPECT_EQ(excludeAttachmentFolder(git, folder.string()), std::nullopt) << folder;
        EXPECT_EQ(excludeText(), excludeBefore) << folder;
        EXPECT_EQ(mainCheckoutOf(git, folder.string()), folder.string());
    }
    EXPECT_EQ(mainCheckoutOf(git, copied.string()), copied.string());
    EXPECT_EQ(mainCheckoutOf(git, worktree.string()), repo.string());
    EXPECT_EQ(mainCheckoutOf(git, relativeWorktree.string()), repo.string());
}

TEST_F(GitTest, WantedBranchesThatAreNoBranchNamesAreRefused)
{
    fs::path repo = box.makeRepo("app");
    for (const char* branch : {"-b", "--orphan", "a..b", "x y", "ends.lock", "+main", "+refs/heads/main"}) {
        SCOPED_TRACE(branch);
        auto made = git.makeWorktree(repo.string(), "s", std::string(branch));
        ASSERT_TRUE(std::holds_alternative<LocalGit::Failure>(made));
        EXPECT_EQ(std::get<LocalGit::Failure>(made).message, gitSentence::badBranch);
    }
    EXPECT_FALSE(fs::exists(box / "app.worktrees/s"));
    EXPECT_EQ(box.git(repo, {"branch", "--format=%(refname:short)"}), "main\n");
}

TEST_F(GitTest, WorktreeFailures)
{
    fs::create_directories(box / "plain");
    auto notRepo = git.makeWorktree((box / "plain").string(), "s", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Failure>(notRepo));
    EXPECT_EQ(std::get<LocalGit::Failure>(notRepo).message, gitSentence::notRepository);

    fs::path repo = box.makeRepo("app");
    box.git(repo, {"branch", "taken"});
    auto taken = git.makeWorktree(repo.string(), "s", "taken");
    ASSERT_TRUE(std::holds_alternative<LocalGit::Failure>(taken));
    EXPECT_NE(std::get<LocalGit::Failure>(taken).message.find("already exists"), std::string::npos);
}

TEST_F(GitTest, WorktreeOfASubfolderGoesBesideTheTop)
{
    fs::path repo = box.makeRepo("app");
    fs::create_directories(repo / "sub");
    auto made = git.makeWorktree((repo / "sub").string(), "s", std::nullopt);
    ASSERT_TRUE(std::holds_alternative<LocalGit::Worktree>(made));
    EXPECT_EQ(std::get<LocalGit::Worktree>(made).path, (box / "app.worktrees/s").string());
}

// ---- slug ----

TEST(GitSlug, Table)
{
    const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'123}};
    const struct
    {
        std::string prompt;
        std::string slug;
    } cases[] = {
        {"Fix the login page, please!", "fix-the-login-page-please-123"},
        {"Add OAuth2 login to the settings page now", "add-oauth2-login-to-the-123"},
        {std::string(60, 'a'), std::string(40, 'a') + "-123"},
        {"!!! ... ???", "task-123"},
        {"", "task-123"},
        {"Ünïcode STRASSE café", "ünïcode-strasse-café-123"},
        {"a\xff" "b", "a-b-123"},
        {"--orphan -b", "orphan-b-123"},
        {"abcdefghij abcdefghij abcdefghij abcdefghij x", "abcdefghij-abcdefghij-abcdefghij-abcdefg-123"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalGit::branchSlug(c.prompt, at), c.slug) << c.prompt;
    }
    EXPECT_EQ(LocalGit::branchSlug("x", std::chrono::system_clock::time_point{std::chrono::seconds{1'700'100'000}}),
              "x-0");
}

// ---- base ----

TEST_F(GitTest, BaseIsTheMergeBaseWithALocalMain)
{
    fs::path repo = box.makeRepo("app");
    std::string mainCommit = box.git(repo, {"rev-parse", "HEAD"});
    box.git(repo, {"checkout", "-q", "-b", "feature"});
    box.commitFile(repo, "a.txt", "a\n");
    box.git(repo, {"checkout", "-q", "main"});
    box.commitFile(repo, "b.txt", "b\n");
    box.git(repo, {"checkout", "-q", "feature"});
    EXPECT_EQ(git.baseRef(repo.string()) + "\n", mainCommit);
}

TEST_F(GitTest, BaseIsHeadWithoutCandidates)
{
    fs::path repo = box.makeRepo("app");
    box.git(repo, {"branch", "-m", "trunk"});
    EXPECT_EQ(git.baseRef(repo.string()), "HEAD");
}

// ---- diff ----

TEST_F(GitTest, DiffOfEveryKindOfChangeLeavesTheIndexAlone)
{
    fs::path repo = box.makeRepo("app");
    std::string body;
    for (int line = 0; line < 30; ++line) {
        body += "line " + std::to_string(line) + " of a file that moves\n";
    }
    box.commitFile(repo, "old.txt", body);
    box.commitFile(repo, "mod.txt", "one\ntwo\n");
    box.commitFile(repo, "del.txt", "gone\n");
    box.commitFile(repo, "logo.png", std::string("\x89PNG\0\1\2", 7));
    box.git(repo, {"checkout", "-q", "-b", "lwk/run"});

    writeFile(repo / "mod.txt", "one\nTWO\nthree\n");
    fs::remove(repo / "del.txt");
    box.git(repo, {"mv", "old.txt", "new.txt"});
    writeFile(repo / "new.txt", body + "added at the end\nand more\nand more\nand more\n");
    writeFile(repo / "logo.png", std::string("\x89PNG\0\3\4", 7));
    writeFile(repo / "é t.txt", "hello\n");
    writeFile(repo / "*", "a star, no pattern\n");
    std::string indexBefore = readFile(repo / ".git/index");

    std::vector<FileDiff> diffs = git.diff(repo.string());
    EXPECT_EQ(readFile(repo / ".git/index"), indexBefore);
    EXPECT_EQ(box.git(repo, {"status", "--porcelain", "--", "é t.txt"}), "?? \"\\303\\251 t.txt\"\n")
        << "still untracked for the user";

    std::map<std::string, FileDiff> byPath;
    for (const FileDiff& file : diffs) {
        byPath[file.path] = file;
    }
    ASSERT_EQ(diffs.size(), 6u);
    const struct
    {
        std::string path;
        std::string status;
        std::int64_t added;
        std::int64_t removed;
        std::string inPatch;
    } expected[] = {
        {"mod.txt", "M", 2, 1, "+TWO\n+three\n"},
        {"del.txt", "D", 0, 1, "-gone\n"},
        {"new.txt", "R", 4, 0, "rename from old.txt\nrename to new.txt\n"},
        {"logo.png", "M", 0, 0, "Binary files"},
        {"é t.txt", "A", 1, 0, "+hello\n"},
        {"*", "A", 1, 0, "+a star, no pattern\n"},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.path);
        ASSERT_TRUE(byPath.count(e.path));
        const FileDiff& file = byPath[e.path];
        EXPECT_EQ(file.status, e.status);
        EXPECT_EQ(file.added, e.added);
        EXPECT_EQ(file.removed, e.removed);
        EXPECT_NE(file.patch.find(e.inPatch), std::string::npos) << file.patch;
    }
    EXPECT_EQ(byPath["*"].patch.find("mod.txt"), std::string::npos) << "one file's patch only";
}

TEST_F(GitTest, DiffOfACleanRepositoryOrAPlainFolderIsEmpty)
{
    fs::path repo = box.makeRepo("app");
    EXPECT_TRUE(git.diff(repo.string()).empty());
    fs::create_directories(box / "plain");
    EXPECT_TRUE(git.diff((box / "plain").string()).empty());
}

TEST_F(GitTest, DiffFromASubfolderListsTheWholeRepository)
{
    fs::path repo = box.makeRepo("app");
    fs::create_directories(repo / "sub");
    writeFile(repo / "README.md", "changed\n");
    writeFile(repo / "sub/new.txt", "new\n");
    std::vector<FileDiff> diffs = git.diff((repo / "sub").string());
    ASSERT_EQ(diffs.size(), 2u);
    for (const FileDiff& file : diffs) {
        EXPECT_FALSE(file.patch.empty()) << file.path;
    }
}

TEST_F(GitTest, DiffLimits)
{
    fs::path repo = box.makeRepo("app");
    for (int i = 0; i < 301; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        writeFile(repo / name, "x\n");
    }
    std::vector<FileDiff> diffs = git.diff(repo.string());
    ASSERT_EQ(diffs.size(), 300u);
    EXPECT_EQ(diffs.front().path, "f000.txt");
    EXPECT_EQ(diffs.back().path, "f299.txt");

    fs::path big = box.makeRepo("big");
    writeFile(big / "long.txt", std::string(250'000, 'y') + "\n");
    std::vector<FileDiff> longDiff = git.diff(big.string());
    ASSERT_EQ(longDiff.size(), 1u);
    EXPECT_EQ(characterCount(longDiff[0].patch), LocalGit::maxPatchCharacters);
}

TEST_F(GitTest, DiffNamesAFileTooLargeToShowWithoutReadingItsPatch)
{
    fs::path repo = box.makeRepo("app");
    std::string line(79, 'z');
    line += '\n';
    std::string huge;
    const std::size_t lines = 2 * LocalGit::maxPatchBytes / line.size();
    huge.reserve(lines * line.size());
    for (std::size_t i = 0; i < lines; ++i) {
        huge += line;
    }
    writeFile(repo / "huge.txt", huge);
    writeFile(repo / "small.txt", "small\n");
    writeFile(repo / "README.md", huge.substr(0, LocalGit::maxPatchBytes / 2));

    // The most standard output any one command handed back to the host.
    std::size_t largest = 0;
    const CommandRunner runner = box.runner();
    LocalGit measured([&](std::string_view program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout, const Shell::Options& options) {
        Shell::Result result = runner(program, arguments, timeout, options);
        largest = std::max(largest, result.out.size());
        return result;
    });
    std::map<std::string, FileDiff> byPath;
    for (FileDiff& file : measured.diff(repo.string())) {
        byPath[file.path] = std::move(file);
    }
    ASSERT_EQ(byPath.size(), 3u);
    EXPECT_EQ(byPath["huge.txt"].patch, "huge.txt is too large to show.");
    EXPECT_EQ(byPath["huge.txt"].added, static_cast<std::int64_t>(lines));
    EXPECT_EQ(byPath["huge.txt"].status, "A");
    EXPECT_NE(byPath["small.txt"].patch.find("+small\n"), std::string::npos);
    // A patch under the limit is still read and cut as before.
    EXPECT_EQ(characterCount(byPath["README.md"].patch), LocalGit::maxPatchCharacters);
    EXPECT_LE(largest, LocalGit::maxPatchBytes);
}

TEST(GitReply, AFailureWithoutTextSaysItsStatus)
{
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Ok>(replyOf({0, "", "ignored"})));
    EXPECT_EQ(errorOf(replyOf({3, "", ""})), "The command failed with status 3.");
    EXPECT_EQ(errorOf(replyOf({3, " out \n", ""})), "out");
    EXPECT_EQ(errorOf(replyOf({3, "out", " err\n"})), "err");
}

} // namespace
} // namespace lw
