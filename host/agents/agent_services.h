#pragma once

// What the host server asks of the coding-agent side: the run tracker, git, and the agents' hook
// installation. As with the machine services (host/machine/machine_services.h), the host server
// holds one implementation of each, and a part not built yet is an empty slot.
//
// Calling conventions: an operation returning a value blocks until it has it; call it from the
// blocking pool (Queue::global()), except the AgentHub reads marked "on queue()". A `Reply` result
// is `ok`, the operation's own result kind, or an error with one plain sentence.
//
// Thread-safety: as stated per operation; the blocking operations may be called from several
// threads at once.

#include "host/machine/machine_services.h"
#include "kit/model/run.h"
#include "kit/wire/call_payload.h"
#include "kit/wire/reply.h"
#include "platform/dispatch.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace lw {

// Follows the coding-agent runs of this computer. Its state lives on its own serial queue
// ("lwk.agents"); it has no stop and lives as long as the host server.
class AgentHub
{
public:
    using RunsChanged = std::function<void(std::vector<Run>)>;
    using NeedsYou = std::function<void(Run)>;

    virtual ~AgentHub() = default;

    // What the hub asks of the host server. Every one runs on queue() and may be empty; none may
    // wait for the main queue or the blocking pool.
    struct Callbacks
    {
        // With every run whenever the runs changed.
        RunsChanged onChange;
        // For each run that newly waits for the user.
        NeedsYou onNeedsYou;
        // Whether a phone can be reached now: one is connected, or one registered for pushes.
        // Empty: never, so approval requests are never held.
        std::function<bool()> phoneReachable;
        // A run's agent stopped (its push notification).
        std::function<void(const Run&)> runFinished;
        // The `approvalWaitSeconds` setting as stored, read afresh for each held request; absent
        // when missing or not a number. Empty: always absent.
        std::function<std::optional<double>()> approvalWaitSetting;
    };

    // Set once, before start().
    virtual void setCallbacks(Callbacks callbacks) = 0;
    // Starts the hook socket and the periodic refresh. Once.
    virtual void start() = 0;

    // The hub's serial queue.
    virtual Queue& queue() = 0;

    // On queue() only (see read()).
    virtual std::vector<Run> sortedRuns() = 0;
    // Why the runs could not be read at the last look (the host had no descriptor or memory left
    // to list the log folders); absent when they could. sortedRuns() then gives the runs
    // read before, which may no longer be all of them.
    virtual std::optional<std::string> runsUnreadable() { return std::nullopt; }
    // Empty for an unknown run; only the steps after `after` when given.
    virtual std::vector<Step> steps(const std::string& runId, const std::optional<std::string>& after) = 0;
    virtual std::optional<Run> runByID(const std::string& runId) = 0;
    // Absent when the run is unknown or not in tmux.
    virtual std::optional<std::string> tmuxTarget(const std::string& runId) = 0;

    // Runs `fn(hub)` on queue() and waits for its result. From the blocking pool or the main
    // queue; never from queue() itself (that would wait for ever, and aborts).
    template <class F>
    auto read(F&& fn) -> std::invoke_result_t<F&, AgentHub&>
    {
        return queue().sync([&] { return fn(*this); });
    }

    // Blocking operations.
    virtual Reply answer(const std::string& runId, const std::string& pendingId,
                         const Decision& decision) = 0;
    virtual Reply message(const std::string& runId, const std::string& text,
                          const std::vector<Attachment>& attachments) = 0;
    virtual Reply interrupt(const std::string& runId) = 0;
    virtual std::vector<Repo> repos() = 0;
    // `run` with the new run, or an error.
    virtual Reply newRun(const NewRunRequest& request) = 0;
    // `diff` with the run's changed files, or an error.
    virtual Reply runDiff(const std::string& runId) = 0;
    virtual Reply discard(const std::string& runId) = 0;
    virtual Reply reviewComments(const std::string& runId, const std::vector<ReviewComment>& comments) = 0;
    // When `reply` is `channel`, types `command` followed by "; exit" and a line feed into that
    // terminal of `terminals` shortly afterwards, unless the hub is gone by then; any other
    // reply: nothing. Returns at once.
    virtual void typeCheckCommand(const Reply& reply, const std::string& command,
                                  std::weak_ptr<TerminalHub> terminals) = 0;
};

class Git
{
public:
    virtual ~Git() = default;
    // Commits every change in the folder, then pushes the branch when asked.
    virtual Reply commit(const std::string& path, const std::string& message, bool push) = 0;
    // Pushes the branch and opens a pull request: `url` with its address, or an error.
    virtual Reply openPullRequest(const std::string& path, const std::string& title,
                                  const std::string& body) = 0;
};

class AgentHooks
{
public:
    virtual ~AgentHooks() = default;
    // One Boolean per name: "claude", "claudeInstalled", "codex", "codexInstalled".
    virtual std::map<std::string, bool> hookStatus() = 0;
    // `ok`, or an error (an invalid settings file is left untouched).
    virtual Reply installHooks(AgentKind agent) = 0;
    // Removes this host's hook entries; reports nothing, and leaves an unreadable or invalid
    // settings file as it was.
    virtual void uninstallHooks() = 0;
    // Lets the agent run such calls in the folder `cwd` from now on without asking (the phone's
    // "allow always"). `ok`, also when writing failed; an error sentence when a link inside the
    // folder kept the rule from being written.
    virtual Reply addAllowRule(const std::string& tool, const std::optional<std::string>& command,
                               const std::string& cwd) = 0;
};

} // namespace lw
