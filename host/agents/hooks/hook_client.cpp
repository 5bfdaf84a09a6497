#include "host/agents/hooks/hook_client.h"

#include "host/agents/hooks/hook_server.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw {

namespace {

constexpr std::size_t chunkSize = 65536;

// Everything from `fd` to its end; absent on a read error.
std::optional<std::string> readToEnd(int fd)
{
    std::string bytes;
    char buffer[chunkSize];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

bool writeAll(int fd, std::string_view bytes, bool socket)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a host that went away must not end the client with SIGPIPE.
        const ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

class Socket
{
public:
    Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// The exchange itself; every early return is the silent end.
void forward(const std::string& event, const std::filesystem::path& path)
{
    const std::optional<std::string> input = readToEnd(STDIN_FILENO);
    if (!input || !jsonDepthWithin(*input, hookJsonDepthLimit)) {
        return;
    }
    nlohmann::json payload = nlohmann::json::parse(*input, nullptr, /*allow_exceptions=*/false);
    if (!payload.is_object()) {
        return;
    }
    std::string line;
    try {
        line = hookRequestLine({event, std::move(payload)});
    } catch (const nlohmann::json::exception&) {
        return; // an event name that is not UTF-8 cannot be written as JSON
    }

    // A path longer than the address holds is refused: the cut path would name another file.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& native = path.native();
    if (native.empty() || native.size() + 1 > sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, native.c_str(), native.size() + 1);

    Socket socket;
    if (socket.fd() < 0) {
        return;
    }
    int connected;
    do {
        connected = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || !writeAll(socket.fd(), line, /*socket=*/true)) {
        return;
    }
    // The host closes the connection after its answer (or without one); an error ends it too.
    std::string answer;
    char buffer[chunkSize];
    for (;;) {
        const ssize_t n = ::read(socket.fd(), buffer, sizeof buffer);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (!answer.empty()) {
        writeAll(STDOUT_FILENO, answer, /*socket=*/false);
    }
}

} // namespace

int runHookClient(const std::string& event, const std::filesystem::path& socket)
{
    try {
        forward(event, socket);
    } catch (...) {
        // Out of memory and the like: still silent, still status 0.
    }
    return 0;
}

int runHookClient(const std::string& event)
{
    std::filesystem::path socket;
    try {
        socket = hookSocketPath();
    } catch (...) {
        return 0;
    }
    return runHookClient(event, socket);
}

} // namespace lw
