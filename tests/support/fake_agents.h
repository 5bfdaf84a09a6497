#pragma once
// Fake coding agents for tests that start runs through the real tmux: "claude", "codex",
// "gemini" and "aider" scripts that record their argument vector (NUL-separated) and then stay
// running as a process named "claude" (`exec -a claude sleep 60`), as the pane scan expects.
// While logs are switched on, "claude" first writes a one-line session log
// ("sess-<pid>.jsonl") under $HOME/.claude/projects with its physical working folder as `cwd`.
//
// The agents start through the login shell inside tmux, and a login shell's profile resets PATH,
// so the harness also makes a login shell of its own (loginShell()): a wrapper that sets HOME to
// the given home, whose `.profile` puts the fakes' folder first, and runs bash.
//
// Thread-safety: from the test's thread; the fakes themselves may run at any time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lw::test {

class FakeAgents
{
public:
    // `root`: a private folder for the fakes and their records; `home`: the agents' HOME.
    FakeAgents(const std::filesystem::path& root, const std::filesystem::path& home);

    // The login shell to inject into the agent hub.
    const std::string& loginShell() const { return m_shell; }

    // Whether "claude" writes its session log (off at first).
    void writeLogs(bool on) const;

    // Replaces "claude" and "codex" with agents that behave as the real ones do in a pane: each
    // writes a session log (records stamped with the time) whose last call is an open shell call
    // of `command` ("toolu_<pid>" / "call_<pid>"), draws its agent's approval prompt, and stays
    // running as a child of the login shell (not the pane's own process), appending every key
    // it reads to typed(<session id>). The first key closes the call in the log and scrolls the
    // prompt away, unless keepPrompt() is on. Claude's session is "sess-<pid>", or the id after
    // "--resume"; Codex's is a 36-character id. argv(<session id>) holds the arguments.
    void installInteractive(const std::string& command = "make build") const;
    void keepPrompt(bool on) const;
    std::filesystem::path typed(const std::string& session) const { return m_root / ("typed-" + session); }
    std::filesystem::path pidFile(const std::string& session) const { return m_root / ("pid-" + session); }

    // The argument vector `name` was last started with (program name first), once it has run;
    // absent after `deadline`. The record is taken: the next call waits for the next start.
    std::optional<std::vector<std::string>> waitForArgv(const std::string& name,
                                                       std::chrono::milliseconds deadline =
                                                           std::chrono::seconds{10}) const;

private:
    void setSwitch(const char* name, bool on) const;

    std::filesystem::path m_root;
    std::string m_shell;
};

// The current time as a session-log record's timestamp, to the millisecond as the agents write
// them: a record written now follows every process that has started, and precedes the hub's next
// look at the processes (a stamp ahead of that look would wait for a later one).
std::string timestampNow();

} // namespace lw::test
