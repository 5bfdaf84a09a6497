#include "host/agents/runs/hook_holds.h"

#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/agent_pending.h"
#include "host/agents/hooks/hook_settings.h"
#include "host/agents/runs/run_start.h"
#include "host/machine/tmux.h"
#include "kit/wire/json_coding.h"
#include "platform/crypto.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <thread>

namespace lw {

namespace {

// Longer waits change nothing anyone could see, and the duration must not overflow.
constexpr double longestApprovalWaitSeconds = 1e9;

std::optional<std::string> denialMessage(const Decision& decision)
{
    switch (decision.choice) {
    case Decision::Choice::allow:
    case Decision::Choice::allowAlways:
        return std::nullopt;
    case Decision::Choice::deny:
        if (decision.note) {
            return "The user denied this from their phone: " + *decision.note;
        }
        return std::string("The user denied this from their phone.");
    case Decision::Choice::answer:
        return "The user answered from their phone: " + decision.answer.value_or(decision.note.value_or(""));
    }
    return std::string("The user denied this from their phone.");
}

void writeKey(json::Writer& w, std::string_view key)
{
    w.string(key);
    w.raw(':');
}

} // namespace

HookEffect hookEffect(std::string_view event)
{
    if (event == "PermissionRequest" || event == "PreToolUse") {
        return HookEffect::hold;
    }
    if (event == "Stop") {
        return HookEffect::stop;
    }
    if (event == "Notification" || event == "SessionStart" || event == "UserPromptSubmit" ||
        event == "SubagentStop") {
        return HookEffect::refresh;
    }
    return HookEffect::none;
}

double approvalWaitSeconds(std::optional<double> setting)
{
    if (!setting || std::isnan(*setting) || !(*setting > 0)) {
        return defaultApprovalWaitSeconds;
    }
    return std::min(*setting, longestApprovalWaitSeconds);
}

std::string hookSession(const nlohmann::json& payload)
{
    if (payload.is_object()) {
        if (const auto it = payload.find("session_id"); it != payload.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return {};
}

HookCall readHookCall(const nlohmann::json& payload)
{
    HookCall call{hookSession(payload), "Tool", nlohmann::json::object()};
    if (!payload.is_object()) {
        return call;
    }
    if (const auto it = payload.find("tool_name"); it != payload.end() && it->is_string()) {
        call.tool = it->get<std::string>();
    }
    if (const auto it = payload.find("tool_input"); it != payload.end() && it->is_object()) {
        call.input = *it;
    }
    return call;
}

std::string newHookPendingId(const std::function<void(std::span<std::uint8_t>)>& random)
{
    std::array<std::uint8_t, 16> bytes{};
    random(bytes);
    // A UUID's text form begins with its first four bytes in hex.
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string id = "hook-";
    for (std::size_t i = 0; i < 4; ++i) {
        id += hex[bytes[i] >> 4];
        id += hex[bytes[i] & 0x0F];
    }
    return id;
}

std::string hookAnswerLine(std::string_view event, const Decision& decision)
{
    const auto message = denialMessage(decision);
    const char* behavior = message ? "deny" : "allow";
    json::Writer w;
    w.raw('{');
    writeKey(w, "hookSpecificOutput");
    w.raw('{');
    if (event == "PreToolUse") {
        writeKey(w, "hookEventName");
        w.string("PreToolUse");
        w.raw(',');
        writeKey(w, "permissionDecision");
        w.string(behavior);
        if (message) {
            w.raw(',');
            writeKey(w, "permissionDecisionReason");
            w.string(*message);
        }
    } else {
        writeKey(w, "hookEventName");
        w.string("PermissionRequest");
        w.raw(',');
        writeKey(w, "decision");
        w.raw('{');
        writeKey(w, "behavior");
        w.string(behavior);
        if (message) {
            w.raw(',');
            writeKey(w, "message");
            w.string(*message);
        }
        w.raw('}');
    }
    w.raw('}');
    w.raw('}');
    return w.take();
}

PaneKeys paneKeys(const Decision& decision, const std::optional<Pending>& pending)
{
    switch (decision.choice) {
    case Decision::Choice::allow:
        return {"1", false, std::nullopt};
    case Decision::Choice::allowAlways:
        return {"2", false, std::nullopt};
    case Decision::Choice::deny: {
        PaneKeys keys{"\x1b", false, std::nullopt};
        if (decision.note && !decision.note->empty()) {
            keys.note = decision.note;
        }
        return keys;
    }
    case Decision::Choice::answer: {
        const std::string text = decision.answer.value_or("");
        if (pending) {
            const auto& options = pending->options;
            const auto it = std::find(options.begin(), options.end(), text);
            if (it != options.end()) {
                return {std::to_string(it - options.begin() + 1), false, std::nullopt};
            }
        }
        return {text, true, std::nullopt};
    }
    }
    return {};
}

// ---------------------------------------------------------------------------
// The hub's side. Everything but answer() runs on the hub's queue.

void LocalAgentHub::handleHook(const std::string& event, const nlohmann::json& payload,
                               const HookResponder& respond)
{
    const HookEffect effect = hookEffect(event);
    if (effect != HookEffect::none) {
        // A session the hub does not follow yet: its log is looked for now, not at the next
        // discovery, so the request or the new run is seen in this very pass.
        followHookTranscript(payload);
        // The caller is the session's agent, read while it still waits for the answer.
        noteHookCaller(hookSession(payload), respond.peerPid());
    }
    switch (effect) {
    case HookEffect::hold:
        holdHook(event, payload, respond);
        return;
    case HookEffect::stop: {
        respond(std::nullopt);
        const auto run = m_runs.find(hookSession(payload));
        if (run != m_runs.end() && m_callbacks.runFinished) {
            m_callbacks.runFinished(run->second);
        }
        refresh();
        return;
    }
    case HookEffect::refresh:
        respond(std::nullopt);
        refresh();
        return;
    case HookEffect::none:
        respond(std::nullopt);
        return;
    }
}

void LocalAgentHub::holdHook(const std::string& event, const nlohmann::json& payload, const HookResponder& respond)
{
    // Held only for a phone that can see it; otherwise the agent asks in its own terminal at once.
    if (!m_callbacks.phoneReachable || !m_callbacks.phoneReachable()) {
        respond(std::nullopt);
        return;
    }
    const HookCall call = readHookCall(payload);

    std::string id;
    try {
        const auto random = m_options.random ? m_options.random
                                             : std::function<void(std::span<std::uint8_t>)>(crypto::fillRandom);
        // A second call under a live id would overwrite the first, which then never got an answer.
        for (int attempt = 0; attempt < 8 && (id.empty() || m_hookPending.contains(id)); ++attempt) {
            id = newHookPendingId(random);
        }
    } catch (const std::exception&) {
        id.clear();
    }
    if (id.empty() || m_hookPending.contains(id)) {
        respond(std::nullopt);
        return;
    }

    const auto reader = m_transcripts.find(call.session);
    const TranscriptState* context = reader == m_transcripts.end() ? nullptr : reader->second.get();
    Pending pending = pendingFromHook(id, call.tool, call.input, context, m_options.home, m_options.now());
    m_hookPending.emplace(id, HeldHook{id, call.session, event, std::move(pending), respond, ++m_hookArrivals});

    const std::weak_ptr<LocalAgentHub> weak = weak_from_this();
    respond.onHangUp([weak, id] {
        if (const auto hub = weak.lock()) {
            hub->m_queue.async([weak, id] {
                if (const auto self = weak.lock()) {
                    self->hookHungUp(id);
                }
            });
        }
    });

    const double wait = approvalWaitSeconds(m_callbacks.approvalWaitSetting ? m_callbacks.approvalWaitSetting()
                                                                            : std::nullopt);
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wait));
    std::function<void()> timedOut = [weak, id] {
        if (const auto self = weak.lock()) {
            self->hookTimedOut(id);
        }
    };
    if (m_options.after) {
        m_options.after(delay, std::move(timedOut));
    } else {
        m_queue.after(delay, std::move(timedOut));
    }

    refresh();

    // No run shows this request (its log not found yet, no folder, a log outside the folders
    // looked at): no phone will ever see it, so the agent should not wait out the approval time.
    if (!m_runs.contains(call.session)) {
        if (auto node = m_hookPending.extract(id)) {
            node.mapped().respond(std::nullopt);
        }
    }
}

void LocalAgentHub::hookTimedOut(const std::string& id)
{
    auto node = m_hookPending.extract(id);
    if (!node) {
        return; // answered already
    }
    node.mapped().respond(std::nullopt);
    m_timedOut.insert(id);
    refresh();
}

void LocalAgentHub::hookHungUp(const std::string& id)
{
    auto node = m_hookPending.extract(id);
    if (!node) {
        return;
    }
    node.mapped().respond(std::nullopt); // closes our side
    refresh();
}

std::optional<Pending> LocalAgentHub::heldPending(const std::string& session) const
{
    const HeldHook* first = nullptr;
    for (const auto& [id, held] : m_hookPending) {
        if (held.session == session && (!first || held.arrival < first->arrival)) {
            first = &held;
        }
    }
    if (!first) {
        return std::nullopt;
    }
    return first->pending;
}

std::string LocalAgentHub::allowRuleFolder(const std::string& folder) const
{
    // Where the agent itself keeps the rules: a worktree's run shares its repository's.
    const std::string checkout = mainCheckoutOf(m_git, folder);
    excludeAttachmentFolder(m_git, checkout);
    return checkout;
}

Reply LocalAgentHub::answer(const std::string& runId, const std::string& pendingId, const Decision& decision)
{
    struct Looked
    {
        std::optional<HeldHook> held;
        std::optional<Run> run;
        bool typeable = false;
        bool timedOut = false;
    };
    auto looked = m_queue.sync([&] {
        Looked l;
        if (auto node = m_hookPending.extract(pendingId)) {
            l.held = std::move(node.mapped());
            m_answeredPending.insert(pendingId);
        }
        if (const auto run = m_runs.find(runId); run != m_runs.end()) {
            l.run = run->second;
        }
        // A hold the agent stopped waiting for is answered on screen under the open call's id,
        // never under its own.
        l.timedOut = !l.held && m_timedOut.contains(pendingId);
        // Keys go only into the prompt the phone was shown, and only once: a late or second
        // answer typed into whatever the pane shows now could approve something never seen.
        if (!l.held && !l.timedOut && l.run && l.run->tmux && l.run->pending && l.run->pending->id == pendingId &&
            m_answeredPending.insert(pendingId).second) {
            l.typeable = true;
        }
        return l;
    });

    if (looked.held) {
        HeldHook& held = *looked.held;
        Reply rule = ReplyCase::Ok{};
        if (decision.choice == Decision::Choice::allowAlways && looked.run) {
            const auto tool = held.pending.tool.value_or("");
            const std::string folder = allowRuleFolder(looked.run->path);
            rule = m_options.addAllowRule ? m_options.addAllowRule(tool, held.pending.command, folder)
                                          : ClaudeHooks().addAllowRule(tool, held.pending.command, folder);
        }
        // The call is allowed either way; a rule a link kept from being saved is said.
        held.respond(hookAnswerLine(held.event, decision));
        m_queue.async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->refresh();
            }
        });
        return rule;
    }
    if (looked.timedOut) {
        return ReplyCase::Error{std::string(timedOutPromptSentence)};
    }
    if (!looked.typeable) {
        return ReplyCase::Error{std::string(unreachablePromptSentence)};
    }

    const Run& run = *looked.run;
    // Only into the pane the run's own agent still runs in, checked now.
    std::string refusal;
    const auto exact = ownPane(runId, refusal);
    const auto screen = exact ? capturePrompt(*exact, *run.pending) : Shell::Result{1, {}, {}};
    // The prompt offered, not merely a prompt: the pane may now show another call, or another
    // agent altogether. Then the log, read after the screen: a prompt on screen for a call after
    // the offered one means that call's result is logged, and the same command on screen again
    // says nothing.
    if (screen.status != 0 || !captureShowsPrompt(screen.out, *run.pending) ||
        !m_queue.sync([&] { return offeredCallStillOpen(runId, pendingId); })) {
        // Nothing was typed: the id stays answerable should the prompt show again.
        m_queue.async([weak = weak_from_this(), pendingId] {
            if (const auto self = weak.lock()) {
                self->m_answeredPending.erase(pendingId);
            }
        });
        return ReplyCase::Error{exact ? std::string(unreachablePromptSentence) : refusal};
    }

    const auto type = [&](const std::string& keys, bool enter) {
        return m_options.sendKeys ? m_options.sendKeys(*exact, keys, enter)
                                  : TmuxCommands().sendKeysToPane(*exact, keys, enter);
    };
    const PaneKeys keys = paneKeys(decision, run.pending);
    Reply reply = type(keys.keys, keys.enter);
    if (keys.note) {
        if (m_options.pause) {
            m_options.pause(notePause);
        } else {
            std::this_thread::sleep_for(notePause);
        }
        (void)type(*keys.note, true);
    }
    m_queue.async([weak = weak_from_this(), runId] {
        if (const auto self = weak.lock()) {
            self->m_promptSeen.erase(runId);
            // This pass leaves the screen alone; a prompt still up at the next capture is
            // offered again under a new id.
            self->m_screenHeld[runId] = self->m_tick + 1;
            self->refresh();
        }
    });
    return reply;
}

} // namespace lw
