#pragma once
// Talking to a run from the phone and finishing it: the texts a message and review comments
// become. LocalAgentHub's message(), interrupt(),
// reviewComments(), typeCheckCommand(), runDiff() and discard() (run_control.cpp) use them.
//
// Thread-safety: pure functions.

#include "kit/wire/call_payload.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// Follows the check command typed into a run's check terminal, so the terminal ends with it.
inline constexpr std::string_view checkCommandEnd = "; exit\n";

// "Review comments:\n" and one line per comment: "- <path>[:<line>]: <text>", joined by line feeds.
std::string reviewCommentsText(const std::vector<ReviewComment>& comments);

} // namespace lw
