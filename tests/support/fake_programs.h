#pragma once
// Fake external programs for tests of code that runs commands through the runner (tmux, git,
// launchctl, ...). Each fake is a small /bin/sh script in a private temporary folder, which becomes
// the runner's folder list while the harness lives. A fake records every call (its name and exact
// argument vector, in call order), prints canned standard output and error, can sleep, and exits
// with a chosen code.
//
// Thread-safety: add() and calls() from one thread; the fakes themselves may run concurrently.
// One harness at a time per process (it replaces the folder list).

#include "host/machine/shell.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

class FakePrograms
{
public:
    struct Program
    {
        std::string out;
        std::string err;
        int exitCode = 0;
        std::chrono::milliseconds sleep{0};
    };

    struct Call
    {
        std::string program;
        std::vector<std::string> arguments;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // `alsoSearched`: folders searched after the fakes (for example "/usr/bin" when a test also
    // needs a real git); none by default, so a missing fake reads as "not installed".
    explicit FakePrograms(const std::vector<std::string>& alsoSearched = {});
    ~FakePrograms();
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Adds or replaces the fake called `name` (a plain name, no "/").
    void add(const std::string& name, const Program& program);

    // The same for a fake whose answer depends on how it is called: after the call is recorded it
    // runs `script`, a /bin/sh fragment that sees the call's arguments as "$@", and exits as the
    // fragment does.
    void addScript(const std::string& name, const std::string& script);

    // Every call of every fake so far, in the order they were made.
    std::vector<Call> calls() const;

    const std::string& folder() const { return m_folder; }

private:
    // The script's start: the shebang and the line that records the call.
    std::string recordingScript(const std::string& name) const;

    std::string m_folder;
    std::string m_log;
    std::unique_ptr<Shell::SearchPathOverride> m_override;
};

} // namespace lw::test
