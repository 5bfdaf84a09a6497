#pragma once
// The tmux panes the agents run in, and the approval prompts they show there: the pane listing's
// lines, which pane belongs to a run, and whether a capture shows a prompt.
//
// Pure functions over tmux's output, apart from readProcessTrees(), which reads /proc; all are
// safe from any thread.

#include "kit/model/run.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct TmuxPane
{
    std::string target; // session:window.pane
    std::string path;   // the pane's current folder
    std::string command;
    std::int32_t pid = 0; // 0 when it could not be read
    friend bool operator==(const TmuxPane&, const TmuxPane&) = default;
};

// The listing's format: the pane's id, target and pid, then its command and folder, which tmux
// prints raw (a folder's name may hold tabs and line feeds), by length (Tmux::readListingRecords).
inline constexpr std::string_view paneListFormat =
    "#{pane_id}\t#{session_name}:#{window_index}.#{pane_index}\t#{pane_pid}\t"
    "#{n:pane_current_command}\t#{n:pane_current_path}\t#{pane_current_command}\t#{pane_current_path}";

// The one pane of a record of `tmux list-panes -a -F <paneListFormat>`. Nothing for a record not
// of that shape (no pane id first, lengths that do not match, more than one record) or a pane of
// a throw-away view session ("lwk-view-…"). A pid that is no strict 32-bit number reads as 0.
std::optional<TmuxPane> parsePaneLine(std::string_view record);

// Every pane of a listing, in its order, up to the first record not of the listing's shape.
std::vector<TmuxPane> parsePaneList(std::string_view listing);

// A pane as tmux lists it with paneListFormat (for tests and round trips).
std::string paneListRecord(std::string_view paneId, const TmuxPane& pane);

// Whether a program name (a command, a process's name or its argv[0]) passes the name test for
// runs of `agent`: it holds "codex" for Codex, "claude" for the others; in any case.
bool agentNameMatches(std::string_view name, AgentKind agent);

// The agent a `node` process runs, named by its script's path (the first argument that is not
// an option): "claude" for Claude Code's, "codex" for Codex's, "gemini" for Gemini's; "" for
// any other script (a dev server) or none.
std::string nodeScriptAgent(const std::vector<std::string>& argv);

// A process as /proc shows it.
struct ProcessEntry
{
    std::int32_t pid = 0;
    std::int32_t parent = 0;
    std::string name; // the kernel's short name
    std::vector<std::string> argv;
    double started = 0; // Unix seconds; 0 when unknown
    std::string cwd;    // empty when unknown
};

// The processes `roots` and all their descendants, read from `/proc` under `root`: names, parents
// and start times for all, arguments and folders for those in the trees.
std::vector<ProcessEntry> readProcessTrees(const std::vector<std::int32_t>& roots, const std::string& root = "/");

// The agent a pane runs: the shallowest process of the pane's tree (its own process first) whose
// name or argv[0] holds "claude" or "codex" in any case, or a `node` whose script is an agent's.
// Only panes running one are listed.
struct PaneAgent
{
    std::string target;
    std::string folder; // the agent process's folder, else the pane's
    std::string names;  // the process's name and argv[0] (a node's: its script's agent), lower-cased
    std::vector<std::string> argv;
    double started = 0;   // Unix seconds; 0 when unknown
    std::int32_t pid = 0; // 0 when only the pane's command was read
    friend bool operator==(const PaneAgent&, const PaneAgent&) = default;
};

// Whether `agent` is the process `pid` that started at `started`: a pid the system gave again
// to a later process is not.
bool isSameProcess(const PaneAgent& agent, std::int32_t pid, double started);
std::vector<PaneAgent> paneAgents(const std::vector<TmuxPane>& panes, const std::vector<ProcessEntry>& processes);

// A run as the pane assignment sees it.
struct PaneRun
{
    std::string id;
    AgentKind agent = AgentKind::claude;
    std::string cwd;
    std::optional<double> firstRecord; // the log's first record, Unix seconds
    double lastWrite = 0;              // the log's modification time
};

// A session the host started for a run not linked yet: its agent's first log record comes after
// `launched`.
struct PaneLaunch
{
    std::string session;
    std::string folder;
    double launched = 0;
};

// A run's own agent: the process (pid and start) that a launch, a resume or a session the host
// started was linked to. `pid` 0: the host started `session` for the run at `since` and its agent
// is not seen yet.
struct RunBinding
{
    std::string session;
    std::int32_t pid = 0;
    double started = 0;
    double since = 0;
    friend bool operator==(const RunBinding&, const RunBinding&) = default;
};

// Which pane each run is the target of. A pane is the target of at most one run, and a run gets a
// pane only when the pane is sure to be its own:
//   1. a launch is linked to the first run of its folder whose first record follows both the
//      launch and its pane's agent start (less `slack`), and bound to that agent process; two
//      such runs within `slack` of each other, or another launch of the folder whose agent
//      started later but before that record: not yet;
//   2. a bound run has its agent process's pane while that process lives (the same pid and
//      start); once it has ended the binding ends (`ended`), and a later agent in that pane is
//      judged like any other; a binding still waiting for its agent takes the first agent that
//      started in its session since;
//   3. an agent started with "--resume <id>" or "resume <id>" is that run's;
//   4. a run neither bound nor among `agentEnded` (runs whose bound agent ended) looks at the
//      latest-started agent of its folder and kind that started before its first record (within
//      a twentieth of a second, at most `slack`), taken or not: when another run has it, or
//      another agent started within that twentieth of it, the run gets no pane; when several
//      runs look at the same free agent, the run whose log was written last takes it (an older
//      session of the same agent, before a /clear, or one whose agent ended, yields); with no
//      first record, none.
struct PaneAssignment
{
    std::map<std::string, std::string> targets; // run id -> pane target
    std::map<std::string, RunBinding> linked;    // run id -> its agent, newly found
    std::set<std::string> ended;                 // bound runs whose agent process has ended
};
PaneAssignment assignPanes(const std::vector<PaneRun>& runs, const std::vector<PaneAgent>& agents,
                           const std::map<std::string, RunBinding>& bound, const std::vector<PaneLaunch>& launches,
                           const std::set<std::string>& agentEnded = {}, double slack = 1.0);

// The session part of a pane target ("lwk-x" of "lwk-x:0.1").
std::string sessionOfTarget(std::string_view target);

// True when the last 14 non-empty lines of a capture show an approval prompt.
bool isApprovalPrompt(std::string_view capture);

// Whether a capture shows the very prompt `pending` was offered for: an approval prompt, and for a
// command its last line, for a file its name, anywhere in the capture; blanks and the prompt
// box's borders are left out of both, so a command the box wraps still counts.
bool captureShowsPrompt(std::string_view capture, const Pending& pending);

} // namespace lw
