#pragma once

// Claude Code's two settings files that the host edits:
//  - the user's settings (`claudeSettingsPath()`), where the host installs, checks and removes its
//    hook entries: for "PermissionRequest", "Notification" and "Stop", each a group of its own
//    {"matcher": "", "hooks": [{"type": "command", "command": "'<exe>' --hook <Event>"}]}, with
//    "timeout": 900 on the permission-request entry. The agent runs the command with `sh -c`, so
//    the executable's path is one single-quoted word whatever folder it is in;
//  - a project's `.claude/settings.local.json`, where the phone's "allow always" adds a rule to
//    "permissions" -> "allow".
//
// Both files belong to Claude Code: they are edited as plain JSON objects, only the keys named
// here change, and everything else is kept. They are written back pretty-printed with sorted keys,
// "/" unescaped and a final line feed, in one atomic replacement. A user settings file that is a
// symbolic link (a dotfiles folder's) stays one: its target is replaced. A project's file is
// never written through a link.
//
// A hook group is the host's when any entry's "command" contains both "--hook" and "Lanternwick",
// so the executable must be called Lanternwick and stay where it was when the hooks were installed.
//
// Thread-safety: every member may be called from any thread. Edits run one at a time: under one
// mutex in the process and an flock on a lock file in the app folder across our processes
// (Claude Code's own writes are not covered).

#include "host/agents/agent_services.h"

#include <filesystem>
#include <optional>
#include <string>

namespace lw {

// $CLAUDE_CONFIG_DIR/settings.json when the variable is set and not empty, else
// <home>/.claude/settings.json.
std::filesystem::path claudeSettingsPath();

// The start of the sentence when a link stops an allow rule: the call itself is still allowed.
inline constexpr std::string_view ruleNotSaved = "Allowed this once. The rule wasn't saved: ";

// The characters Claude Code's rules read as a pattern.
inline constexpr std::string_view rulePatternCharacters = "*?[";

// The first character of a rule's kept words (a Bash rule's words, else the whole rule) that
// Claude Code reads as a pattern, if any; such a rule is never written (it would allow more than
// the call the phone approved).
std::optional<char> rulePatternCharacter(std::string_view rule);

// The rule that always allows a call: for "Bash" with a command of at least one word,
// "Bash(<first word>[ <second word>]:*)" (words split at spaces); for "Bash" without a word
// (no command, an empty one, only spaces) none, since the bare rule "Bash" would allow every
// command; else the tool's name.
std::optional<std::string> allowRule(const std::string& tool, const std::optional<std::string>& command);

// The path of this process's executable (without a " (deleted)" mark), for the hook command.
std::string runningExecutable();

class ClaudeHooks : public AgentHooks
{
public:
    struct Options
    {
        // The executable the hook commands run; empty: runningExecutable().
        std::string executable;
        // The file locked around every edit; empty: "claude-settings.lock" in the app folder.
        std::filesystem::path lockFile;
    };

    ClaudeHooks();
    explicit ClaudeHooks(Options options);

    // "claude": every hook event has a group of ours; "claudeInstalled", "codexInstalled":
    // Shell::locate finds the program; "codex" = "codexInstalled".
    std::map<std::string, bool> hookStatus() override;
    // For `claude`: the settings file's folder is made (when it cannot be, the answer says so
    // first: "Couldn't create <folder>: <reason>."), the file's first bytes ever seen are kept
    // once in "settings.json.lanternwick-backup" (mode 0600, never overwritten), our groups are
    // replaced by fresh ones after the user's own. Other agents: `ok`, nothing done.
    Reply installHooks(AgentKind agent) override;
    void uninstallHooks() override;
    // Into <cwd>/.claude/settings.local.json, when `cwd` is an existing absolute folder and the
    // call has a rule (allowRule); appended when absent. A rule whose words hold a pattern
    // character (rulePatternCharacter) is not written, and the answer says so. A local settings file that is not a JSON
    // object is left alone. ".claude" and the file are never followed when they are links: then
    // nothing is written and the answer is a sentence naming the link.
    Reply addAllowRule(const std::string& tool, const std::optional<std::string>& command,
                       const std::string& cwd) override;

    // The command line of our entry for `event`: the executable as one shell word, "--hook", the
    // event.
    std::string hookCommand(const std::string& event) const;

private:
    std::filesystem::path lockFile() const;

    Options m_options;
};

} // namespace lw
