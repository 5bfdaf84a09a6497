#pragma once
// A raw client of the hub's hook socket for tests: one request line sent as the hook client
// sends it, then the answer read until the host closes the connection.
//
// Thread-safety: one thread per client.

#include "host/agents/hooks/hook_server.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lw::test {

// One connection to the hook socket, as the hook client makes it.
class HookClient
{
public:
    HookClient(const std::filesystem::path& socket, const std::string& event, const nlohmann::json& payload)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        }
        std::string_view line = m_line = hookRequestLine({event, payload});
        while (!line.empty()) {
            const ssize_t n = ::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error(std::string("send: ") + std::strerror(errno));
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ~HookClient() { hangUp(); }
    HookClient(const HookClient&) = delete;
    HookClient& operator=(const HookClient&) = delete;

    // Everything the host sends until it closes the connection.
    std::string answer()
    {
        std::string bytes;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return bytes;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // As when the hook client is killed: the kernel closes its socket.
    void hangUp()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
    std::string m_line;
};

} // namespace lw::test
