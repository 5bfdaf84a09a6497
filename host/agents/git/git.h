#pragma once
// The host's only user of `git` and `gh`: stateless operations on a repository or worktree folder
// that turn what the programs print into the model's values (a `Repo` summary, a run's
// `FileDiff`s, the replies of commit, pull request and discard) and make and remove the worktrees
// of runs.
//
// Every command is `git -C <folder> ...` run to its end through the command runner on the calling
// thread: the blocking pool for the phone's calls, "lwk.agents" when the agent hub calls. Only the
// summary runs commands at the same time (its four, each on a thread of its own, so no pool
// thread ever waits for pool work).
//
// Names of files reach git only after "--" with GIT_LITERAL_PATHSPECS=1, and are read back from
// its -z forms with core.quotePath=false, so no file name is taken for an option, a pattern or a
// quoted text. A diff never writes the user's index: it works on a copy through GIT_INDEX_FILE.
//
// Thread-safety: every member may be called from any thread, also at once; nothing here keeps
// state between calls. Several operations on one repository are ordered only by git's own locks.

#include "host/agents/agent_services.h"
#include "host/machine/shell.h"
#include "kit/model/run.h"
#include "kit/wire/reply.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw {

// Sentences of these operations, word for word.
namespace gitSentence {
inline constexpr std::string_view notRepository = "That folder isn't a git repository";
inline constexpr std::string_view mainCheckout = "This run works in your main checkout, not a worktree: nothing was "
                                                 "deleted. Discard its changes on the Mac.";
inline constexpr std::string_view noGh = "GitHub CLI (gh) isn't installed on the Mac: brew install gh, then gh auth login";
inline constexpr std::string_view badBranch = "That isn't a valid branch name.";
inline constexpr std::string_view noBranch = "This run isn't on a branch, so there is nothing to push.";
// A diff's patch in place of one whose text passed LocalGit::maxPatchBytes, after the file's path.
inline constexpr std::string_view tooLargeToShow = " is too large to show.";
} // namespace gitSentence

// The last component of a folder as given, its name as a run or repository shows it
// ("/code/app/" gives "app").
std::string lastComponent(std::string_view folder);

// Whether a branch name the phone asks for may reach git as a new branch, beside git's own rules
// (check-ref-format): not empty, and not beginning with "-" (git would read an option) or "+" (a
// push would read a forced update, resetting the remote branch of the name that follows).
bool plainBranchStart(std::string_view name);

// The branch HEAD is on, read from the output of `git symbolic-ref -q HEAD` ("refs/heads/<branch>"
// and a line feed). Absent for a detached HEAD (no output) and for output that names no single
// plain branch: another kind of ref, a second line, an empty name, or white space, a control
// character or ":" in it.
std::optional<std::string> checkedOutBranch(std::string_view symbolicRef);

// The refspec that pushes the commit checked out to exactly the branch `branch` of the remote and
// never forces it: "HEAD:refs/heads/<branch>", so no branch name is read as a refspec of its own.
std::string pushRefspec(std::string_view branch);

// How a command runs: Shell::run by default; tests wrap it to count or isolate the runs.
using CommandRunner = std::function<Shell::Result(std::string_view program, const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds timeout, const Shell::Options& options)>;

// Reply::ok for status 0, else an error with Shell::replyText, or "The command failed with
// status N." when the command printed nothing at all.
Reply replyOf(const Shell::Result& result);

class LocalGit final : public Git
{
public:
    // A new run's worktree.
    struct Worktree
    {
        std::string path;   // <top>.worktrees/<slug>
        std::string branch; // checked out in it
        friend bool operator==(const Worktree&, const Worktree&) = default;
    };
    // Why a worktree was not made: one sentence, or git's own error text (may be empty).
    struct Failure
    {
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };

    static constexpr std::size_t maxDiffFiles = 300;
    static constexpr std::size_t maxPatchCharacters = 200'000;
    // The bytes of one file's patch the host reads: room for maxPatchCharacters characters of
    // several bytes each and the patch's head. A longer patch is not read at all (a large
    // untracked file would otherwise pass through the host whole to show its first part); the
    // file's patch then names it as too large to show.
    static constexpr std::size_t maxPatchBytes = 1024 * 1024;

    explicit LocalGit(CommandRunner runner = Shell::run);

    // `git -C folder arguments...`, no working folder, no input; the result unchanged.
    Shell::Result run(const std::vector<std::string>& arguments, const std::string& folder,
                      std::chrono::milliseconds timeout = std::chrono::seconds{30},
                      const std::map<std::string, std::string>& environment = {},
                      std::size_t outputLimit = Shell::defaultOutputLimit) const;

    // The repository list's line for a folder; absent when HEAD names no branch or commit there
    // (not a repository, no commit yet, git missing).
    std::optional<Repo> repoSummary(const std::string& folder) const;

    // A push sends HEAD to the remote branch of the same name only (pushRefspec), and sets it as
    // the branch's upstream.
    Reply commit(const std::string& path, const std::string& message, bool push) override;
    Reply openPullRequest(const std::string& path, const std::string& title, const std::string& body) override;

    // Removes a run's worktree (a folder under ".worktrees/") and deletes its branch when it is one
    // of the runs' own ("lwk/..."). A main checkout is never touched. A worktree folder the user
    // removed already is pruned from its repository ("<top>" of "<top>.worktrees/<name>"), and
    // its branch "lwk/<name>" deleted: ok.
    Reply discardWorktree(const std::string& path) const;

    // The repository folder (`--git-common-dir`, absolute) of `folder`'s work tree, where the
    // host writes exclude lines and learns the main checkout: accepted only when it lies inside
    // the work tree's top folder (its own ".git"), or is named by the top folder's ".git" file
    // (a linked worktree; the file is opened without following a link). A ".git" that is a
    // symbolic link to another repository would name that one: absent then, as for no repository.
    std::optional<std::string> ownCommonDir(const std::string& folder) const;

    // A branch-safe slug of the prompt's first words, ending in "-" and a number from the clock.
    static std::string branchSlug(std::string_view prompt, std::chrono::system_clock::time_point now);
    static std::string branchSlug(std::string_view prompt);

    // Makes `<top>.worktrees/<slug>` beside the repository on a new branch: `wantedBranch` when
    // given and not empty, else "lwk/" + slug.
    std::variant<Worktree, Failure> makeWorktree(const std::string& repo, const std::string& slug,
                                                 const std::optional<std::string>& wantedBranch) const;

    // Undoes makeWorktree() for a start that failed: the folder goes (with anything written into
    // it) and so does the branch made for it. Failures are ignored.
    void removeWorktree(const std::string& repo, const Worktree& worktree) const;

    // The merge base of HEAD with the first of origin/HEAD, origin/main, origin/master, main and
    // master that has one; else "HEAD".
    std::string baseRef(const std::string& path) const;

    // The folder's changes against baseRef(), untracked files included, in git's order: at most
    // maxDiffFiles files, each patch cut to maxPatchCharacters characters, or "<path> is too large
    // to show." past maxPatchBytes. Empty when the folder is no work tree.
    std::vector<FileDiff> diff(const std::string& path) const;

private:
    // The branch checked out in `path` (checkedOutBranch of `git symbolic-ref -q HEAD`).
    std::optional<std::string> currentBranch(const std::string& path) const;
    // `git push -u -- origin HEAD:refs/heads/<branch>`.
    Shell::Result pushBranch(const std::string& path, const std::string& branch) const;

    CommandRunner m_runner;
};

} // namespace lw
