#include "host/app/instance_guard.h"

#include "platform/dispatch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

// Restores the process's umask when the bind is done.
class UmaskScope
{
public:
    explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskScope() { ::umask(m_previous); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t m_previous;
};

class Connection final : public InstanceConnection, public std::enable_shared_from_this<Connection>
{
public:
    Connection(Local::socket socket, std::shared_ptr<const InstanceServer::Handlers> handlers)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_handlers(std::move(handlers))
    {
    }

    void begin()
    {
        m_timer.expires_after(InstanceServer::lineTimeout);
        m_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error && !self->m_gotLine) {
                self->shut();
            }
        });
        asio::async_read_until(m_socket, asio::dynamic_buffer(m_input, InstanceServer::maxLineSize + 1), '\n',
                               [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
                                   self->lineRead(error, size);
                               });
    }

    void send(const PairLine& line) override
    {
        std::string text = writePairLine(line) + "\n";
        asio::post(m_socket.get_executor(), [self = shared_from_this(), text = std::move(text)]() mutable {
            self->m_output.push_back(std::move(text));
            if (self->m_output.size() == 1) {
                self->writeNext();
            }
        });
    }

    void close() override
    {
        asio::post(m_socket.get_executor(), [self = shared_from_this()] {
            self->m_closeWhenWritten = true;
            if (self->m_output.empty()) {
                self->shut();
            }
        });
    }

private:
    void lineRead(const boost::system::error_code& error, std::size_t size)
    {
        m_timer.cancel();
        if (error) {
            shut();
            return;
        }
        m_gotLine = true;
        const std::string word = m_input.substr(0, size - 1);
        m_input.erase(0, size);
        if (word == "reopen" && m_handlers->reopen) {
            Queue::main().async([reopen = m_handlers->reopen] { reopen(); });
            shut();
        } else if (word == "pair" && m_handlers->pair) {
            Queue::main().async([self = shared_from_this(), pair = m_handlers->pair] {
                auto lost = pair(self);
                asio::post(self->m_socket.get_executor(), [self, lost = std::move(lost)]() mutable {
                    self->m_lost = std::move(lost);
                    self->watchForHangUp();
                });
            });
        } else {
            shut();
        }
    }

    // The client sends nothing after its line: the read ends when it hangs up (or when it breaks
    // the rule by sending more, which ends the conversation the same way).
    void watchForHangUp()
    {
        if (m_shut) {
            reportLost();
            return;
        }
        m_socket.async_read_some(asio::buffer(m_scratch), [self = shared_from_this()](
                                                              const boost::system::error_code&, std::size_t) {
            self->shut();
        });
    }

    void writeNext()
    {
        asio::async_write(m_socket, asio::buffer(m_output.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              if (error) {
                                  self->shut();
                                  return;
                              }
                              self->m_output.pop_front();
                              if (!self->m_output.empty()) {
                                  self->writeNext();
                              } else if (self->m_closeWhenWritten) {
                                  self->shut();
                              }
                          });
    }

    void shut()
    {
        if (m_shut) {
            return;
        }
        m_shut = true;
        m_timer.cancel();
        boost::system::error_code ignored;
        m_socket.shutdown(Local::socket::shutdown_both, ignored);
        m_socket.close(ignored);
        m_output.clear();
        if (!m_closeWhenWritten) {
            reportLost();
        }
        // The watch behind it may hold this connection: drop it so neither keeps the other.
        m_lost = {};
    }

    void reportLost()
    {
        if (auto lost = std::exchange(m_lost, {})) {
            Queue::main().async(std::move(lost));
        }
    }

    Local::socket m_socket;
    asio::steady_timer m_timer;
    const std::shared_ptr<const InstanceServer::Handlers> m_handlers;
    std::string m_input;
    std::deque<std::string> m_output;
    char m_scratch[64] = {};
    std::function<void()> m_lost;
    bool m_gotLine = false;
    bool m_closeWhenWritten = false;
    bool m_shut = false;
};

