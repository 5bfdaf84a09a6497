#include "host/machine/terminal_hub.h"

#include "host/machine/pty.h"
#include "host/machine/shell.h"
#include "host/machine/tmux.h"
#include "kit/link/peer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace lw {

namespace {

Reply error(std::string_view text)
{
    return ReplyCase::Error{std::string(text)};
}

std::string errorText(int number)
{
    if (const char* text = strerrordesc_np(number)) {
        return text;
    }
    return "Unknown error " + std::to_string(number);
}

struct Program
{
    std::string executable;
    std::vector<std::string> arguments;
    std::string folder;
};

// The session and optional window of a run's tmux target: cut at the first ":", empty pieces
// dropped. Absent when nothing is left.
std::optional<std::pair<std::string, std::optional<std::string>>> splitRunTarget(const std::string& target)
{
    std::vector<std::string> pieces;
    const auto colon = target.find(':');
    pieces.push_back(target.substr(0, colon));
    if (colon != std::string::npos) {
        pieces.push_back(target.substr(colon + 1));
    }
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    if (pieces.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> window;
    if (pieces.size() > 1) {
        window = pieces[1];
    }
    return std::make_pair(pieces[0], window);
}

struct ChooseProgram
{
    const TerminalHub::RunTargetLookup& runTarget;

    std::variant<Program, Reply> operator()(const TerminalTargetCase::Shell& target) const
    {
        std::string reason;
        std::string shell = loginShell(reason);
        if (shell.empty()) {
            return error(std::string(terminalFailedPrefix) + reason);
        }
        return Program{std::move(shell), {"-l"}, expandPath(target.path.value_or("~"))};
    }

    std::variant<Program, Reply> operator()(const TerminalTargetCase::Tmux& target) const
    {
        auto tmux = Shell::locate("tmux");
        if (!tmux) {
            return error(tmuxMissingForTmux);
        }
        return Program{*tmux, Tmux::withOptions(Tmux::viewSessionArguments(target.session, target.window)),
                       expandPath("~")};
    }

    std::variant<Program, Reply> operator()(const TerminalTargetCase::Run& target) const
    {
        auto tmux = Shell::locate("tmux");
        if (!tmux) {
            return error(tmuxMissingForRun);
        }
        const auto found = runTarget ? runTarget(target.id) : std::nullopt;
        const auto parts = found ? splitRunTarget(*found) : std::nullopt;
        if (!parts) {
            return error(runNotInTerminal);
        }
        return Program{*tmux, Tmux::withOptions(Tmux::viewSessionArguments(parts->first, parts->second)),
                       expandPath("~")};
    }
};

} // namespace

std::map<std::string, std::string> terminalEnvironment()
{
    auto environment = Shell::environment();
    environment["COLORTERM"] = "truecolor";
    environment["TERM_PROGRAM"] = "Lanternwick";
    environment.erase("TMUX");
    return environment;
}

std::string loginShell(std::string& reason)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int result = 0;
    while ((result = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != 0) {
        reason = errorText(result);
        return {};
    }
    if (found == nullptr) {
        reason = "this user has no entry in the password database";
        return {};
    }
    if (entry.pw_shell == nullptr || entry.pw_shell[0] == '\0') {
        return "/bin/sh";
    }
    return entry.pw_shell;
}

void connectPty(Pty& pty, const std::shared_ptr<TerminalHub>& hub, std::uint32_t channel)
{
    const std::weak_ptr<TerminalHub> weakHub = hub;
    pty.setHandlers(
        [weakHub, channel](Data bytes) {
            if (auto h = weakHub.lock()) {
                h->sendOutput(std::move(bytes), channel);
            }
        },
        [weakHub, channel](std::optional<std::int32_t> exitCode) {
            if (auto h = weakHub.lock()) {
                h->terminalExited(channel, exitCode);
            }
        });
}

Reply PtyTerminalHub::open(const TerminalTarget& target, std::int64_t cols, std::int64_t rows,
                           RunTargetLookup runTarget)
{
    auto chosen = std::visit(ChooseProgram{runTarget}, target);
    if (auto* reply = std::get_if<Reply>(&chosen)) {
        return std::move(*reply);
    }
    // Before a process is started only to be refused.
    if (full()) {
        return error(tooManyTerminals);
    }
    const auto& program = std::get<Program>(chosen);
    std::shared_ptr<Pty> pty;
    try {
        pty = PosixPty::start(program.executable, program.arguments, program.folder, terminalEnvironment(),
                              std::max<std::int64_t>(cols, 20), std::max<std::int64_t>(rows, 5));
    } catch (const std::system_error& e) {
        return error(std::string(terminalFailedPrefix) + e.code().message());
    }
    const std::uint32_t channel = registerPty(pty);
    if (channel == 0) {
        return full() ? error(tooManyTerminals) : error(std::string(terminalFailedPrefix) + "the connection has closed");
    }
    connectPty(*pty, shared_from_this(), channel);
    return ReplyCase::Channel{channel};
}

bool PtyTerminalHub::full()
{
    std::lock_guard lock(m_lock);
    return !m_closed && m_ptys.size() >= maxTerminalsPerConnection;
}

std::shared_ptr<Pty> PtyTerminalHub::find(std::uint32_t channel)
{
    std::lock_guard lock(m_lock);
    const auto found = m_ptys.find(channel);
    return found == m_ptys.end() ? nullptr : found->second;
}

void PtyTerminalHub::resize(std::uint32_t channel, std::int64_t cols, std::int64_t rows)
{
    if (const auto pty = find(channel)) {
        pty->resize(cols, rows);
    }
}

std::uint32_t PtyTerminalHub::registerPty(std::shared_ptr<Pty> pty)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_closed && m_ptys.size() < maxTerminalsPerConnection) {
            const std::uint32_t channel = m_next++;
            m_ptys.emplace(channel, std::move(pty));
            return channel;
        }
    }
    pty->close();
    return 0;
}

