#include "host/machine/pty.h"

#include "kit/link/peer.h"
#include "platform/dispatch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace lw {

namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto writeRetryDelay = std::chrono::microseconds(2000);
constexpr auto killDelay = std::chrono::milliseconds(2000);

unsigned short windowValue(std::int64_t value)
{
    return static_cast<unsigned short>(std::clamp<std::int64_t>(value, 0, 65535));
}

winsize windowSize(std::int64_t cols, std::int64_t rows)
{
    winsize size{};
    size.ws_row = windowValue(rows);
    size.ws_col = windowValue(cols);
    return size;
}

// An error number as the system error thrown to the owner; EIO stands for numbers the system
// does not know.
std::system_error startError(int number)
{
    if (strerrordesc_np(number) == nullptr) {
        number = EIO;
    }
    return std::system_error(number, std::generic_category());
}

} // namespace

struct PosixPty::Impl : std::enable_shared_from_this<PosixPty::Impl>
{
    Impl(pid_t childPid, int masterFd, int pidFd)
        : strand(asio::make_strand(nextIoContext())),
          master(strand, masterFd),
          pidfd(strand, pidFd),
          writeRetry(strand),
          killTimer(strand),
          pid(childPid)
    {
    }

    ~Impl()
    {
        // Only reached with the child uncollected when the I/O pool shut down under it: end it
        // rather than leave it running or defunct.
        if (!collected && pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Reads until a read gives nothing or more than the delivery limit is gathered. A read that
    // fails with anything but "no data for now" (EIO once the child's side is closed) ends the
    // read watch: on Linux the master keeps reporting a hang-up, so a watch would spin.
    Data drain()
    {
        Data gathered;
        if (!master.is_open()) {
            return gathered;
        }
        std::uint8_t buffer[ptyReadPiece];
        while (gathered.size() <= ptyDeliveryLimit) {
            const ssize_t count = ::read(master.native_handle(), buffer, sizeof buffer);
            if (count > 0) {
                if (gathered.empty()) {
                    // A full piece means more is waiting: room for a whole delivery at once, and
                    // for the frame around it, so the phone's copy is sealed in this buffer.
                    const auto first = static_cast<std::size_t>(count);
                    gathered.reserve((first == ptyReadPiece ? ptyDeliveryLimit + ptyReadPiece : first) +
                                     Peer::streamFrameRoom);
                }
                gathered.insert(gathered.end(), buffer, buffer + count);
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count == 0 || errno != EAGAIN) {
                readEnded = true;
            }
            break;
        }
        // Waiting output is bounded by its bytes, so a delivery that stopped well short of the
        // room taken for it gets a buffer of its own size.
        if (gathered.capacity() > gathered.size() + Peer::streamFrameRoom + ptyReadPiece) {
            Data fitted;
            fitted.reserve(gathered.size() + Peer::streamFrameRoom);
            fitted.assign(gathered.begin(), gathered.end());
            return fitted;
        }
        return gathered;
    }

    void watchOutput()
    {
        if (reading || readEnded || paused || exited || !master.is_open() || !(delivering || closed)) {
            return;
        }
        reading = true;
        master.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              self->reading = false;
                              if (error || self->exited) {
                                  return;
                              }
                              self->readable();
                          });
    }

    void readable()
    {
        if (paused && !closed) {
            return;
        }
        Data bytes = drain();
        if (!bytes.empty() && onOutput && !closed) {
            onOutput(std::move(bytes));
        }
        watchOutput();
    }

