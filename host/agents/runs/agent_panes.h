#pragma once
// The tmux panes the agents run in, and the approval prompts they show there: the pane listing's
// lines, which pane belongs to a run, and whether a capture shows a prompt.
//
// Pure functions over tmux's output, apart from readProcessTrees(), which reads /proc; all are
// safe from any thread.

#include "kit/model/run.h"

#include <cstdint>
#include <filesystem>
#include <limits>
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
    std::string id;       // tmux's pane id ("%3"), the one exact name of the pane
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
    // For an agent process: the session logs (".jsonl") it holds open.
    std::vector<std::string> openLogs = {};
};

// Whether a process is an agent of some kind by its names, read as the pane scan reads them: its
// own name, argv[0], and for a `node` its script.
bool isAgentProcess(const ProcessEntry& process);

// The processes `roots` and all their descendants, and every agent process elsewhere, read from
// `/proc` under `root`: arguments and folders for all of these, and the session logs the agents
// hold open.
std::vector<ProcessEntry> readProcessTrees(const std::vector<std::int32_t>& roots, const std::string& root = "/");

// The agent process a process runs under: `pid` itself or its nearest ancestor that is an agent
// (a hook client runs as the agent's grandchild), read from `/proc` under `root`. Absent when no
// process up the line is one.
std::optional<ProcessEntry> agentAncestor(std::int32_t pid, const std::string& root = "/");

// Whether the process `pid` that started at `started` is alive and `ancestor` or one of its
// descendants, read from `/proc` under `root` at the moment of asking.
bool processInTree(std::int32_t pid, double started, std::int32_t ancestor, const std::string& root = "/");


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
    std::string paneId = {}; // the pane's id ("%3"); empty with `target` for an agent in no pane
    friend bool operator==(const PaneAgent&, const PaneAgent&) = default;
};

// Whether `agent` is the process `pid` that started at `started`: a pid the system gave again
// to a later process is not.
bool isSameProcess(const PaneAgent& agent, std::int32_t pid, double started);
std::vector<PaneAgent> paneAgents(const std::vector<TmuxPane>& panes, const std::vector<ProcessEntry>& processes);

// Every live agent: the panes' agents (paneAgents), then each other agent process of `processes`,
// in a pane's tree below its agent or in no pane at all, with no target.
std::vector<PaneAgent> agentProcesses(const std::vector<TmuxPane>& panes, const std::vector<ProcessEntry>& processes);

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

// A run's own agent: the process (pid and start) that proof linked it to. `session` is a tmux
// session the host started for the run (a launch or a resume), the only one a discard may end;
// empty for an agent the host did not start. `pid` 0: the host started `session` for the run at
// `since` and its agent is not seen yet.
struct RunBinding
{
    std::string session;
    std::int32_t pid = 0;
    double started = 0;
    double since = 0;
    friend bool operator==(const RunBinding&, const RunBinding&) = default;
};

// An agent process named as a run's by the agent itself.
struct AgentProof
{
    std::int32_t pid = 0;
    double started = 0;
    friend bool operator==(const AgentProof&, const AgentProof&) = default;
};

// What the agents said about themselves since the last pass.
struct PaneProofs
{
    std::map<std::string, AgentProof> hooked; // run id -> the agent its latest hook call came from
    std::map<std::string, std::set<std::int32_t>> openLogs; // run id -> agent processes holding its log
};

// Which agent process is each run's, and so which pane (a run whose agent runs in no pane has
// none). A run is linked to a process only on proof, strongest first:
//   1. a launch: the first run of its folder whose first record follows both the launch and its
//      pane's agent start (less `slack`); two such runs within `slack` of each other, or another
//      launch of the folder whose agent started later but before that record: not yet. A session
//      the host started for a run (a resume) takes the first agent that started in it since;
//   2. a hook call: the agent process the call came from is the run's, from any other run it was
//      (after a /clear the same agent writes a new session);
//   3. the run's log held open by exactly one agent process that no other run has (a log held
//      open by agents that are all taken, or by several, gives no pane and rules out step 5);
//   4. an agent started with "--resume <id>" or "resume <id>" that no other run has;
//   5. the folder, where the match is forced: the run has exactly one candidate (a live agent of
//      its folder and kind that started before its first record, within a twentieth of a second,
//      and no other run has), and no other run of that folder and kind that has no live agent
//      wrote since that candidate started. A run among `agentEnded` (its bound agent ended) or
//      without a first record is never matched so, nor one whose first record is not older than
//      `agentsListed`, the moment `agents` was read: its own agent may be missing from the list.
// Every link holds while its process lives (the same pid and start); once it has ended the run
// is `ended`. A process is at most one run's, and a pane goes only to the run of the pane's own
// agent.
struct PaneAssignment
{
    std::map<std::string, std::string> targets; // run id -> pane target ("session:window.pane")
    std::map<std::string, std::string> paneIds; // run id -> the same pane's id ("%3")
    std::map<std::string, RunBinding> linked;    // run id -> its agent, newly found or moved
    std::set<std::string> ended;                 // bound runs whose agent process has ended
};
PaneAssignment assignPanes(const std::vector<PaneRun>& runs, const std::vector<PaneAgent>& agents,
                           const std::map<std::string, RunBinding>& bound, const std::vector<PaneLaunch>& launches,
                           const std::set<std::string>& agentEnded = {}, const PaneProofs& proofs = {},
                           double agentsListed = std::numeric_limits<double>::infinity(), double slack = 1.0);

// The bindings and ended runs as kept in a file: one line each, "bound" TAB pid TAB start TAB
// session TAB run id, or "ended" TAB run id. Reading skips any line not of that shape.
struct KeptBindings
{
    std::map<std::string, RunBinding> bound;
    std::set<std::string> ended;
    friend bool operator==(const KeptBindings&, const KeptBindings&) = default;
};
KeptBindings readKeptBindings(std::string_view text);
// Bindings still waiting for their agent (pid 0) and ids or sessions holding a tab or a line feed
// are left out.
std::string writeKeptBindings(const KeptBindings& kept);

// The session part of a pane target ("lwk-x" of "lwk-x:0.1").
std::string sessionOfTarget(std::string_view target);

// True when the last 14 non-empty lines of a capture show an approval prompt.
bool isApprovalPrompt(std::string_view capture);

// Whether a capture shows the very prompt `pending` was offered for: an approval prompt, and for a
// command its last line, for a file its name, anywhere in the capture; blanks and the prompt
// box's borders are left out of both, so a command the box wraps still counts.
bool captureShowsPrompt(std::string_view capture, const Pending& pending);

// A small file read whole (a process's file under /proc, a file of the app folder), or "" when it
// can't be read: a process may end between the open and the read (ESRCH), which a stream would
// throw for.
std::string readSmallFile(const std::filesystem::path& file);

} // namespace lw
