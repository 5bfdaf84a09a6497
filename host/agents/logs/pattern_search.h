#pragma once
// Searching a text for a Boost.Regex pattern when the text comes from an agent. Boost gives up
// on a search that would take too long (or hold too many states) by throwing, and what that
// means depends on the question: a give-up must never make a command look safe, while a log
// line that cannot be read still reads as plain text. So each caller names the answer.
//
// Thread-safety: as boost::regex_search; a shared pattern may be searched from any thread.

#include <boost/regex.hpp>

#include <string_view>

namespace lw {

// Whether `pattern` matches anywhere in `text` ("." never matches a line feed); `whenGivenUp`
// when the engine gives up. `found` gets the match when one is wanted.
bool searchPattern(const boost::regex& pattern, std::string_view text, bool whenGivenUp,
                   boost::cmatch* found = nullptr);

} // namespace lw
