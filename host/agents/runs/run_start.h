#pragma once
// Starting a coding agent for the phone: the agent's command line, the login-shell text that runs
// it inside a detached tmux session, the files the phone attached, and the run shown while the
// agent has not written its session log yet. LocalAgentHub::newRun() (run_start.cpp) puts these
// together; sending a message to a run in no pane (run_control.cpp) starts its agent again the
// same way.
//
// Everything the phone sends stays one argument or one plain file name: the prompt follows "--"
// (or is joined to its option's long name), a model is a narrow set of characters, each element
// of the shell text is single-quoted, and an attachment is written only inside its folder under
// a name with no path in it.
//
// Thread-safety: pure functions, apart from saveAttachments() and excludeAttachmentFolder(),
// which write files; all may run on any thread at once.

#include "host/agents/git/git.h"
#include "kit/model/run.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Sentences of starting runs, word for word.
namespace runSentence {
inline constexpr std::string_view folderGone = "That folder isn't on this Mac anymore";
inline constexpr std::string_view badModel = "That isn't a valid model name.";
inline constexpr std::string_view noLoginShell = "Couldn't start the agent: no login shell is set for this user.";
inline constexpr std::string_view runNotFound = "Run not found";
inline constexpr std::string_view promptTooLong = "That prompt is too long to start an agent with (at most 128 KB).";
inline constexpr std::string_view promptNotSaved = "Couldn't start the agent: its prompt couldn't be saved for it.";
// Keys for a run whose agent has ended, or no longer runs in the pane it was seen in.
inline constexpr std::string_view agentGone = "This run's agent is no longer in its terminal, so nothing was typed.";
// A message for a run whose agent still runs, but in no pane the host can tell is its own.
inline constexpr std::string_view agentUnreachable =
    "This run's agent is still running, but not in a terminal this host can type into; send it from the computer.";
} // namespace runSentence

// Where the phone's files go inside a run's folder, and the line that keeps them out of commits.
inline constexpr std::string_view attachmentsFolder = ".lanternwick/attachments";
inline constexpr std::string_view attachmentsExcludeLine = "/.lanternwick/";
// The start of the sentence when a link on the way stops the attachments.
inline constexpr std::string_view attachmentsNotSaved = "The attached files weren't saved: ";
// The agent's own file of "allow always" rules, kept out of commits beside them.
inline constexpr std::string_view allowRulesExcludeLine = "/.claude/settings.local.json";

// The prefix of every tmux session the host starts for a run.
inline constexpr std::string_view runSessionPrefix = "lwk-";
// How long one tmux command of a run (its start, a key sent, its end) may take.
inline constexpr std::chrono::seconds runTmuxTimeout{30};

// A model name an agent can take as an option's value: not empty, not beginning with "-", and
// only ASCII letters, digits and "._:/@+-".
bool validModelName(std::string_view model);

// The agent's command line, program first. Claude Code and Codex get "--" before the prompt;
// Gemini and Aider take it joined to the long option name ("--prompt-interactive=…",
// "--message=…"), which their parsers read whole, so a prompt beginning with "-" is never an
// option. `resume` is ignored for Gemini and Aider, which cannot resume.
std::vector<std::string> agentCommand(AgentKind agent, const std::optional<std::string>& resume,
                                      const std::optional<std::string>& model, const std::string& prompt);

// The text the login shell runs: each element single-quoted ("'" written as "'\''"), joined by
// spaces, then "; exec <shell> -l", so the pane becomes a login shell once the agent exits.
// With `lastArgumentFile`, the command's last element (the prompt) is not in the text: /bin/sh
// reads it whole from that file, removes the file, then runs the command with it as its last
// argument (a file that cannot be read runs nothing).
std::string agentShellText(const std::vector<std::string>& command, const std::string& shell,
                           const std::optional<std::string>& lastArgumentFile = std::nullopt);

// The tmux arguments (without "tmux") of a detached session `session` in `folder` whose pane runs
// `shell -lc <agentShellText>`.
std::vector<std::string> agentSessionArguments(const std::string& session, const std::string& folder,
                                               const std::string& shell, const std::vector<std::string>& command,
                                               const std::optional<std::string>& lastArgumentFile = std::nullopt);

// The file name an attachment is written under: every "/" and NUL becomes "-", a leading "."
// becomes "_" (so "..", ".env" and "" name no folder and no hidden file), an empty name is
// "attachment", and the result has at most 255 bytes, cut on a character boundary. `copy` 2, 3, …
// adds "-2", "-3", … before the extension, for a name already taken.
std::string attachmentFileName(std::string_view name, int copy = 1);

// Writes the attachments into `<folder>/.lanternwick/attachments/<unixSeconds>/`, each under
// attachmentFileName() (the first free copy number), and gives their full paths in order. Every
// folder level below `folder` and every file is opened without following a symbolic link, and a
// file is only ever created, never replaced, so nothing is written outside that folder. A folder
// level that is a link stops everything: no path is given and `refusal` (when given) gets a
// sentence naming it. A file or folder that cannot be written otherwise is left out silently; its
// path is still given. An empty list writes nothing and gives nothing (the folder is still made).
std::vector<std::string> saveAttachments(const std::vector<Attachment>& attachments, const std::string& folder,
                                         std::int64_t unixSeconds, std::string* refusal = nullptr);

// `text`, then for each path a line "Attached: <path>" (joined by line feeds, none after the
// last). A blank line separates them from the text when `blankLine` is true. No paths: `text`.
std::string withAttachmentLines(const std::string& text, const std::vector<std::string>& paths, bool blankLine);

// When `folder` is in a git work tree, makes sure its own repository's (LocalGit::ownCommonDir;
// none when ".git" links to another) `info/exclude` holds the lines
// "/.lanternwick/" and "/.claude/settings.local.json", so a commit of everything never takes the
// phone's files or the rules its "allow always" wrote. "info" and "exclude" are opened without
// following a link: one that is a link gives a sentence naming it (the files must then not be
// written). Other failures are ignored.
std::optional<std::string> excludeAttachmentFolder(const LocalGit& git, const std::string& folder);

// The repository's main checkout when `folder` is in a git work tree with a ".git" folder of its
// own (LocalGit::ownCommonDir): the folder itself for the main checkout, the main one for a linked
// worktree; else `folder`.
std::string mainCheckoutOf(const LocalGit& git, const std::string& folder);

// The tmux session of a new run: "lwk-" and the first 24 characters of its slug.
std::string newRunSession(const std::string& slug);
// The tmux session that resumes a run for a message: "lwk-" and the first 6 characters of its id.
std::string resumeSession(const std::string& runId);
// tmux's answer when a session of that name exists: "duplicate session: <name>".
bool sessionNameTaken(const Reply& reply);
// How many names a run's session tries: its own, then with "-2" up to this suffix.
inline constexpr int maxSessionSuffix = 9;

// What the phone is shown for a run whose agent has not written its log yet.
struct PlaceholderInputs
{
    const NewRunRequest& request;
    std::string folder;    // the requested folder, expanded
    std::string runFolder; // the worktree, else `folder`
    std::optional<std::string> branch;
    std::string slug;
    std::string session;
    Date now;
};
Run placeholderRun(const PlaceholderInputs& in);

} // namespace lw
