#pragma once

// The hook client: what this executable does when a coding agent runs it as a hook command
// (`Lanternwick --hook <event>`). It forwards the agent's hook input to the running host over
// the hook socket (hook_server.h), waits for the answer without a time-out of its own (the agent
// decides how long it waits) and prints it. Whatever goes wrong it prints nothing, writes nothing
// to standard error and ends with status 0: the agent then goes on as if no hook had answered
// (for a permission request, it asks in its own terminal).
//
// Runs before anything of the host starts: no thread, queue or window.

#include <filesystem>
#include <string>

namespace lw {

// Reads standard input to its end; when it holds a JSON object, sends {"event", "payload"} as
// one line to `socket` and copies the answer, exactly as received, to standard output. Returns
// the exit status, always 0.
int runHookClient(const std::string& event, const std::filesystem::path& socket);

// The same with the host's socket, hookSocketPath(); no home folder means no host to reach.
int runHookClient(const std::string& event);

} // namespace lw
