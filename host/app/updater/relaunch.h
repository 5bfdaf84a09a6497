#pragma once
// The script that swaps the app folder for an update once this process has ended, and
// starts the app again. Run by /bin/sh in a session of its own, it outlives the app.
//
//   while kill -0 <pid> 2>/dev/null && [ "$(sed 's/.*) //;s/ .*//' /proc/<pid>/stat 2>/dev/null)" != Z ]; do sleep 0.2; done
//   /bin/mv '<bundle>' '<work>/old.app' && { /bin/mv '<new>' '<bundle>' || /bin/mv '<work>/old.app' '<bundle>'; }; exec '<bundle>/Lanternwick'
//
// Every path is single-quoted, so an install folder holding "$(…)", a backquote or a quote
// is only ever a name. When the new app cannot be moved into place the old one is moved
// back, and whatever happened the app at the bundle's place is started. A process that has
// ended but was not yet reaped by its parent (a zombie) counts as ended: `kill -0` still
// succeeds on one, and a parent that never reaps would keep the script waiting for ever.

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <system_error>

namespace lw {

// The script, waiting for `pid`; `bundle` is the running app's folder and `work` the
// folder holding the unpacked `Lanternwick.app`.
std::string relaunchScript(pid_t pid, const std::filesystem::path& bundle, const std::filesystem::path& work);

// Starts `/bin/sh -c <script>` in a new session with its standard streams on /dev/null,
// default signal handling, no inherited descriptors, and does not wait for it. The error
// of the start, if any.
std::error_code startDetachedScript(const std::string& script);

} // namespace lw