std::shared_ptr<Pty> PtyTerminalHub::takePty(std::uint32_t channel)
{
    std::lock_guard lock(m_lock);
    const auto found = m_ptys.find(channel);
    if (found == m_ptys.end()) {
        return nullptr;
    }
    auto pty = std::move(found->second);
    m_ptys.erase(found);
    return pty;
}

void PtyTerminalHub::sendOutput(Data bytes, std::uint32_t channel)
{
    // The buffer itself goes to the phone (the terminal leaves room for the frame around it).
    // Reading goes on only while the frame of a whole delivery still fits the channel's bound.
    const std::size_t unsent = m_send->sendStream(channel, std::move(bytes));
    if (streamHasRoom(unsent, ptyDeliveryLimit + ptyReadPiece + Peer::streamFrameRoom)) {
        return;
    }
    const auto pty = find(channel);
    if (!pty) {
        return;
    }
    pty->pauseOutput();
    m_send->whenDrained(channel, streamResumeAt, [weak = std::weak_ptr<Pty>(pty)] {
        if (const auto paused = weak.lock()) {
            paused->resumeOutput();
        }
    });
}

void PtyTerminalHub::terminalExited(std::uint32_t channel, std::optional<std::int32_t> exitCode)
{
    if (!takePty(channel)) {
        return;
    }
    m_send->send(Packet{Message{MessageCase::Event{EventCase::ChannelClosed{channel, exitCode}}}});
}

void PtyTerminalHub::closeAll()
{
    std::map<std::uint32_t, std::shared_ptr<Pty>> ptys;
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        ptys.swap(m_ptys);
    }
    for (const auto& [channel, pty] : ptys) {
        pty->close();
    }
}

void PtyTerminalHub::write(std::uint32_t channel, const Data& bytes)
{
    if (const auto pty = find(channel)) {
        pty->write(bytes);
    }
}

std::shared_ptr<TerminalHub> LocalTerminals::makeHub(std::shared_ptr<PhoneSender> send)
{
    return std::make_shared<PtyTerminalHub>(std::move(send));
}

std::shared_ptr<Pty> LocalTerminals::startPty(const std::string& executable,
                                              const std::vector<std::string>& arguments,
                                              const std::optional<std::string>& cwd,
                                              const std::map<std::string, std::string>& environment,
                                              std::int64_t cols, std::int64_t rows)
{
    return PosixPty::start(executable, arguments, cwd, environment, cols, rows);
}

} // namespace lw
