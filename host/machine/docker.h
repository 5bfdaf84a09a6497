#pragma once
// The local Docker engines: where their sockets are, one HTTP/1.1 exchange with an engine over its
// unix socket (a hand-written request, the reply read to the end of the connection), and the
// container calls built on it. No HTTP library and no docker program: the engine API needs four
// requests, and its replies are taken apart by the small rules below.
//
// Everything in namespace `docker` is a pure function or a blocking exchange that shares nothing,
// so any thread may call it, many at once. The exchange blocks its thread for as long as the
// socket waits (up to the time-out per receive): call it from the blocking pool.

#include "host/machine/machine_services.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

namespace docker {

// The engine API version every path is sent under.
inline constexpr std::string_view apiPrefix = "/v1.41";
// A reply is read until the engine closes, or until more than this much is held.
inline constexpr std::size_t replyLimit = 20'971'520;
// One receive's buffer.
inline constexpr std::size_t receiveSize = 65'536;

// Where the engines' sockets are looked for. Production: the user's home folder, the user's
// runtime folder and the system sockets; tests point them at fixture folders.
struct EngineLocations
{
    std::string home;                            // colima, OrbStack and Docker Desktop live under it
    std::string systemSocket = "/var/run/docker.sock"; // the "docker" engine
    // $XDG_RUNTIME_DIR, where rootless Docker and rootless Podman put their sockets; empty when
    // the session has none (then neither is looked for).
    std::string runtimeDir;
    std::string podmanRootSocket = "/run/podman/podman.sock"; // Podman's system service
};

// The locations of the user the host runs as.
EngineLocations defaultLocations();

// The engines whose socket file exists: every colima profile (sorted by name), then OrbStack,
// Docker Desktop and the system engine, then the Linux engines: Docker Desktop for Linux
// ("desktop-linux"), rootless Docker ("rootless"), rootless Podman ("podman") and Podman's system
// service ("podman-root"); each unless an earlier engine has the same path text.
std::vector<DockerEngine> findEngines(const EngineLocations& where);

// One engine's answer; `status` is 0 when the status line cannot be read.
struct Answer
{
    std::int64_t status = 0;
    Data body;
    friend bool operator==(const Answer&, const Answer&) = default;
};

// The whole request text: method, versioned path, the fixed headers, a length for a body (and
// "Content-Length: 0" for a method other than GET without one), the blank line and the body.
std::string requestText(std::string_view method, std::string_view path, const std::optional<Data>& body);

// Takes a whole reply apart: absent without the blank line that ends the header; else the status
// (the second space-separated word of the header text) and the body, dechunked when the header
// says "transfer-encoding: chunked".
std::optional<Answer> readReply(std::span<const std::uint8_t> reply);

// Decodes a chunked body as far as it goes: a bad size line or the last (0) chunk ends it, and a
// cut-off chunk gives the bytes that are there.
Data dechunk(std::span<const std::uint8_t> body);

// The most JSON text (escapes included) the log lines of one reply take: the newest lines that
// fit are kept, so logs of control characters or long lines still arrive, cut at their start.
inline constexpr std::size_t maxLogTextBytes = 16 * 1024 * 1024 - 64 * 1024;

// The text of a logs reply: the payloads of its 8-byte-header frames joined, or the whole body
// when it is not framed (a container with a terminal); then decoded as UTF-8, invalid bytes
// becoming U+FFFD; then cut to its last part that fits maxLogTextBytes.
std::string demuxLogs(std::span<const std::uint8_t> body);

// One exchange on the engine's socket. Each receive and the send wait at most the whole seconds
// of `timeout`. Absent when there was no answer: no socket, a path too long for an address, no
// listener, a short send, or a reply without a header end.
std::optional<Answer> request(const std::string& socket, std::string_view method, std::string_view path,
                              const std::optional<Data>& body, double timeout);

// The id as one path segment: every byte outside A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string pathSegment(std::string_view id);

// The refusal of a container id that is "." or "..": such a segment stays unencoded and the
// engine's path would name another resource ("/containers/..?force=1").
inline constexpr std::string_view notAContainerSentence = "That isn't a container id.";

// One element of an engine's container list as a row; absent without a string "Id".
std::optional<ContainerRow> containerRow(const nlohmann::json& element, const std::string& context);

// Running rows first, then by project (absent as ""), then by name; texts by code points.
bool containerOrder(const ContainerRow& a, const ContainerRow& b);

// The rows of one engine's list reply; empty unless the status is exactly 200 and the body a JSON
// array of objects.
std::vector<ContainerRow> containerRows(const std::optional<Answer>& answer, const std::string& context);

// The reply to a container action's answer: ok for 200-299 and 304, else the engine's "message",
// else "Docker said <status>"; "Docker didn't answer" without an answer.
Reply actionReply(const std::optional<Answer>& answer);

} // namespace docker

// The Docker service over the local engines' sockets.
class DockerClient final : public Docker
{
public:
    // Looks the engines up afresh on every call, at `where` (production: defaultLocations()).
    explicit DockerClient(std::function<docker::EngineLocations()> where = docker::defaultLocations);

    std::vector<ContainerRow> containers() override;
    Reply perform(const std::string& id, const std::string& context, ContainerAction action) override;
    Reply logs(const std::string& id, const std::string& context, std::int64_t lines) override;
    std::vector<DockerEngine> engines() override;

private:
    std::optional<DockerEngine> engineNamed(const std::string& context);

    std::function<docker::EngineLocations()> m_where;
};

} // namespace lw
