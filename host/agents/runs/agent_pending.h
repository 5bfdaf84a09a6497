#pragma once
// The approval requests a run shows on the phone: a `Pending` built from one tool call (its tool
// name and input object), as an agent's hook sends it or as the session log recorded the call
// that is open while a prompt shows on screen.
//
// Outside input: the tool input is whatever the agent wrote. A text key that is missing or not a
// string reads as "", a list that is not a list of objects as empty, and every text is made valid
// UTF-8, so any input gives a record the wire can carry.
//
// Pure functions; safe from any thread.

#include "host/agents/logs/transcript_state.h"
#include "kit/model/run.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace lw {

// Cuts of the parts of a request (in characters).
inline constexpr std::size_t pendingReasonLimit = 400;
inline constexpr std::size_t pendingDiffLimit = 20'000;
inline constexpr std::size_t pendingWriteLines = 300;
inline constexpr std::size_t pendingInputLimit = 2'000;

// A recursive rm, git push, git reset --hard, sudo, deploy, drop table, mkfs, shutdown, kill -9,
// output into /dev/ or curl piped into a shell, anywhere in the command, in any case. A command
// the pattern engine gives up on counts as risky.
bool isRiskyCommand(std::string_view command);

// One edit object ("old_string", "new_string") as "-" lines, a line feed, "+" lines.
std::string editDiff(const nlohmann::json& edit);

// The request for a hook call: `context` is the session's reader when the hub tracks it (its last
// text is the reason, its folder shortens paths); without one, paths show the home folder `home`
// as "~".
Pending pendingFromHook(std::string id, const std::string& tool, const nlohmann::json& input,
                        const TranscriptState* context, std::string_view home, Date asked);

// The request for a prompt seen on screen: `id` is the open tool call's.
Pending pendingFromTerminal(std::string id, const std::string& tool, const nlohmann::json& input,
                            const TranscriptState& context, Date asked);

// The rows of history (before the visible screen) a capture of a prompt for `pending` takes, so
// that the line the screen must still show (captureShowsPrompt: a command's last line) is in it
// however far a long last line and the reason under it wrap: 30, and for each of the two a row
// per 40 bytes, at most 2,000 in all.
int promptCaptureHistory(const Pending& pending);

} // namespace lw
