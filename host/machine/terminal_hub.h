#pragma once

// The terminals of one phone connection (shells, tmux views, a run's pane), numbered from 1 on
// its stream channels, and the factory the host server makes hubs and run-check terminals with.

#include "host/machine/machine_services.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lw {

inline constexpr std::string_view terminalFailedPrefix = "Couldn't start the terminal: ";
inline constexpr std::string_view tmuxMissingForTmux = "tmux isn't installed on this Mac (brew install tmux)";
inline constexpr std::string_view tmuxMissingForRun = "tmux isn't installed on this Mac";
inline constexpr std::string_view runNotInTerminal = "This run isn't in a terminal session";

// One connection keeps at most this many terminals open: each is a process, a pseudo-terminal
// and up to streamChannelBound of bytes each way, and a phone has a handful at most.
inline constexpr std::size_t maxTerminalsPerConnection = 32;
inline constexpr std::string_view tooManyTerminals =
    "This phone has too many terminals open on this computer. Close one and try again.";

// The environment of a terminal: the runner's (TERM included) with COLORTERM and TERM_PROGRAM
// set and TMUX removed, since a shell that thinks it runs inside the host's tmux misbehaves.
std::map<std::string, std::string> terminalEnvironment();

// The current user's login shell from the password database ("/bin/sh" for an empty field);
// empty with `reason` set when there is no entry.
std::string loginShell(std::string& reason);

// Installs the callbacks that carry a registered terminal's output and end to its hub, holding
// the hub weakly.
void connectPty(Pty& pty, const std::shared_ptr<TerminalHub>& hub, std::uint32_t channel);

class PtyTerminalHub final : public TerminalHub, public std::enable_shared_from_this<PtyTerminalHub>
{
public:
    explicit PtyTerminalHub(std::shared_ptr<PhoneSender> send) : m_send(std::move(send)) {}

    Reply open(const TerminalTarget& target, std::int64_t cols, std::int64_t rows,
               RunTargetLookup runTarget) override;
    void resize(std::uint32_t channel, std::int64_t cols, std::int64_t rows) override;
    // After closeAll() (the phone has gone), or with maxTerminalsPerConnection open already, the
    // terminal is closed at once and gets channel 0, which is never a terminal's.
    std::uint32_t registerPty(std::shared_ptr<Pty> pty) override;
    std::shared_ptr<Pty> takePty(std::uint32_t channel) override;
    void sendOutput(Data bytes, std::uint32_t channel) override;
    void terminalExited(std::uint32_t channel, std::optional<std::int32_t> exitCode) override;
    void closeAll() override;
    void write(std::uint32_t channel, const Data& bytes) override;

private:
    std::shared_ptr<Pty> find(std::uint32_t channel);
    bool full();

    const std::shared_ptr<PhoneSender> m_send;
    std::mutex m_lock;
    std::map<std::uint32_t, std::shared_ptr<Pty>> m_ptys;
    std::uint32_t m_next = 1;
    bool m_closed = false;
};

class LocalTerminals final : public Terminals
{
public:
    std::shared_ptr<TerminalHub> makeHub(std::shared_ptr<PhoneSender> send) override;
    std::shared_ptr<Pty> startPty(const std::string& executable, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& environment, std::int64_t cols,
                                  std::int64_t rows) override;
};

} // namespace lw
