#pragma once
// The tmux panes the agents run in, and the approval prompts they show there: the pane listing's
// lines, which pane belongs to a run, and whether a capture shows a prompt.
//
// Pure functions over tmux's output; safe from any thread.

#include "kit/model/run.h"

#include <cstdint>
#include <optional>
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

// The listing's format: target, folder, command and pid, separated by tabs.
inline constexpr std::string_view paneListFormat =
    "#{session_name}:#{window_index}.#{pane_index}\t#{pane_current_path}\t#{pane_current_command}\t#{pane_pid}";

// One line of `tmux list-panes -a -F <paneListFormat>`. Nothing for a line of fewer than four
// fields or a pane of a throw-away view session ("lwk-view-…").
std::optional<TmuxPane> parsePaneLine(std::string_view line);

// Every pane of a listing, in its order.
std::vector<TmuxPane> parsePaneList(std::string_view listing);

// The target of the first pane in folder `cwd` that runs the agent ("codex" for Codex, "claude"
// for the others, "node" for any; in any case).
std::optional<std::string> matchPane(const std::vector<TmuxPane>& panes, std::string_view cwd, AgentKind agent);

// True when the last 14 non-empty lines of a capture show an approval prompt.
bool isApprovalPrompt(std::string_view capture);

} // namespace lw
