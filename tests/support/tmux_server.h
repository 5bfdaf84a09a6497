#pragma once
// A private tmux server for tests that run the real tmux (sessions and keys, terminals, the agent
// hub's panes).
//
// Every test process gets its own: before main() and before any thread starts (the runner copies
// the process's environment into each child, and setenv is unsafe once threads run), TMUX_TMPDIR
// becomes a fresh temporary folder and TMUX is unset. So the host's plain `tmux ...` runs reach
// this process's server, never a developer's own (from inside tmux) nor that of a test ctest runs
// beside it. After the last test the server is killed and the folder removed.
//
// Within one process, tests run one after another and each makes a TmuxServer, which kills
// whatever server an earlier test left, and kills its own at the end: every test starts with no
// server and no sessions.
//
// Thread-safety: one TmuxServer at a time; its methods from the test's thread. The code under
// test may run tmux from any thread.

#include "host/machine/shell.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace lw::test {

class TmuxServer
{
public:
    // Make it before any FakePrograms: it finds the real tmux through the runner's folder list.
    // Throws std::runtime_error when tmux is not installed.
    TmuxServer();
    ~TmuxServer();
    TmuxServer(const TmuxServer&) = delete;
    TmuxServer& operator=(const TmuxServer&) = delete;

    // The socket the host's tmux runs use: $TMUX_TMPDIR/tmux-<uid>/default.
    static std::string socket();

    // Runs the real tmux on the private socket ("tmux -S <socket> <arguments>"), 10 s at most.
    Shell::Result run(const std::vector<std::string>& arguments) const;

    // A detached session running `command` (a shell command line; the user's shell when empty).
    // Throws std::runtime_error when tmux refuses.
    void newSession(const std::string& name, const std::string& command = {}) const;

    // The names of the sessions, in tmux's order; empty with no server.
    std::vector<std::string> sessionNames() const;

    // The visible text of a pane (capture-pane -p), empty when tmux fails.
    std::string capture(const std::string& target) const;

    // Waits until the pane shows `text`, polling, at most `deadline`; gives the last capture.
    std::string waitForText(const std::string& target, const std::string& text,
                            std::chrono::milliseconds deadline = std::chrono::seconds{10}) const;

    // A text that makes tmux run a command (and names a pane) wherever tmux expands formats. It
    // holds no "/", so it can also be a folder's name. (tmux 3.3a stores a dollar sign, a backslash,
    // a double quote or a backquote in a session's name with a backslash before it, so a session
    // name takes hostileName instead.)
    static const std::string hostileFormat;
    static const std::string hostileName;

    // Whether anything this server was handed ran hostileFormat's command. Waits first (10 s at
    // most) until a format job started now has run, so one started earlier has had its turn too.
    // Forgets the run, so the next call answers for later texts only.
    bool ranHostileFormat() const;

    // Ends the server and every session; nothing when none runs.
    void killServer() const;

private:
    std::string m_tmux;
};

} // namespace lw::test
