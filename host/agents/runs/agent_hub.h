#pragma once
// The agent hub: follows the Claude Code and Codex session logs of the last three days, turns each
// into a run with a state, an activity line and, when the agent waits, its approval request, and
// tells the host server when the runs changed and when one newly needs the user.
//
// Every 2 s a pass looks at the logs: discovery lists the log folders on every tenth pass (or when
// nothing is followed), the tmux panes are listed on every third, and a log is read again only
// when its modification time (compared in whole nanoseconds) moved. A run in a tmux pane whose
// log is quiet with a tool call open has its pane captured once per tool call for a prompt.
//
// Thread-safety: all state lives on queue() ("lwk.agents", a thread of its own). The AgentHub
// reads hop there with read(); publishedRuns() is readable from any thread without a hop (the
// menu must never wait behind a pass that may block for seconds on tmux).
//
// Starting runs lives in run_start.cpp; messages, interrupts, diffs and discards in
// run_control.cpp.

#include "host/agents/runs/agent_panes.h"
#include "host/agents/agent_services.h"
#include "host/agents/git/git.h"
#include "host/agents/runs/hook_holds.h"
#include "host/agents/hooks/hook_server.h"
#include "host/agents/git/repository_list.h"
#include "host/agents/logs/transcript_state.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace lw {

// A log found by discovery.
struct TrackedLog
{
    std::filesystem::path file;
    AgentKind agent = AgentKind::claude;
    friend bool operator==(const TrackedLog&, const TrackedLog&) = default;
};

// Modification times in nanoseconds since 1970; this one stands for "unknown".
inline constexpr std::int64_t unknownMtime = INT64_MIN;

// The file's modification time in nanoseconds, or unknownMtime.
std::int64_t modificationNanoseconds(const std::filesystem::path& file);

// The session id of a log: its name without extension; for a Codex name of 37 or more characters
// its last 36 (the id at the end of a dated name).
std::string sessionIdOf(const std::filesystem::path& file, AgentKind agent);

// Up to 40 logs written after `cutoffNs`, newest first: Claude Code's `*.jsonl` one folder below
// `<home>/.claude/projects`, Codex's in `<home>/.codex/sessions/YYYY/MM/DD` for the local day of
// `now` and the two days before. When a folder can't be listed because the host ran short (no
// descriptor or memory left), `unreadable` (when given) gets the reason.
std::vector<TrackedLog> discoverTranscripts(const std::string& home, std::int64_t cutoffNs, Date now,
                                            std::string* unreadable = nullptr);

// What the state of a run follows from.
struct StateInputs
{
    bool pending = false;
    bool interruptedOrError = false;
    bool lastIsUser = false;
    bool openTool = false;
    double age = 0; // seconds since the log was written
    std::optional<std::string> lastAssistantStop = std::nullopt;
    bool editedFiles = false;
    bool agentEnded = false; // the run's own agent process has ended: it works no more
};
Run::State runState(const StateInputs& in);

// Rank of a state in run order: needsYou, working, review, idle, failed, done.
int runRank(Run::State state);
// Run order: by rank, then the later `updated` first.
void sortRuns(std::vector<Run>& runs);

// The first non-empty line of the text, at most 140 characters.
std::string activityLine(std::string_view text);
// "claude-nova-3-1-20250101" as "Nova 3.1"; other ids unchanged.
std::string modelDisplayName(const std::string& model);

// From 8 steps before the one named `after` to the end, else the last 400; then the oldest
// dropped until the reply fits one link frame (a phone gets nothing from an answer that does not).
std::vector<Step> stepsAfter(const std::vector<Step>& steps, const std::optional<std::string>& after,
                             std::size_t frameBudget = 0);

// What a new run's start finds at one look.
struct LaunchedRun
{
    std::optional<Run> linked;
    std::optional<Run> newest;
};

