#pragma once
// Approval requests held for the phone: what the agent hub does with each hook call, how a held
// call is answered, and the keys typed into an agent's pane when no call is held.
//
//   hook call      "PermissionRequest" and "PreToolUse" are held while a phone can be reached
//                  (judged once, as the call arrives) and answered at once with nothing otherwise;
//                  "Stop" may push that the run stopped; the other events only refresh the runs
//   held call      "hook-" + 8 upper-case hex digits; answered exactly once: by the phone, after
//                  the approval wait with nothing, or dropped when its agent hangs up
//   answer         the hook's decision line when the call is still held, else keys typed into the
//                  run's tmux pane, but only into the very prompt the phone was shown
//
// The hub's side lives in LocalAgentHub (agent_hub.h, hook_holds.cpp); this header holds the pure
// parts. Pure functions; safe from any thread.

#include "host/agents/hooks/hook_server.h"
#include "kit/model/run.h"
#include "kit/wire/call_payload.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lw {

inline constexpr std::string_view unreachablePromptSentence =
    "This prompt was already answered, or the session isn't reachable.";

inline constexpr std::string_view timedOutPromptSentence =
    "This request timed out; answer it on the computer or wait for it on screen.";

// How long a held call waits for the phone when the setting gives no usable value.
inline constexpr double defaultApprovalWaitSeconds = 300;

// The pause between the escape key of a refusal and its note on the typing path.
inline constexpr std::chrono::milliseconds notePause{400};

// What the hub does with a hook call of this event.
enum class HookEffect
{
    hold,   // "PermissionRequest", "PreToolUse": held for the phone when one can be reached
    stop,   // "Stop": the run's stop is pushed, then the runs are refreshed
    refresh, // "Notification", "SessionStart", "UserPromptSubmit", "SubagentStop"
    none,   // anything else: answered with nothing, nothing more
};
HookEffect hookEffect(std::string_view event);

// The approval wait in seconds for the stored setting: the value when above 0, else 300 (also
// for a missing value, NaN and infinity).
double approvalWaitSeconds(std::optional<double> setting);

// What a held call is about, read from its payload: the session is "session_id" when a string,
// else ""; the tool is "tool_name" when a string, else "Tool"; the input is "tool_input" when an
// object, else {}.
struct HookCall
{
    std::string session;
    std::string tool;
    nlohmann::json input;
};
HookCall readHookCall(const nlohmann::json& payload);

// The session of any hook call (as readHookCall).
std::string hookSession(const nlohmann::json& payload);

// "hook-" + the first 8 characters of the text form of a UUID made from 16 bytes of `random`
// (8 upper-case hex digits). Throws what `random` throws.
std::string newHookPendingId(const std::function<void(std::span<std::uint8_t>)>& random);

// The decision line for a call held from `event`, compact (no spaces or line feeds):
//   "PermissionRequest": {"hookSpecificOutput":{"hookEventName":"PermissionRequest",
//                          "decision":{"behavior":"allow"|"deny"[,"message":…]}}}
//   "PreToolUse":        {"hookSpecificOutput":{"hookEventName":"PreToolUse",
//                          "permissionDecision":"allow"|"deny"[,"permissionDecisionReason":…]}}
// The agent ignores the first shape on a PreToolUse call, so a refusal sent that way would not
// be obeyed. Messages: "The user denied this from their phone: " + note (also an empty one),
// "The user denied this from their phone." without a note, "The user answered from their
// phone: " + (answer, else note, else "").
std::string hookAnswerLine(std::string_view event, const Decision& decision);

// The keys for a prompt on screen: allow "1", allowAlways "2", deny the escape character, each
// without Enter; an answer equal to one of the pending's options its 1-based position without
// Enter, any other answer its text with Enter. `note`: typed with Enter after notePause, for a
// refusal with a non-empty note.
struct PaneKeys
{
    std::string keys;
    bool enter = false;
    std::optional<std::string> note;
    friend bool operator==(const PaneKeys&, const PaneKeys&) = default;
};
PaneKeys paneKeys(const Decision& decision, const std::optional<Pending>& pending);

// One call held for the phone. Lives on the hub's queue.
struct HeldHook
{
    std::string id;
    std::string session;
    std::string event; // the answer's shape
    Pending pending;
    HookResponder respond;
    std::uint64_t arrival = 0; // the session's earliest held call is the one its run shows
};

} // namespace lw
