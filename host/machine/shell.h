#pragma once
// The command runner: every external program the host runs to its end (tmux, git, gh, lsof, ...)
// goes through Shell::run, which hands back the exit status and both output streams. Around it
// stand the services the rest of the host shares: looking a program up by name (also the test of
// whether a tool is installed), the environment given to children and terminals, the text a failed
// command shows the user, the decoding of output bytes, and the expansion of a leading "~".
//
// Thread-safety: every function here may be called from any thread, and from many at once. Runs
// share nothing but the folder list, which is made once. The environment is copied from the
// process's own on every call, so nothing may call setenv() once other threads run.
//
// Process rules every spawner in the host follows (the runner does all of them itself): every
// descriptor is opened close-on-exec and children also close everything from 3 up, so a long-lived
// child (the tmux server outlives the first `tmux new-session`) never holds another run's pipe or
// the host's sockets; signal dispositions and the mask are reset in the child; nothing ever sets
// SIGCHLD to SIG_IGN or calls waitpid(-1), which would steal the statuses runners collect.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

namespace Shell {

// How long a run may take after its time-out asked the program to stop: the program gets SIGKILL
// when it still runs this long after SIGTERM, and after it ended the run waits at most this long
// for the output streams to reach end of file (a background descendant may hold them open for
// ever). Without these bounds a child that ignores SIGTERM hangs its caller, which on the agents'
// own thread freezes run tracking. Every command that ends within them gives the full result.
inline constexpr std::chrono::milliseconds defaultGrace = std::chrono::seconds{2};

// How many bytes of output (both streams together) a run keeps unless its caller asks for another
// limit: far more than any listing the host reads, small enough that the service calls running
// at once cannot hold gigabytes between them.
inline constexpr std::size_t defaultOutputLimit = 16 * 1024 * 1024;

// What a run whose output passed its limit says on standard error.
inline constexpr std::string_view outputTooLargeText = "The command's output was too large.";

// Result::status of a program that was not found, and of one found but not launched (no
// descriptor, process or memory to start it, or an executable the system refused).
inline constexpr std::int32_t notFoundStatus = 127;
inline constexpr std::int32_t launchFailedStatus = 126;

// The outcome of one command.
struct Result
{
    // The exit code, or the number of the signal that ended the program (15 after the time-out's
    // SIGTERM, 9 when it had to be killed); 127 when the program was not found; 126 when it was
    // found but could not be launched.
    std::int32_t status = 0;
    // Standard output as UTF-8 (each invalid run of bytes becomes U+FFFD); empty for 127 and 126.
    std::string out;
    // Standard error, decoded the same way; for 127 "<name> is not installed", for 126 the
    // launch error's text (such as "No such file or directory" for a missing working folder).
    std::string err;
    // The output passed the run's limit: the host stopped reading and ended the program. `status`
    // is then 9 (SIGKILL) whatever the program would have said, `out` holds the output read up
    // to the limit and `err` is outputTooLargeText.
    bool outputTooLarge = false;

    friend bool operator==(const Result&, const Result&) = default;
};

struct Options
{
    // Working folder, taken literally (no "~" expansion); absent = the host's own.
    std::optional<std::string> cwd;
    // Bytes for standard input; absent = the null device. Given but empty, the child reads end
    // of file at once.
    std::optional<std::string> input;
    // Variables set on top of environment() for this run only (for example GIT_INDEX_FILE).
    std::map<std::string, std::string> addedEnvironment;
    // See defaultGrace. Production callers leave it; tests shorten it.
    std::chrono::milliseconds grace = defaultGrace;
    // Bytes of output, both streams counted together, that the run reads before it gives up on
    // the program (see Result::outputTooLarge).
    std::size_t outputLimit = defaultOutputLimit;
};

// The folder list searched for programs, joined with ":": /opt/homebrew/bin, /opt/homebrew/sbin,
// /usr/local/bin, /usr/bin, /bin, /usr/sbin, /sbin, <home>/.local/bin, <home>/.bun/bin,
// <home>/.cargo/bin, then Homebrew on Linux's /home/linuxbrew/.linuxbrew/bin. Made once, never
// changed (the macOS Homebrew folders do not exist on Linux and stay, harmless). The host's own
// PATH is never searched: a folder prepended to it must not decide which "git" the host runs.
std::string searchPath();

// The absolute path of an executable regular file for `name`: a name beginning with "/" is
// checked as it is and nothing else is tried; any other name (one with an inner "/" included) is
// tried as "<folder>/<name>" in the list's order. Never the inherited PATH, never the current
// folder. Absent means "not installed".
std::optional<std::string> locate(std::string_view name);

// The environment for children: a copy of the host's, with PATH = searchPath() + ":" + the
// inherited PATH (no ":" when there is none), LANG kept or else "C.UTF-8", TERM "xterm-256color".
std::map<std::string, std::string> environment();

// Runs `program` with `arguments` (an argument vector, never through a shell) and returns once it
// has ended and both output streams were read to their end (bounded by Options::grace). The
// time-out counts from the launch; when it passes, the program's process group gets SIGTERM, and
// SIGKILL after the grace. Output past Options::outputLimit is not read: the program's group gets
// SIGKILL at once and the result says so (Result::outputTooLarge). The calling thread waits: only
// code that owns a thread of its own (the agents' queue) calls this form; everything else uses
// runAsync().
Result run(std::string_view program, const std::vector<std::string>& arguments,
           std::chrono::milliseconds timeout, const Options& options = {});

// Something that runs a job later on another thread. The runner's job blocks for the whole
// command, so the executor must be meant for blocking work.
using Job = std::function<void()>;
using Executor = std::function<void(Job)>;

// The host's blocking pool (Queue::global()), which runAsync() uses when no executor is given.
Executor blockingPool();

// The asynchronous form: runs run() as one job on `executor` and calls `done` exactly once, from
// that job's thread, with the result. `done` hops back to its caller's own queue itself.
void runAsync(std::string program, std::vector<std::string> arguments, std::chrono::milliseconds timeout,
              Options options, std::function<void(Result)> done, const Executor& executor = blockingPool());

// The text a failed command shows the user: absent for status 0 (success, whatever the streams
// hold); otherwise `err` when it is not empty (tested before trimming), else `out`, trimmed of
// white space and line breaks at both ends and cut to its first 400 characters (grapheme clusters).
std::optional<std::string> replyText(const Result& result);

// Replaces the folder list for as long as it lives, for tests that point the runner at a folder of
// fake programs. Tests only: production always searches the fixed list. Not for use while runs
// are in flight on other threads that expect the old list.
class SearchPathOverride
{
public:
    explicit SearchPathOverride(std::string folders);
    ~SearchPathOverride();
    SearchPathOverride(const SearchPathOverride&) = delete;
    SearchPathOverride& operator=(const SearchPathOverride&) = delete;

private:
    std::optional<std::string> m_previous;
};

} // namespace Shell

// Expands a leading "~" ("" counts as "~"): "~" and "~/x" to the home folder (+ "/x"), "~user"
// and "~user/x" to that user's home. An unknown user, a "~" later in the path and a relative path
// come back unchanged.
std::string expandPath(std::string_view path);

} // namespace lw