class LocalAgentHub final : public AgentHub, public std::enable_shared_from_this<LocalAgentHub>
{
public:
    struct Options
    {
        // The home folder the log roots follow; empty: expandPath("~").
        std::string home;
        std::function<Date()> now;
        // How tmux (and git, for the repository list) run; Shell::run when empty.
        CommandRunner runner;
        HookServer::Options hooks;
        std::chrono::milliseconds interval = std::chrono::seconds{2};
        // A log quiet this long with a tool call open gets its pane looked at.
        double screenQuiet = 2.5;
        // The shell a new agent runs in (terminal_hub.h's loginShell when empty): its path, or
        // empty with the reason set.
        std::function<std::string(std::string& reason)> loginShell;
        // How a new run's start waits between its looks for the run (std::this_thread::sleep_for
        // when empty).
        std::function<void(std::chrono::milliseconds)> sleep;
        // How long a run check's shell has to start before its command is typed.
        std::chrono::milliseconds checkDelay{400};

        // Answering the phone (hook_holds.h). Each empty one means the real thing: the rule goes
        // to ClaudeHooks, keys to TmuxCommands, the pause before a note sleeps, the approval wait
        // is a timer on queue() (`after` must run its function there), ids come from
        // crypto::fillRandom.
        std::function<Reply(const std::string& tool, const std::optional<std::string>& command,
                            const std::string& cwd)>
            addAllowRule;
        // `paneId`: the pane's id ("%3"), checked to hold the run's own agent.
        std::function<Reply(const std::string& paneId, const std::string& keys, bool enter)> sendKeys;
        std::function<void(std::chrono::milliseconds)> pause;
        std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> after;
        std::function<void(std::span<std::uint8_t>)> random;
        // Where the ids of discarded runs are kept; empty: "discarded-runs" beside the hook
        // socket (in the app folder).
        std::filesystem::path discardedFile;
        // After the list of discarded runs failed to be written, how long until it is tried again
        // when nothing else is discarded meanwhile.
        std::chrono::steady_clock::duration discardedRetry = std::chrono::seconds{30};
        // Where each run's agent process and the runs whose agent ended are kept across restarts;
        // empty: "run-bindings" beside the hook socket (in the app folder).
        std::filesystem::path bindingsFile;
        // The processes of the panes' trees and every agent process (readProcessTrees when empty).
        std::function<std::vector<ProcessEntry>(const std::vector<std::int32_t>& roots)> processes;
    };

    static constexpr std::size_t maxTracked = 40;
    static constexpr std::int64_t windowSeconds = 259'200;

    explicit LocalAgentHub(Options options);
    static std::shared_ptr<LocalAgentHub> make();
    static std::shared_ptr<LocalAgentHub> make(Options options);
    ~LocalAgentHub() override;

    void setCallbacks(Callbacks callbacks) override;
    void start() override;
    Queue& queue() override;

    std::vector<Run> sortedRuns() override;
    std::optional<std::string> runsUnreadable() override { return m_runsUnreadable; }
    std::vector<Step> steps(const std::string& runId, const std::optional<std::string>& after) override;
    std::optional<Run> runByID(const std::string& runId) override;
    std::optional<std::string> tmuxTarget(const std::string& runId) override;

    Reply answer(const std::string& runId, const std::string& pendingId, const Decision& decision) override;
    Reply message(const std::string& runId, const std::string& text,
                  const std::vector<Attachment>& attachments) override;
    Reply interrupt(const std::string& runId) override;
    std::vector<Repo> repos() override;
    Reply newRun(const NewRunRequest& request) override;
    Reply runDiff(const std::string& runId) override;
    Reply discard(const std::string& runId) override;
    Reply reviewComments(const std::string& runId, const std::vector<ReviewComment>& comments) override;
    void typeCheckCommand(const Reply& reply, const std::string& command,
                          std::weak_ptr<TerminalHub> terminals) override;