    void watchEnd()
    {
        if (watchingEnd || collected) {
            return;
        }
        watchingEnd = true;
        pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                         [self = shared_from_this()](const boost::system::error_code& error) {
                             self->watchingEnd = false;
                             if (!error) {
                                 self->ended();
                             }
                         });
    }

    void ended()
    {
        int status = 0;
        pid_t result = 0;
        while ((result = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (result == 0) {
            watchEnd();
            return;
        }
        collected = true;
        boost::system::error_code ignored;
        pidfd.close(ignored);
        killTimer.cancel();
        if (exited) {
            return;
        }
        std::optional<std::int32_t> code;
        if (result == pid && WIFEXITED(status)) {
            code = WEXITSTATUS(status);
        }
        if (!closed && onOutput) {
            Data rest = drain();
            if (!rest.empty()) {
                onOutput(std::move(rest));
            }
        }
        exited = true;
        master.close(ignored);
        writeRetry.cancel();
        dropWrites();
        auto exitHandler = std::move(onExit);
        onOutput = nullptr;
        onExit = nullptr;
        if (!closed && exitHandler) {
            exitHandler(code);
        }
    }

    // Writes the queued bytes in order; on "would block" the rest is tried again shortly while
    // reading goes on, and any other error drops the rest of that write.
    void flushWrites()
    {
        while (!writes.empty() && !exited) {
            Data& front = writes.front();
            if (writeOffset >= front.size()) {
                writes.pop_front();
                writeOffset = 0;
                continue;
            }
            const ssize_t count =
                ::write(master.native_handle(), front.data() + writeOffset, front.size() - writeOffset);
            if (count > 0) {
                writeOffset += static_cast<std::size_t>(count);
                input.taken(static_cast<std::size_t>(count));
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                retryScheduled = true;
                writeRetry.expires_after(writeRetryDelay);
                writeRetry.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
                    self->retryScheduled = false;
                    if (!error) {
                        self->flushWrites();
                    }
                });
                return;
            }
            input.taken(front.size() - writeOffset);
            writes.pop_front();
            writeOffset = 0;
        }
    }

    // Whatever waits to be typed is dropped.
    void dropWrites()
    {
        std::size_t dropped = 0;
        for (const Data& waiting : writes) {
            dropped += waiting.size();
        }
        input.taken(dropped - writeOffset);
        writes.clear();
        writeOffset = 0;
    }

    // The phone sent more than the program takes: it is hung up on (killed 2 s later if it
    // ignores that), and its end goes to the owner as any other end would.
    void refuseInput()
    {
        dropWrites();
        if (exited || closed || hungUp || pid < 1) {
            return;
        }
        hungUp = true;
        ::kill(pid, SIGHUP);
        killLater();
    }

    void killLater()
    {
        killTimer.expires_after(killDelay);
        killTimer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error && !self->collected) {
                ::kill(self->pid, SIGKILL);
            }
        });
    }

    void closeChild()
    {
        if (exited || pid < 1) {
            return;
        }
        // The pid stays ours until we collect it, on this strand, so the signal reaches our child.
        ::kill(pid, SIGHUP);
        closed = true;
        // Read on, dropping it: a program that ignores the hang-up must not stay stuck writing
        // to a terminal nobody reads until it is killed.
        paused = false;
        onOutput = nullptr;
        onExit = nullptr;
        watchEnd();
        watchOutput();
        killLater();
    }

    Strand strand;
    asio::posix::stream_descriptor master;
    asio::posix::stream_descriptor pidfd;
    asio::steady_timer writeRetry;
    asio::steady_timer killTimer;
    pid_t pid;

    std::function<void(Data)> onOutput;
    std::function<void(std::optional<std::int32_t>)> onExit;
    std::deque<Data> writes;
    std::size_t writeOffset = 0;
    InputBacklog input;
    bool delivering = false;   // both callbacks installed
    bool closed = false;       // the owner closed it: nothing more is delivered
    bool exited = false;       // the end was handled
    bool collected = false;    // the child was reaped
    bool reading = false;      // a read watch is pending
    bool readEnded = false;    // the master reported its end
    bool paused = false;       // the phone is behind
    bool watchingEnd = false;  // an end watch is pending
    bool retryScheduled = false;
    bool hungUp = false;       // the phone sent more than the program took
};

