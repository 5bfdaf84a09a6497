#pragma once
// The host's dealings with the user's tmux server: the session list, starting and ending a
// session, typing into a pane, and the command line of the throw-away view session a terminal
// attaches through. Every tmux run goes through the command runner (Shell::run), which finds tmux
// in its fixed folder list; nothing here keeps state.
//
// Targets are always exact. tmux reads a plain "-t dev" loosely: as a unique prefix
// ("devserver"), a pattern ("work-*"), or, when empty, the most recent session or an arbitrary
// pane. A phone or an agent naming one session must never reach another, so every caller that
// hands tmux a target builds it with sessionTarget() or paneTarget().
//
// Texts arrive exactly. tmux reads a final ";" of any argument as the end of its command (and a
// final "\;" as ";"), and it expands formats in a new session's name and start folder, where
// "#(cmd)" runs cmd and "#{pane_id}" becomes a pane's id. Every text from outside (a phone's keys, a
// folder's name, a run's session) reaches tmux through argument() or formatArgument(); the target
// builders apply argument() themselves.
//
// Thread-safety: every function and every TmuxCommands operation may run on many threads at once.

#include "host/machine/machine_services.h"
#include "host/machine/shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

namespace Tmux {

// Sessions whose name begins with this are the host's own view sessions, never listed.
inline constexpr std::string_view viewSessionPrefix = "lwk-view-";

inline constexpr std::string_view emptyNameSentence = "The tmux session name is empty.";
// The start of the answer of a listing when tmux can't be started; the reason follows.
inline constexpr std::string_view listFailedSentence = "Couldn't list the tmux sessions: ";
inline constexpr std::string_view emptyTargetSentence = "The tmux target is empty.";
inline constexpr std::string_view noSessionSentence = "The tmux target names no session.";
inline constexpr std::string_view idLikeSessionSentence =
    "tmux reads this session's name as an id of another session; rename the session to type into it.";

// `arguments` (a tmux command and its own arguments) after the options every tmux run of the host
// begins with: "-u". Without it tmux takes a client under LANG=C or LC_ALL=C for one that cannot
// show UTF-8 and prints every tab, line feed and non-ASCII byte of its output as "_": no listing
// record reads, and a folder or session name comes back changed.
std::vector<std::string> withOptions(std::vector<std::string> arguments);

// `text` as one tmux argument that tmux reads back exactly: a final ";" is written "\;".
std::string argument(std::string_view text);

// The same for an argument tmux expands formats in (new-session's -s and -c): every "#" is also
// written "##", so nothing in the text runs or is replaced.
std::string formatArgument(std::string_view text);

// The exact target of the session named `name`: tmux stores ":" and "." in a new session's name
// as "_" (so "a:b" is session "a_b", and "=a:b" would name session "a"), then "=" asks for exactly
// that name. Callers refuse an empty name first.
std::string sessionTarget(std::string_view name);

// The exact target of a pane for send-keys, capture-pane and the like: a pane id ("%3", see
// paneIdTarget) unchanged; otherwise, from "session[:rest]", sessionTarget(session) + ":" + rest.
// The colon stays even without a rest: tmux finds no pane for a bare "=dev", but "=dev:" is that
// session's active pane. Absent when the target is empty or its session part is (":1"): tmux reads
// "=:1" as the current session's window, whichever that is; and when a session part that is no
// pane id begins like a tmux id ("$1", "@2", "%3:0"): tmux reads even "=$1:" as the session whose
// id is $1, another one.
std::optional<std::string> paneTarget(std::string_view target);

// The target of the pane whose id is `id` ("%3", as a listing gives it), the one name of a pane
// nothing else can take; absent for anything else.
std::optional<std::string> paneIdTarget(std::string_view id);

// The sentence for a target paneTarget() refuses: emptyTargetSentence, noSessionSentence or
// idLikeSessionSentence.
std::string_view refusedTargetSentence(std::string_view target);

// The tmux arguments (without "tmux") that make and attach a view session on `session`, grouped
// with it, gone once its terminal detaches, without a status line, and showing `window` when given.
// The view is named "lwk-view-N" with N drawn uniformly from 1,000 to 999,999.
std::vector<std::string> viewSessionArguments(std::string_view session,
                                              const std::optional<std::string>& window);

// A record of a listing that holds texts tmux prints raw. tmux escapes tabs and line feeds in
// session and window names, but prints a pane's folder and command as they are, so a folder named
// "x<LF>$9<TAB>FAKE..." would read as a record of its own. Each such text is therefore asked for
// twice: its length in bytes ("#{n:...}") among the plain fields, and the text itself at the
// record's end, where it is read by that length.
struct ListingRecord
{
    std::vector<std::string_view> fields; // the plain fields, a tmux id first
    std::vector<std::string_view> texts;  // the raw texts, in their order
};

// The records of a listing printed with `plain` TAB-separated plain fields (the first a tmux id:
// `idMark` and digits, as "%3" or "$1"; none holding a tab or a line feed), then one length field
// for each of the `texts` raw texts, then those texts separated by TAB, each record ending in a
// line feed. Blank lines between records are skipped. Reading stops at the first record not of
// this shape (no id first, a length that does not match): past it, where a record begins can no
// longer be told, and a guess could take a folder's name for a record.
std::vector<ListingRecord> readListingRecords(std::string_view listing, char idMark, std::size_t plain,
                                              std::size_t texts);

// One record as tmux prints it: the fields, the texts' lengths, the texts, a line feed.
std::string writeListingRecord(const std::vector<std::string_view>& fields, const std::vector<std::string_view>& texts);

// The shape of the listing's records: ten plain fields (the session's id first), then the active
// pane's command and folder as raw texts.
inline constexpr std::size_t listPlainFields = 10;
inline constexpr std::size_t listTexts = 2;

// The arguments of the listing: one record per window of every session, by session id, with the
// active pane's command and folder as raw texts (readListingRecords).
std::vector<std::string> listArguments();

// Reads the listing's output: view sessions skipped, each session made by its first
// record, windows in tmux's order, sessions newest activity first (a stable sort, so equal
// activities keep tmux's order). Reading stops where readListingRecords stops.
std::vector<TmuxSession> readSessions(std::string_view listing);

} // namespace Tmux

// TmuxSessions over the real tmux. Each operation blocks its calling (pool) thread while tmux runs.
class TmuxCommands : public TmuxSessions
{
public:
    std::vector<TmuxSession> listSessions() override;
    Reply newSession(const std::string& name, const std::optional<std::string>& path) override;
    Reply killSession(const std::string& name) override;
    Reply sendKeys(const std::string& target, const std::string& keys, bool enter) override;
    // The same into the pane whose id is `paneId` ("%3"); a sentence for anything else.
    Reply sendKeysToPane(const std::string& paneId, const std::string& keys, bool enter);

private:
    Reply typeInto(const std::string& exactTarget, const std::string& keys, bool enter);
};

} // namespace lw