    // Starts `command` through the login shell in a new detached tmux session `session` in
    // `path`, its last element (the prompt) passed through a private file the launch removes: ok,
    // or tmux's error text (a taken name, tmux missing), or a sentence for a prompt too long
    // for one argument. Blocking, off queue().
    Reply startInTmux(const std::string& session, const std::string& path, const std::vector<std::string>& command);
    // After one pass, the run working in exactly `folder` that started latest within the last
    // 30 s (and after `notBefore`, when given). On queue() only.
    std::optional<Run> newestRun(const std::string& folder, std::optional<double> notBefore = std::nullopt);
    // After a fresh look at the panes and one pass: the run the host's session `session` is
    // linked to, and newestRun(folder) begun after the session's launch and in no other pane.
    // On queue() only.
    LaunchedRun launchedRun(const std::string& session, const std::string& folder);
    // Remembers that the host started `session` in `folder` at `launched` (Unix seconds) for a
    // new run; the first pass that can tell which log its agent writes binds the session to that
    // run. On queue() only.
    void noteLaunch(const std::string& session, const std::string& folder, double launched);
    // Binds run `runId` to the first agent that starts in `session` at `since` (Unix seconds) or
    // later (an agent the host resumed by its id). On queue() only.
    void bindSession(const std::string& runId, const std::string& session, double since);

    // The exact target ("%3") of the pane the run's own agent runs in, checked at this moment:
    // the bound process (the same pid and start) is alive and in that pane's process tree. Absent,
    // with `refusal` set to a sentence, otherwise; then nothing may be typed. Off queue().
    std::optional<std::string> ownPane(const std::string& runId, std::string& refusal);

    // One pass. On queue() only.
    void refresh();
    // One hook call: answered, held for the phone, or answered and followed by a pass (see
    // hook_holds.h). On queue() only.
    void handleHook(const std::string& event, const nlohmann::json& payload, const HookResponder& respond);
    // The end of a held call's approval wait: answered with nothing when still held. On queue() only.
    void hookTimedOut(const std::string& id);

    // The sorted runs of the last pass that changed something; from any thread, never waits for
    // a pass.
    std::shared_ptr<const std::vector<Run>> publishedRuns() const;

    // The hook socket's path once started (tests).
    std::filesystem::path hookSocketPath() const;

private:
    std::int64_t nowNanoseconds() const;
    void scanTmuxPanes();
    Run buildRun(TranscriptState& reader, Date now);
    std::optional<Pending> screenPrompt(const TranscriptState& reader, const std::string& target, double age);
    void publish(std::vector<Run> sorted);
    std::string expandFolder(const std::string& path) const;
    // Keeps the folder out of commits, then writes the files (run_start.h).
    // `refusal` gets a sentence, and nothing is written, when a folder or file on the way is a link.
    std::vector<std::string> saveAttachmentsIn(const std::vector<Attachment>& attachments, const std::string& folder,
                                               std::string& refusal);
    std::vector<Run> sortedRunsHere() const;
    std::filesystem::path discardedRunsFile() const;
    // Writes the discarded runs; the reason when that failed, which is said on stderr unless this
    // is a retry. A failed write is tried again after Options::discardedRetry. On the queue.
    std::optional<std::string> keepDiscarded(bool retry);
    std::filesystem::path bindingsFile() const;
    // Writes the bindings and ended runs when they changed since the last write.
    void keepBindings();
    // Whether the run's agent may still be running: bound to a live process or waiting for one,
    // or, unbound, with a live agent of its folder and kind that started before it last wrote.
    bool agentMayLive(const std::string& runId) const;
    // Binds the session of a hook call to the agent process the call came from.
    void noteHookCaller(const std::string& session, std::int32_t peerPid);
    // Held hook calls (hook_holds.cpp); on the queue.
    void holdHook(const std::string& event, const nlohmann::json& payload, const HookResponder& respond);
    void hookHungUp(const std::string& id);
    std::optional<Pending> heldPending(const std::string& session) const;
    // Gives each run the pane that is surely its own (agent_panes.h).
    void assignRunPanes(bool panesFresh);
    // Starts following the log a hook call names (`transcript_path`) when it lies in the agents'
    // log folders and the hub does not follow its session yet.
    void followHookTranscript(const nlohmann::json& payload);
    // The id a prompt on screen for the open call `callId` is offered under: the call's id, or,
    // once an answer was typed for it and the prompt stayed, a new one.
    std::string screenPromptId(const std::string& callId) const;
    // The pane `exactTarget` captured deep enough to hold what captureShowsPrompt looks for in
    // `pending` (promptCaptureHistory). Any thread.
    Shell::Result capturePrompt(const std::string& exactTarget, const Pending& pending) const;
    // Whether the call the prompt `pendingId` was offered for is still run `runId`'s open call,
    // with the log read up to now: an answer typed once the agent moved on (the user answered at
    // the computer, and a new prompt shows, maybe for the same command) would answer a prompt the
    // phone never showed. On queue() only.
    bool offeredCallStillOpen(const std::string& runId, const std::string& pendingId);
    // The folder where an allow rule for a run working in `folder` goes (the main checkout of
    // a worktree).
    std::string allowRuleFolder(const std::string& folder) const;

