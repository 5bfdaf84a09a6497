#include "host/machine/power.h"

#include "host/machine/screen.h"
#include "host/machine/shell.h"
#include "host/machine/shell_reply.h"
#include "platform/dispatch.h"
#include "platform/screen.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lw {

namespace {

// Starts `program` with `arguments` (the program's path first) and the host's environment and
// standard streams, following the runner's rules for children: nothing above stderr inherited,
// default signal dispositions and an empty mask. 0 or the error number.
int spawnDetached(const std::string& program, std::vector<std::string> arguments, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t everySignal;
    sigfillset(&everySignal);
    sigset_t noSignal;
    sigemptyset(&noSignal);
    if (error == 0) {
        error = posix_spawnattr_setsigdefault(&attributes, &everySignal);
    }
    if (error == 0) {
        error = posix_spawnattr_setsigmask(&attributes, &noSignal);
    }
    if (error == 0) {
        error = posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    if (error == 0) {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return error;
}

} // namespace

// One keep-awake process, known by a pidfd: signals and the liveness check go through it, so a
// pid reused after the process was reaped is never touched. A watch on the pidfd reaps the
// process when it ends, whoever ended it, so no zombie is left behind.
struct Power::Process
{
    Process(pid_t processId, int pidfd) : pid(processId), descriptor(ioContext(), pidfd) {}

    bool running()
    {
        siginfo_t info{};
        return ::waitid(P_PIDFD, static_cast<id_t>(descriptor.native_handle()), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    void terminate() { ::syscall(SYS_pidfd_send_signal, descriptor.native_handle(), SIGTERM, nullptr, 0); }

    static void watch(const std::shared_ptr<Process>& process)
    {
        process->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                       [process](const boost::system::error_code& error) {
                                           if (error) {
                                               return;
                                           }
                                           siginfo_t info{};
                                           ::waitid(P_PIDFD, static_cast<id_t>(process->descriptor.native_handle()),
                                                    &info, WEXITED | WNOHANG);
                                       });
    }

    const pid_t pid;
    boost::asio::posix::stream_descriptor descriptor;
};

PowerTools hostPowerTools()
{
    return Shell::locate("pmset") ? PowerTools::macOS : PowerTools::systemd;
}

Power::Power() : Power([] {
    Options options;
    options.tools = hostPowerTools();
    return options;
}())
{
}

Power::Power(Options options) : m_options(std::move(options)) {}

// The keep-awake process outlives this object on purpose (the host never ends it on its own);
// its watch holds what it needs to reap it.
Power::~Power() = default;

Reply Power::powerAction(PowerAction action)
{
    auto run = [&](const char* program, std::vector<std::string> arguments) {
        return Shell::reply(Shell::run(program, arguments, m_options.timeout));
    };
    if (action == PowerAction::caffeinate) {
        return keepAwake();
    }
    if (action == PowerAction::uncaffeinate) {
        return letSleep();
    }
    if (m_options.tools == PowerTools::systemd) {
        switch (action) {
        case PowerAction::sleep:
            return run("systemctl", {"suspend"});
        case PowerAction::restart:
            return run("systemctl", {"reboot"});
        case PowerAction::shutdown:
            return run("systemctl", {"poweroff"});
        case PowerAction::lock:
            return run("loginctl", {"lock-session"});
        case PowerAction::displaySleep:
            return displayOff();
        default:
            break;
        }
        return ReplyCase::Error{"Unknown power action."};
    }
    switch (action) {
    case PowerAction::sleep:
        return run("pmset", {"sleepnow"});
    case PowerAction::restart:
        return run("osascript", {"-e", "tell application \"System Events\" to restart"});
    case PowerAction::shutdown:
        return run("osascript", {"-e", "tell application \"System Events\" to shut down"});
    // The display sleeps at once; the system's own setting decides whether that locks it.
    case PowerAction::lock:
    case PowerAction::displaySleep:
        return run("pmset", {"displaysleepnow"});
    default:
        break;
    }
    return ReplyCase::Error{"Unknown power action."};
}

Reply Power::displayOff()
{
    const std::string display = m_options.display ? m_options.display() : currentScreenSession().display;
    switch (screen::switchMonitorsOff(display)) {
    case screen::DisplayPower::off:
        return ReplyCase::Ok{};
    case screen::DisplayPower::noDisplay:
        return ReplyCase::Error{std::string(noDisplayToSleep)};
    case screen::DisplayPower::notSupported:
        break;
    }
    return ReplyCase::Error{std::string(displayCannotSleep)};
}

Reply Power::keepAwake()
{
    std::lock_guard guard(m_lock);
    if (m_keepAwake && m_keepAwake->running()) {
        return ReplyCase::Ok{};
    }
    std::string program = m_options.keepAwakeProgram;
    std::vector<std::string> arguments = {program, "-dimsu"};
    if (m_options.tools == PowerTools::systemd) {
        // Holds an idle and sleep inhibitor for as long as its command runs; when it ends (our
        // SIGTERM) the lock goes, and the command, killed with it, follows.
        const auto found = Shell::locate("systemd-inhibit");
        if (!found) {
            return ReplyCase::Error{"systemd-inhibit is not installed"};
        }
        program = *found;
        arguments = {
            program, "--what=idle:sleep", "--who=Lanternwick", "--why=Kept awake from a paired phone",
            "sleep", "infinity"};
    }
    pid_t pid = -1;
    if (const int error = spawnDetached(program, std::move(arguments), pid)) {
        return ReplyCase::Error{std::strerror(error)};
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // Cannot happen for our own unreaped child short of running out of descriptors; end it
        // rather than keep a process nobody can reap or stop.
        const int error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return ReplyCase::Error{std::strerror(error)};
    }
    auto process = std::make_shared<Process>(pid, pidfd);
    Process::watch(process);
    m_keepAwake = std::move(process);
    return ReplyCase::Ok{};
}

Reply Power::letSleep()
{
    std::lock_guard guard(m_lock);
    if (m_keepAwake) {
        m_keepAwake->terminate();
        m_keepAwake.reset();
    }
    return ReplyCase::Ok{};
}

int Power::keepAwakePid()
{
    std::lock_guard guard(m_lock);
    return m_keepAwake && m_keepAwake->running() ? m_keepAwake->pid : 0;
}

} // namespace lw
