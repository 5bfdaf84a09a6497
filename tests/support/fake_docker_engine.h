#pragma once

// A stand-in for a Docker engine: HTTP/1.1 on a unix socket. Every connection's request (the
// header and a body of its Content-Length) is recorded raw; the handler's bytes are sent as the
// reply and the connection is closed. A handler that answers nothing keeps the connection open and
// silent until the engine is destroyed. Each connection is served on a thread of its own.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lw::test {

class FakeDockerEngine
{
public:
    using Handler = std::function<std::optional<std::string>(const std::string& request)>;

    // Listens at `socket` (its folder must exist; the path must fit an address).
    FakeDockerEngine(std::filesystem::path socket, Handler handler);
    // The same canned reply for every request.
    FakeDockerEngine(std::filesystem::path socket, std::string reply);
    ~FakeDockerEngine();
    FakeDockerEngine(const FakeDockerEngine&) = delete;
    FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

    const std::filesystem::path& socket() const { return m_socket; }
    // The raw requests in the order they were read.
    std::vector<std::string> requests() const;

    // "HTTP/1.1 <status> <reason>\r\n", a Content-Length header and the body.
    static std::string reply(int status, const std::string& body, const std::string& reason = "OK");

private:
    void acceptLoop();
    void serve(int connection);

    std::filesystem::path m_socket;
    Handler m_handler;
    int m_listener = -1;
    int m_stop[2] = {-1, -1}; // written once at destruction; every poll watches the read end
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;     // guarded by m_lock
    std::vector<std::thread> m_connections; // guarded by m_lock
    std::thread m_acceptor;
};

} // namespace lw::test