class Server final : public InstanceServer
{
public:
    Server(Local::acceptor acceptor, Handlers handlers)
        : m_state(std::make_shared<State>(std::move(acceptor), std::move(handlers)))
    {
        asio::post(m_state->acceptor.get_executor(), [state = m_state] { acceptNext(state); });
    }

    ~Server() override
    {
        asio::post(m_state->acceptor.get_executor(), [state = m_state] {
            boost::system::error_code ignored;
            state->acceptor.close(ignored);
            state->retry.cancel();
        });
    }

private:
    struct State
    {
        State(Local::acceptor a, Handlers h)
            : acceptor(std::move(a)), retry(acceptor.get_executor()),
              handlers(std::make_shared<const Handlers>(std::move(h)))
        {
        }
        Local::acceptor acceptor;
        asio::steady_timer retry;
        // Shared with the connections, which may outlive the server.
        const std::shared_ptr<const Handlers> handlers;
    };

    static void acceptNext(const std::shared_ptr<State>& state)
    {
        state->acceptor.async_accept(
            nextIoContext(), [state](const boost::system::error_code& error, Local::socket socket) {
                if (error == asio::error::operation_aborted || !state->acceptor.is_open()) {
                    return;
                }
                if (error) {
                    // Out of descriptors, most likely: try again shortly rather than spin.
                    state->retry.expires_after(std::chrono::milliseconds{200});
                    state->retry.async_wait([state](const boost::system::error_code& waited) {
                        if (!waited) {
                            acceptNext(state);
                        }
                    });
                    return;
                }
                std::make_shared<Connection>(std::move(socket), state->handlers)->begin();
                acceptNext(state);
            });
    }

    std::shared_ptr<State> m_state;
};

} // namespace

std::filesystem::path instanceSocketPath(const std::filesystem::path& appFolder)
{
    return appFolder / "instance.sock";
}

std::optional<int> takeInstanceLock(const std::filesystem::path& appFolder)
{
    const auto path = appFolder / "instance.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "Couldn't open " + path.string());
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw std::system_error(error, std::generic_category(), "Couldn't lock " + path.string());
    }
    return fd;
}

int connectToInstance(const std::filesystem::path& appFolder, std::chrono::steady_clock::duration patience)
{
    const auto path = instanceSocketPath(appFolder).string();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::system_error(ENAMETOOLONG, std::generic_category(), path);
    }
    path.copy(address.sun_path, path.size());
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw std::system_error(errno, std::generic_category(), "socket");
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return fd;
        }
        const int error = errno;
        ::close(fd);
        // Missing or refusing: the instance holds the lock but has not bound yet.
        const bool starting = error == ENOENT || error == ECONNREFUSED || error == EAGAIN || error == EINTR;
        if (!starting || std::chrono::steady_clock::now() >= deadline) {
            throw std::system_error(error, std::generic_category(), "Couldn't reach the running Lanternwick");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{50});
    }
}

std::unique_ptr<InstanceServer> InstanceServer::start(const std::filesystem::path& appFolder, Handlers handlers)
{
    const auto path = instanceSocketPath(appFolder);
    // Left by a run that crashed; only the lock's holder gets here, so nobody is serving it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "Couldn't remove " + path.string());
    }
    Local::acceptor acceptor(ioContext());
    boost::system::error_code error;
    acceptor.open(Local(), error);
    if (!error) {
        const UmaskScope mask(0077);
        acceptor.bind(Local::endpoint(path.string()), error);
    }
    if (!error && ::chmod(path.c_str(), 0600) != 0) {
        error.assign(errno, boost::system::generic_category());
    }
    if (!error) {
        acceptor.listen(Local::socket::max_listen_connections, error);
    }
    if (error) {
        throw std::system_error(error.value(), std::generic_category(), "Couldn't serve " + path.string());
    }
    return std::make_unique<Server>(std::move(acceptor), std::move(handlers));
}

} // namespace lw
