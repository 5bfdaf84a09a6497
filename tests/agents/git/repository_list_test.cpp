#include "host/agents/git/repository_list.h"
#include "host/agents/git/git.h"
#include "tests/support/git_sandbox.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GitSandbox;

std::vector<std::string> pathsOf(const std::vector<Repo>& repos)
{
    std::vector<std::string> paths;
    for (const Repo& repo : repos) {
        paths.push_back(repo.path);
    }
    return paths;
}

class RepositoryListTest : public ::testing::Test
{
protected:
    GitSandbox box;
    LocalGit git{box.runner()};
    std::chrono::steady_clock::time_point now{std::chrono::hours{1000}};
    fs::path home = box / "user";
    RepositoryList list{home.string(), [this](const std::string& folder) { return git.repoSummary(folder); },
                        [this] { return now; }};
};

TEST_F(RepositoryListTest, FindsRepositoriesOneLevelDownNewestFirst)
{
    fs::path app = box.makeRepo("user/code/app", 1'700'000'100);
    box.makeRepo("user/src/.hidden", 1'700'000'300);
    fs::path elsewhere = box.makeRepo("elsewhere/real", 1'700'000'200);
    fs::create_directory_symlink(elsewhere, home / "code/link");
    // A linked worktree, whose ".git" is a file.
    box.git(app, {"worktree", "add", "-q", "-b", "wt", (home / "src/wt").string()});
    box.commitFile(home / "src/wt", "wt.txt", "wt\n", 1'700'000'050);
    fs::create_directories(home / "code/plain");
    box.makeRepo("user/code/app/nested"); // two levels down
    fs::create_directories(box / "user/code/empty");
    box.git(box / "user/code/empty", {"init", "-q"}); // no commit: no branch, left out

    std::vector<Repo> repos = list.list({});
    EXPECT_EQ(pathsOf(repos), (std::vector<std::string>{(home / "src/.hidden").string(), elsewhere.string(),
                                                         app.string(), (home / "src/wt").string()}));
    EXPECT_EQ(repos[1].name, "real");
    EXPECT_EQ(repos[3].branch, "wt");
}

TEST_F(RepositoryListTest, RunFoldersAreAddedAsTheyAre)
{
    fs::path elsewhere = box.makeRepo("elsewhere/real");
    fs::create_directories(home / "code");
    fs::create_directory_symlink(elsewhere, home / "code/link");
    fs::path direct = box.makeRepo("direct");
    fs::create_directories(direct / "sub");

    std::vector<Repo> repos = list.list({(home / "code/link").string(), direct.string(), (direct / "sub").string(),
                                         (box / "missing").string(), ""});
    std::vector<std::string> paths = pathsOf(repos);
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected{elsewhere.string(), (home / "code/link").string(), direct.string()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST_F(RepositoryListTest, CachedForFortyFiveSecondsWhileTheFoldersStayTheSame)
{
    box.makeRepo("user/code/app");
    ASSERT_EQ(list.list({}).size(), 1u);
    int afterFirst = box.gitRuns();
    EXPECT_GT(afterFirst, 0);

    now += 10s;
    EXPECT_EQ(list.list({}).size(), 1u);
    EXPECT_EQ(box.gitRuns(), afterFirst) << "from the cache";

    // A new clone changes the folder set.
    box.git(box.root(), {"clone", "-q", (box / "user/code/app").string(), (home / "Projects/clone").string()});
    int afterClone = box.gitRuns();
    EXPECT_EQ(list.list({}).size(), 2u);
    EXPECT_GT(box.gitRuns(), afterClone);

    int beforeExpiry = box.gitRuns();
    now += 44s;
    list.list({});
    EXPECT_EQ(box.gitRuns(), beforeExpiry) << "44 s after the last listing";
    now += 1s;
    list.list({});
    EXPECT_GT(box.gitRuns(), beforeExpiry) << "45 s after it";
}

TEST_F(RepositoryListTest, NothingFoundIsAnEmptyList)
{
    EXPECT_TRUE(list.list({}).empty());
    EXPECT_TRUE(list.list({(box / "nowhere").string()}).empty());
    EXPECT_EQ(box.gitRuns(), 0);
}

// Summaries without git: fixed answers, and a record of how they overlapped.
TEST(RepositoryListGroups, SixFoldersInGroupsOfFourAndTwo)
{
    GitSandbox box;
    for (int i = 0; i < 6; ++i) {
        fs::create_directories(box / ("user/repos/r" + std::to_string(i) + "/.git"));
    }
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int finished = 0;
    std::vector<int> finishedWhenStarted;
    bool overlapped = true;
    RepositoryList list((box / "user").string(), [&](const std::string& folder) -> std::optional<Repo> {
        std::unique_lock lock(mutex);
        int position = ++started;
        finishedWhenStarted.push_back(finished);
        changed.notify_all();
        // Each waits until its whole group has started: only possible when they run at once.
        int groupEnd = position <= 4 ? 4 : 6;
        if (!changed.wait_for(lock, 10s, [&] { return started >= groupEnd; })) {
            overlapped = false;
        }
        ++finished;
        Repo repo;
        repo.path = folder;
        repo.name = folder.substr(folder.size() - 2);
        if (repo.name != "r3") { // no time: last
            repo.lastCommit = Date{repo.name == "r1" ? 50.0 : 10.0};
        }
        return repo;
    });
    std::vector<Repo> repos = list.list({});
    EXPECT_TRUE(overlapped);
    ASSERT_EQ(finishedWhenStarted.size(), 6u);
    EXPECT_EQ(std::count(finishedWhenStarted.begin(), finishedWhenStarted.end(), 0), 4);
    EXPECT_EQ(std::count(finishedWhenStarted.begin(), finishedWhenStarted.end(), 4), 2);
    ASSERT_EQ(repos.size(), 6u);
    EXPECT_EQ(repos.front().name, "r1");
    EXPECT_EQ(repos.back().name, "r3");
}

} // namespace
} // namespace lw
