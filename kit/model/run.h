#pragma once
// Coding-agent work on the computer: the kinds of agent, one run with its state
// and the request it waits on, the steps of a run, the files it changed, the git
// repositories, and the phone's order to start a run with its attached files.
//
// Equality covers every field, nested records included: the agent hub compares
// each rebuilt run with the one it held to tell whether anything changed.
//
// Plain values: copy freely between threads; nothing is shared.

#include "kit/model/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Raw values are the case names; allCases<AgentKind>() lists them in this order.
enum class AgentKind
{
    claude,
    codex,
    gemini,
    aider
};
BOOST_DESCRIBE_ENUM(AgentKind, claude, codex, gemini, aider)

// "Claude", "Codex", "Gemini", "Aider": how notifications and the phone name an agent.
std::string_view displayName(AgentKind kind);
// The first character of the display name (Claude and Codex share "C").
std::string initial(AgentKind kind);

// An open permission request or question of a run, shown until it is answered.
struct Pending
{
    enum class Kind
    {
        permission, // leave to use a tool
        question,
        idle // never raised by the host itself
    };
    BOOST_DESCRIBE_NESTED_ENUM(Kind, permission, question, idle)

    std::string id; // an answer names the request by it
    Kind kind = Kind::permission;
    std::optional<std::string> tool;
    std::string summary;                // one line for the user
    std::optional<std::string> command; // for command tools
    std::optional<std::string> file;    // for file tools
    std::optional<std::string> diff;    // the proposed change
    std::optional<std::string> reason;  // why the agent asks
    std::vector<std::string> options;   // offered answers, in order; empty when none
    bool risky = false;
    Date asked;
};

struct Run
{
    enum class State
    {
        needsYou, // waits for the user: it has a pending request
        working,
        idle,   // stopped without changing files
        review, // stopped with changes to review
        done,
        failed // ended with an error or was interrupted
    };
    BOOST_DESCRIBE_NESTED_ENUM(State, needsYou, working, idle, review, done, failed)

    std::string id;
    AgentKind agent = AgentKind::claude;
    std::string title;
    std::string repo; // display name: the last component of `path`
    std::string path; // the folder the agent works in
    std::optional<std::string> branch;
    std::optional<std::string> model;
    State state = State::working;
    std::optional<std::string> activity; // one line on what it does now
    Date started;
    Date updated;                  // last activity
    std::optional<double> costUSD; // the host always leaves it absent
    std::optional<std::int64_t> tokens;
    std::int64_t filesChanged = 0;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::optional<std::string> tmux; // tmux target of the agent's pane
    std::optional<Pending> pending;
};

// One step of a run's history.
struct Step
{
    enum class Kind
    {
        prompt,
        message,
        thinking,
        read,
        search,
        edit,
        write,
        command,
        test,
        plan,
        web,
        task,
        question,
        error
    };
    BOOST_DESCRIBE_NESTED_ENUM(Kind, prompt, message, thinking, read, search, edit, write, command, test,
                               plan, web, task, question, error)

    std::string id;
    Kind kind = Kind::message;
    std::string title;
    std::optional<std::string> detail;
    std::optional<std::string> diff;
    std::int64_t added = 0;
    std::int64_t removed = 0;
    // Whether the tool call succeeded; absent until an outcome arrives or for a
    // step that is no tool call. Absent and false are different values.
    std::optional<bool> ok;
    Date at;
};

// One changed file of a run; identified by its path.
struct FileDiff
{
    std::string path; // as git reports it
    std::int64_t added = 0;
    std::int64_t removed = 0;
    std::string status; // git's one-letter status
    std::string patch;  // unified diff text

    const std::string& id() const { return path; }
};

// One git repository; identified by its path, not its name.
struct Repo
{
    std::string name; // the folder's name
    std::string path;
    std::string branch;
    std::int64_t dirty = 0;            // uncommitted changes
    std::optional<std::string> remote; // the `origin` remote, when there is one
    std::optional<Date> lastCommit;

    const std::string& id() const { return path; }
};

// A file sent from the phone with a prompt or message.
struct Attachment
{
    std::string name;
    Data data;
};

// The phone's order to start a run.
struct NewRunRequest
{
    std::string repo; // folder or repository to work in
    AgentKind agent = AgentKind::claude;
    std::optional<std::string> model; // absent for the agent's default
    std::string prompt;
    bool worktree = false; // work in a new git worktree
    std::optional<std::string> branch;
    std::vector<Attachment> attachments; // required in JSON, even when empty
};

LW_RECORD(Pending, (id, kind, tool, summary, command, file, diff, reason, options, risky, asked))
LW_RECORD(Run, (id, agent, title, repo, path, branch, model, state, activity, started, updated, costUSD,
                tokens, filesChanged, added, removed, tmux, pending))
LW_RECORD(Step, (id, kind, title, detail, diff, added, removed, ok, at))
LW_RECORD(FileDiff, (path, added, removed, status, patch))
LW_RECORD(Repo, (name, path, branch, dirty, remote, lastCommit))
LW_RECORD(Attachment, (name, data))
LW_RECORD(NewRunRequest, (repo, agent, model, prompt, worktree, branch, attachments))

LW_TYPE_NAME(AgentKind, "AgentKind")
LW_TYPE_NAME(Run, "Run")
LW_TYPE_NAME(Run::State, "Run.State")
LW_TYPE_NAME(Pending, "Pending")
LW_TYPE_NAME(Pending::Kind, "Pending.Kind")
LW_TYPE_NAME(Step, "Step")
LW_TYPE_NAME(Step::Kind, "Step.Kind")
LW_TYPE_NAME(FileDiff, "FileDiff")
LW_TYPE_NAME(Repo, "Repo")
LW_TYPE_NAME(Attachment, "Attachment")
LW_TYPE_NAME(NewRunRequest, "NewRunRequest")

} // namespace lw
