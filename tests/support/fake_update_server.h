#pragma once
// A stand-in for the update service: HTTPS on 127.0.0.1 at a port of its own choosing,
// with a certificate the test makes. Each path answers what the test set for it (status,
// body, a Location header, a delay before the answer, or a body without end); any other path
// answers 404. Every
// request is recorded.
//
// Thread-safety: every member may be called from any thread. The server runs on a thread
// of its own; destroying it closes every connection.
// (Beast lives only in fake_update_server.cpp.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::test {

class FakeUpdateServer
{
public:
    struct Route
    {
        unsigned status = 200;
        std::string body;
        std::optional<std::string> location;
        std::chrono::milliseconds delay{0};
        // Instead of `body`: zeros without end, as fast as the client takes them.
        bool endless = false;
        // Instead of `body`: one byte of it at a time, this long apart, for ever.
        std::chrono::milliseconds trickle{0};
    };

    struct Request
    {
        std::string target;
        std::string cacheControl;
    };

    FakeUpdateServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    std::uint16_t port() const;
    // "https://127.0.0.1:<port>"
    std::string base() const;

    void setRoute(const std::string& path, Route route);
    void removeRoute(const std::string& path);
    std::vector<Request> requests() const;
    // How many requests asked for `path`.
    int count(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace lw::test