std::shared_ptr<PosixPty> PosixPty::start(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& cwd,
                                          const std::map<std::string, std::string>& environment,
                                          std::int64_t cols, std::int64_t rows)
{
    // Everything the child needs is made before the fork: after it only async-signal-safe calls
    // are allowed in a threaded process.
    std::vector<std::string> argumentText;
    argumentText.reserve(arguments.size() + 1);
    argumentText.push_back(executable);
    argumentText.insert(argumentText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& item : argumentText) {
        argv.push_back(item.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> environmentText;
    for (const auto& [name, value] : environment) {
        environmentText.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& item : environmentText) {
        envp.push_back(item.data());
    }
    envp.push_back(nullptr);
    const char* folder = cwd ? cwd->c_str() : nullptr;
    winsize size = windowSize(cols, rows);

    int masterFd = -1;
    const pid_t pid = ::forkpty(&masterFd, nullptr, nullptr, &size);
    if (pid < 0) {
        throw startError(errno);
    }
    if (pid == 0) {
        ::close_range(3, ~0U, 0);
        struct sigaction byDefault{};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &byDefault, nullptr);
        }
        sigset_t empty;
        sigemptyset(&empty);
        ::sigprocmask(SIG_SETMASK, &empty, nullptr);
        if (folder != nullptr && ::chdir(folder) != 0) {
            // The program starts in the inherited folder.
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::fcntl(masterFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(masterFd, F_SETFL, ::fcntl(masterFd, F_GETFL) | O_NONBLOCK);
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidFd < 0) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(masterFd);
        throw startError(error);
    }
    std::shared_ptr<PosixPty> pty(new PosixPty());
    pty->m_impl = std::make_shared<Impl>(pid, masterFd, pidFd);
    pty->m_pid = pid;
    return pty;
}

PosixPty::~PosixPty()
{
    // An owner that lets go of a running terminal without closing it still ends its program.
    if (!m_closeCalled.exchange(true)) {
        asio::post(m_impl->strand, [impl = m_impl] { impl->closeChild(); });
    }
}

void PosixPty::setHandlers(std::function<void(Data)> onOutput,
                           std::function<void(std::optional<std::int32_t>)> onExit)
{
    asio::post(m_impl->strand, [impl = m_impl, onOutput = std::move(onOutput), onExit = std::move(onExit)]() mutable {
        if (impl->closed || impl->delivering) {
            return;
        }
        impl->onOutput = std::move(onOutput);
        impl->onExit = std::move(onExit);
        impl->delivering = true;
        impl->watchEnd();
        impl->watchOutput();
    });
}

void PosixPty::write(Data bytes)
{
    if (bytes.empty()) {
        return;
    }
    if (!m_impl->input.admit(bytes.size())) {
        asio::post(m_impl->strand, [impl = m_impl] { impl->refuseInput(); });
        return;
    }
    asio::post(m_impl->strand, [impl = m_impl, bytes = std::move(bytes)]() mutable {
        impl->input.arrived();
        if (impl->exited) {
            impl->input.taken(bytes.size());
            return;
        }
        // Written synchronously: no write holds the last buffer between two of these.
        queueInput(impl->writes, std::move(bytes), false);
        if (!impl->retryScheduled) {
            impl->flushWrites();
        }
    });
}

void PosixPty::resize(std::int64_t cols, std::int64_t rows)
{
    asio::post(m_impl->strand, [impl = m_impl, size = windowSize(cols, rows)] {
        if (impl->exited || !impl->master.is_open()) {
            return;
        }
        ::ioctl(impl->master.native_handle(), TIOCSWINSZ, &size);
    });
}

void PosixPty::close()
{
    m_closeCalled = true;
    asio::post(m_impl->strand, [impl = m_impl] { impl->closeChild(); });
}

void PosixPty::pauseOutput()
{
    asio::post(m_impl->strand, [impl = m_impl] { impl->paused = true; });
}

void PosixPty::resumeOutput()
{
    asio::post(m_impl->strand, [impl = m_impl] {
        impl->paused = false;
        impl->watchOutput();
    });
}

} // namespace lw