    Options m_options;
    RunsChanged m_onChange;
    NeedsYou m_onNeedsYou;
    Callbacks m_callbacks;

    // On the queue.
    std::map<std::string, std::unique_ptr<TranscriptState>> m_transcripts;
    std::map<std::string, std::int64_t> m_mtimes; // the reader's fileModified in nanoseconds
    std::map<std::string, Run> m_runs;
    std::vector<TmuxPane> m_panes;
    std::vector<PaneAgent> m_agents;              // every live agent process, at the last scan
    double m_agentsListed = 0;                    // when m_agents was read (Unix seconds)
    bool m_scanSoon = false;                      // the next pass reads the panes and processes
    std::map<std::string, std::set<std::int32_t>> m_openLogs; // log file -> agents holding it open
    std::map<std::string, AgentProof> m_hookProofs; // session -> the agent its latest hook call came from
    std::string m_keptBindings;                   // the bindings file's text as last written
    std::map<std::string, std::string> m_targets; // run id -> its pane, from the last pass
    std::map<std::string, std::string> m_paneIds; // run id -> that pane's id
    std::map<std::string, RunBinding> m_bound;    // run id -> its own agent process and session
    std::set<std::string> m_agentEnded;           // runs whose bound agent process has ended
    std::vector<PaneLaunch> m_launches;           // sessions started for runs not linked yet
    std::set<std::string> m_launchReturned;       // runs a start has answered with: no other start's
    std::set<std::string> m_discarded;            // runs discarded from the phone: never shown again
    bool m_discardedUnsaved = false;               // the last write of m_discarded failed
    bool m_discardedRetrying = false;              // a retry of that write is on its way
    std::set<std::string> m_timedOut;             // held calls the agent stopped waiting for
    std::map<std::string, std::uint64_t> m_screenHeld; // run id -> last pass that must not capture
    std::vector<TrackedLog> m_hookLogs;           // logs named by hook calls
    std::map<std::string, Pending> m_promptSeen;
    std::set<std::string> m_notified;
    std::uint64_t m_tick = 0;
    std::vector<TrackedLog> m_tracked;
    // Why the last look for logs failed; the runs are then the ones read before it.
    std::optional<std::string> m_runsUnreadable;
    std::map<std::string, HeldHook> m_hookPending;
    std::set<std::string> m_answeredPending; // ids whose answer was taken, on either path
    std::uint64_t m_hookArrivals = 0;

    LocalGit m_git;
    RepositoryList m_repositories;
    HookServer m_hooks;

    // One start at a time in a folder, until its run is linked or its wait is over: two agents
    // starting side by side could not be told apart by their starts.
    std::mutex m_launchGatesMutex;
    std::map<std::string, std::shared_ptr<std::mutex>> m_launchGates; // guarded by m_launchGatesMutex
    std::unique_lock<std::mutex> holdLaunchGate(const std::string& folder);

    mutable std::mutex m_publishedMutex;
    std::shared_ptr<const std::vector<Run>> m_published; // guarded by m_publishedMutex

    std::unique_ptr<Timer> m_timer;
    Queue m_queue{"lwk.agents", Queue::Thread::dedicated}; // last: its work ends before the rest goes
};

} // namespace lw
