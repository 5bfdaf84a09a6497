#pragma once
// Talking to a run from the phone and finishing it: the texts a message and review comments
// become. LocalAgentHub's message(), interrupt(),
// reviewComments(), typeCheckCommand(), runDiff() and discard() (run_control.cpp) use them.
//
// Thread-safety: pure functions, apart from the discarded-runs file's reader and writer, which
// touch only that file.

#include "kit/wire/call_payload.h"

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Follows the check command typed into a run's check terminal, so the terminal ends with it.
inline constexpr std::string_view checkCommandEnd = "; exit\n";

// "Review comments:\n" and one line per comment: "- <path>[:<line>]: <text>", joined by line feeds.
std::string reviewCommentsText(const std::vector<ReviewComment>& comments);

// The runs discarded from the phone, kept so that a restart does not list them again (their logs
// stay): one run id a line. Reading a missing or unreadable file gives none.
std::set<std::string> readDiscardedRuns(const std::filesystem::path& file);
// Replaces the file with `ids` (ids holding a line break are left out), atomically, mode 0600.
// False when it could not be written, which is said on stderr.
bool writeDiscardedRuns(const std::filesystem::path& file, const std::set<std::string>& ids);
// The same, quietly: the reason ("No space left on device") when the file could not be written.
std::optional<std::string> saveDiscardedRuns(const std::filesystem::path& file, const std::set<std::string>& ids);

// The answer to a discard that happened while the list of discarded runs couldn't be written;
// the reason follows in brackets, then discardNotKeptEnd.
inline constexpr std::string_view discardNotKept =
    "The run was discarded, but the list of discarded runs couldn't be saved (";
inline constexpr std::string_view discardNotKeptEnd = "), so it may be listed again after a restart.";

} // namespace lw
