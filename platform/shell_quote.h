#pragma once
// One word for a POSIX shell (`sh -c`), whatever the text holds: everything the host writes for a
// shell to read (the agent's launch line, the hook command in Claude Code's settings, the update's
// relaunch script) quotes each outside text with this, so a "$(…)", a backquote, a quote or a
// space in a folder's name or the phone's prompt is only ever part of a name.
//
// Thread-safety: a pure function.

#include <string>
#include <string_view>

namespace lw {

// `text` between single quotes, each "'" written as '\'' (close, an escaped quote, reopen).
std::string shellQuote(std::string_view text);

} // namespace lw
