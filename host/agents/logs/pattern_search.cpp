#include "host/agents/logs/pattern_search.h"

#include <stdexcept>

namespace lw {

bool searchPattern(const boost::regex& pattern, std::string_view text, bool whenGivenUp, boost::cmatch* found)
{
    try {
        boost::cmatch local;
        return boost::regex_search(text.data(), text.data() + text.size(), found != nullptr ? *found : local,
                                   pattern, boost::match_not_dot_newline);
    } catch (const std::runtime_error&) {
        // boost::regex_error for complexity and for its own stack; std::bad_alloc is no runtime_error.
        return whenGivenUp;
    }
}

} // namespace lw
