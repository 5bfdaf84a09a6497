// Running a command to its end: spawning, feeding standard input, collecting both outputs and
// enforcing the time-out, all from one poll() loop on the calling thread.

#include "host/machine/shell.h"
#include "platform/dispatch.h"
#include "platform/utf8.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace lw {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes moved per read or write: large enough that megabytes of output take few wake-ups, and a
// read loop is capped at a few of them so a child that floods one stream cannot starve the
// time-out checks.
constexpr std::size_t chunkSize = 64 * 1024;
constexpr int readsPerWake = 16;

// Where pidfds are unavailable (a kernel before 5.3, or a seccomp filter that refuses them), the
// loop checks for the child's exit this often instead.
constexpr std::chrono::milliseconds exitCheckInterval{10};

// One pipe seen from the host: the end it keeps and the end the child gets.
struct Pipe
{
    UniqueFd host;
    UniqueFd child;
};

std::string errorText(int error)
{
    // strerrordesc_np is thread-safe and unlocalised, unlike strerror.
    const char* text = strerrordesc_np(error);
    return text != nullptr ? std::string(text) : "Unknown error " + std::to_string(error);
}

Shell::Result launchFailure(int error)
{
    return {126, "", errorText(error)};
}

// Makes a close-on-exec pipe whose host end is non-blocking. The child's end is moved above the
// standard three: when the host runs with 0, 1 or 2 closed, pipe2() can hand out one of them, and
// the child's dup2() onto the standard slots would then overwrite it before using it.
int makePipe(Pipe& pipe, bool childReads)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    pipe.host = std::move(childReads ? writeEnd : readEnd);
    pipe.child = std::move(childReads ? readEnd : writeEnd);
    if (pipe.child.get() <= STDERR_FILENO) {
        int moved = fcntl(pipe.child.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            return errno;
        }
        pipe.child.reset(moved);
    }
    int flags = fcntl(pipe.host.get(), F_GETFL);
    if (flags < 0 || fcntl(pipe.host.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    return 0;
}

class SpawnSetup
{
public:
    SpawnSetup()
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

// The child: reaped exactly once. Should the run be left by an exception, the child and its group
// are killed and reaped rather than left as a zombie still writing into closed pipes.
class Child
{
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        if (!m_reaped) {
            ::killpg(m_pid, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return m_pid; }

    // The child's pid is also its process group's id (it leads a session of its own). Until the
    // child is reaped neither number can be reused, so signalling the group is safe.
    void signalGroup(int signal) const { ::killpg(m_pid, signal); }

    // True once the child has ended; it stays a zombie (WNOWAIT) so its group id stays reserved.
    bool hasExited() const
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == m_pid;
    }

    std::int32_t reap()
    {
        int status = 0;
        pid_t done = -1;
        do {
            done = waitpid(m_pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        m_reaped = true;
        if (done != m_pid) {
            return -1;
        }
        if (WIFEXITED(status)) {
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) {
            return WTERMSIG(status);
        }
        return -1;
    }

private:
    pid_t m_pid;
    bool m_reaped = false;
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the host unless the
// process ignores it. The host's main() does ignore it, but the runner must not depend on that
// (tests, other front ends): SIGPIPE is blocked on this thread while the run feeds the child, and
// one raised by our own write is taken off the thread again before the old mask returns.
class SigpipeBlock
{
public:
    SigpipeBlock()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &m_previous);
    }
    ~SigpipeBlock()
    {
        if (m_raised && sigismember(&m_previous, SIGPIPE) == 0) {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            timespec now{};
            while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void noteRaised() { m_raised = true; }

private:
    sigset_t m_previous{};
    bool m_raised = false;
};

// What a stream's reads found.
enum class StreamState
{
    open,     // more may come
    finished, // end of file, or an error that ends the stream
    tooLarge, // the run's output passed its limit
};

// Reads what is there into `buffer`, taking at most `room` bytes more from the run's output
// limit; one byte past it is read to tell a stream that ends exactly at the limit from a longer
// one, and dropped again.
StreamState drain(int fd, std::string& buffer, std::size_t& room)
{
    for (int reads = 0; reads < readsPerWake; ++reads) {
        const std::size_t wanted = room < chunkSize ? room + 1 : chunkSize;
        std::size_t used = buffer.size();
        buffer.resize(used + wanted);
        ssize_t got = ::read(fd, buffer.data() + used, wanted);
        const std::size_t kept = static_cast<std::size_t>(std::max<ssize_t>(got, 0));
        buffer.resize(used + std::min(kept, room));
        if (kept > room) {
            room = 0;
            return StreamState::tooLarge;
        }
        room -= kept;
        if (got > 0) {
            continue;
        }
        if (got == 0) {
            return StreamState::finished;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? StreamState::open : StreamState::finished;
    }
    return StreamState::open;
}

bool containsNul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

int pollMilliseconds(Clock::time_point now, std::optional<Clock::time_point> wake)
{
    if (!wake) {
        return -1;
    }
    if (*wake <= now) {
        return 0;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, INT_MAX));
}

// Starts the program with its standard streams on the pipes' child ends (standard input on the
// null device when there is no input pipe); returns 0 or the error number.
int spawn(const std::string& path, char* const argv[], char* const envp[], const Pipe& in, const Pipe& out,
          const Pipe& err, const std::optional<std::string>& cwd, pid_t& pid)
{
    SpawnSetup setup;
    // Each step can only fail for want of memory; a spawn missing one of them (the closing of
    // inherited descriptors, say) must not go ahead.
    int setupError = 0;
    auto check = [&setupError](int error) {
        if (setupError == 0) {
            setupError = error;
        }
    };
    if (in.child) {
        check(posix_spawn_file_actions_adddup2(&setup.actions, in.child.get(), STDIN_FILENO));
    } else {
        check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    check(posix_spawn_file_actions_adddup2(&setup.actions, out.child.get(), STDOUT_FILENO));
    check(posix_spawn_file_actions_adddup2(&setup.actions, err.child.get(), STDERR_FILENO));
    if (cwd) {
        check(posix_spawn_file_actions_addchdir_np(&setup.actions, cwd->c_str()));
    }
    // Close-on-exec covers what the host opens itself; this also closes what a library opened
    // without it, so no child inherits a socket or another run's pipe.
    check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1));
    // Ignored signals survive exec (a child that inherits an ignored SIGPIPE makes `yes | head`
    // spin) and so does the mask; the child starts with defaults for both. A session of its own
    // makes the child the leader of a process group the time-out can stop whole, and leaves it
    // without a controlling terminal, so a program that wants a password fails instead of waiting.
    sigset_t everySignal;
    sigfillset(&everySignal);
    sigset_t noSignal;
    sigemptyset(&noSignal);
    check(posix_spawnattr_setsigdefault(&setup.attributes, &everySignal));
    check(posix_spawnattr_setsigmask(&setup.attributes, &noSignal));
    check(posix_spawnattr_setflags(
        &setup.attributes,
        static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID)));
    if (setupError != 0) {
        return setupError;
    }
    return posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv, envp);
}

} // namespace

Shell::Result Shell::run(std::string_view program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const Options& options)
{
    if (program.empty()) {
        return {127, "", "No program name was given"};
    }
    std::optional<std::string> path = locate(program);
    if (!path) {
        return {127, "", std::string(program) + " is not installed"};
    }

    // A NUL would silently cut an argument, the folder or a variable short at the system call.
    bool malformed = std::any_of(arguments.begin(), arguments.end(), containsNul) ||
                     (options.cwd && containsNul(*options.cwd));
    std::map<std::string, std::string> variables = environment();
    for (const auto& [name, value] : options.addedEnvironment) {
        malformed = malformed || name.empty() || name.find('=') != std::string::npos || containsNul(name) ||
                    containsNul(value);
        variables[name] = value;
    }
    if (malformed) {
        return launchFailure(EINVAL);
    }

    std::vector<std::string> argumentTexts;
    argumentTexts.reserve(arguments.size() + 1);
    argumentTexts.push_back(*path);
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    environmentTexts.reserve(variables.size());
    for (const auto& [name, value] : variables) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    Pipe out;
    Pipe err;
    Pipe in;
    if (int error = makePipe(out, false)) {
        return launchFailure(error);
    }
    if (int error = makePipe(err, false)) {
        return launchFailure(error);
    }
    if (options.input) {
        if (int error = makePipe(in, true)) {
            return launchFailure(error);
        }
    }

    pid_t pid = -1;
    if (int error = spawn(*path, argv.data(), envp.data(), in, out, err, options.cwd, pid)) {
        return launchFailure(error);
    }
    const Clock::time_point launched = Clock::now();
    Child child(pid);
    out.child.reset();
    err.child.reset();
    in.child.reset();

    std::optional<SigpipeBlock> sigpipeBlock;
    std::string_view input;
    if (options.input) {
        input = *options.input;
        if (input.empty()) {
            in.host.reset();
        } else {
            sigpipeBlock.emplace();
        }
    }

    UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    const Clock::time_point timeoutAt = launched + std::max(timeout, std::chrono::milliseconds::zero());
    const auto grace = std::max(options.grace, std::chrono::milliseconds::zero());
    std::optional<Clock::time_point> terminatedAt;
    std::optional<Clock::time_point> exitedAt;
    bool killed = false;
    bool tooLarge = false;
    std::size_t room = options.outputLimit;
    std::string outBytes;
    std::string errBytes;

    for (;;) {
        Clock::time_point now = Clock::now();
        if (!exitedAt && child.hasExited()) {
            exitedAt = now;
            // The rest of the input is dropped with the program that was to read it.
            in.host.reset();
        }
        if (!exitedAt) {
            if (!terminatedAt && now >= timeoutAt) {
                child.signalGroup(SIGTERM);
                terminatedAt = now;
            } else if (terminatedAt && !killed && now >= *terminatedAt + grace) {
                child.signalGroup(SIGKILL);
                killed = true;
            }
        } else if (!out.host && !err.host) {
            break;
        } else if (now >= *exitedAt + grace) {
            // A descendant still holds the output open. After a time-out it is stopped with the
            // rest of the group (still reserved by the unreaped child); otherwise it was meant to
            // outlive the command, like a server the command started, and is left alone.
            if (terminatedAt) {
                child.signalGroup(SIGKILL);
            }
            break;
        }

        std::optional<Clock::time_point> wake;
        if (exitedAt) {
            wake = *exitedAt + grace;
        } else if (!terminatedAt) {
            wake = timeoutAt;
        } else if (!killed) {
            wake = *terminatedAt + grace;
        }
        if (!exitedAt && !pidfd) {
            wake = std::min(wake.value_or(Clock::time_point::max()), now + exitCheckInterval);
        }

        pollfd fds[4];
        nfds_t count = 0;
        auto watch = [&](const UniqueFd& fd, short events) {
            if (fd) {
                fds[count++] = pollfd{fd.get(), events, 0};
            }
        };
        watch(out.host, POLLIN);
        watch(err.host, POLLIN);
        watch(in.host, POLLOUT);
        if (!exitedAt) {
            watch(pidfd, POLLIN);
        }
        if (::poll(fds, count, pollMilliseconds(now, wake)) < 0) {
            continue; // EINTR; the checks above run again
        }

        auto ready = [&](const UniqueFd& fd) {
            for (nfds_t i = 0; i < count; ++i) {
                if (fd && fds[i].fd == fd.get()) {
                    return fds[i].revents != 0;
                }
            }
            return false;
        };
        // Past the limit nothing more is read: the group is ended at once (it would only block
        // on a full pipe or write into a closed one) and the run returns once the program is gone.
        auto readStream = [&](UniqueFd& fd, std::string& bytes) {
            if (!ready(fd)) {
                return;
            }
            const StreamState state = drain(fd.get(), bytes, room);
            if (state == StreamState::finished) {
                fd.reset();
            } else if (state == StreamState::tooLarge && !tooLarge) {
                tooLarge = true;
                child.signalGroup(SIGKILL);
                killed = true;
                out.host.reset();
                err.host.reset();
                in.host.reset();
            }
        };
        readStream(out.host, outBytes);
        readStream(err.host, errBytes);
        if (ready(in.host)) {
            std::size_t length = std::min(input.size(), chunkSize);
            ssize_t wrote = ::write(in.host.get(), input.data(), length);
            if (wrote > 0) {
                input.remove_prefix(static_cast<std::size_t>(wrote));
                if (input.empty()) {
                    in.host.reset(); // end of file for the child; an error on closing changes nothing
                }
            } else if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                // The child closed its end (EPIPE): the rest of the input is dropped.
                if (errno == EPIPE) {
                    sigpipeBlock->noteRaised();
                }
                in.host.reset();
            }
        }
    }

    out.host.reset();
    err.host.reset();
    in.host.reset();
    std::int32_t status = child.reap();
    if (tooLarge) {
        return {SIGKILL, toValidUtf8(outBytes), std::string(Shell::outputTooLargeText), true};
    }
    return {status, toValidUtf8(outBytes), toValidUtf8(errBytes)};
}

Shell::Executor Shell::blockingPool()
{
    // Each run holds one thread of the host's blocking pool for its whole length.
    return [](Job job) { Queue::global().async(std::move(job)); };
}

void Shell::runAsync(std::string program, std::vector<std::string> arguments,
                     std::chrono::milliseconds timeout, Options options, std::function<void(Result)> done,
                     const Executor& executor)
{
    executor([program = std::move(program), arguments = std::move(arguments), timeout,
              options = std::move(options), done = std::move(done)] {
        Result result;
        try {
            result = run(program, arguments, timeout, options);
        } catch (const std::exception& error) {
            // Only exhaustion gets here (bad_alloc); the caller is still completed, once.
            result = {126, "", error.what()};
        }
        done(std::move(result));
    });
}

} // namespace lw
