#include "tests/support/fake_docker_engine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw::test {

namespace {

// Waits until `fd` is readable or the stop pipe is written; true for readable.
bool waitReadable(int fd, int stop)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && (fds[1].revents == 0) && (fds[0].revents != 0);
    }
}

// The request's length once its header (and a Content-Length body) is complete, else 0.
std::size_t completeLength(const std::string& data)
{
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) {
        return 0;
    }
    std::size_t length = 0;
    const std::string header = data.substr(0, end);
    const std::string key = "Content-Length: ";
    const std::size_t at = header.find(key);
    if (at != std::string::npos) {
        length = std::stoul(header.substr(at + key.size()));
    }
    return data.size() >= end + 4 + length ? end + 4 + length : 0;
}

} // namespace

FakeDockerEngine::FakeDockerEngine(std::filesystem::path socket, std::string canned)
    : FakeDockerEngine(std::move(socket), [canned = std::move(canned)](const std::string&) { return canned; })
{
}

FakeDockerEngine::FakeDockerEngine(std::filesystem::path socket, Handler handler)
    : m_socket(std::move(socket)), m_handler(std::move(handler))
{
    if (::pipe2(m_stop, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_socket.string();
    // Up to the whole field without a terminating zero, which Linux accepts, so a test can listen
    // where the client must refuse to connect.
    if (m_listener < 0 || path.size() > sizeof address.sun_path) {
        throw std::runtime_error("can't make the fake engine's socket at " + path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    ::unlink(path.c_str());
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0) {
        throw std::runtime_error("can't listen at " + path + ": " + std::strerror(errno));
    }
    m_acceptor = std::thread([this] { acceptLoop(); });
}

FakeDockerEngine::~FakeDockerEngine()
{
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(m_stop[1], &byte, 1);
    m_acceptor.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(m_lock);
        connections.swap(m_connections);
    }
    for (auto& connection : connections) {
        connection.join();
    }
    ::close(m_listener);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
    ::unlink(m_socket.c_str());
}

std::vector<std::string> FakeDockerEngine::requests() const
{
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::string FakeDockerEngine::reply(int status, const std::string& body, const std::string& reason)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n\r\n" + body;
}

void FakeDockerEngine::acceptLoop()
{
    while (waitReadable(m_listener, m_stop[0])) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        std::lock_guard lock(m_lock);
        m_connections.emplace_back([this, connection] { serve(connection); });
    }
}

void FakeDockerEngine::serve(int connection)
{
    std::string request;
    char buffer[4096];
    while (completeLength(request) == 0 && waitReadable(connection, m_stop[0])) {
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    {
        std::lock_guard lock(m_lock);
        m_requests.push_back(request);
    }
    if (const auto answer = m_handler(request)) {
        std::size_t sent = 0;
        while (sent < answer->size()) {
            const ssize_t n = ::send(connection, answer->data() + sent, answer->size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break; // the client stopped reading (a reply over its limit)
            }
            sent += static_cast<std::size_t>(n);
        }
    } else {
        // Silent: held open until the engine goes away.
        while (waitReadable(connection, m_stop[0])) {
            if (::recv(connection, buffer, sizeof buffer, 0) <= 0) {
                break;
            }
        }
    }
    ::close(connection);
}

} // namespace lw::test
