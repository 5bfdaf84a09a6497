#pragma once

// The hook socket: where the agents' hook commands (this executable run with `--hook <event>`,
// hook_client.h) reach the running host. One connection carries one request line, a JSON object
// {"event": <string>, "payload": <object>} followed by a line feed, and gets back at most one
// answer line before the host closes it.
//
//   socket   <app folder>/hook.sock, mode 0600, never in the abstract namespace
//   request  read until its first line feed, 5 s of silence, the client closing its side, or more
//            than 4 MiB collected; what arrived is then judged as it is
//   answer   the handler's bytes plus one line feed, or nothing; the connection closes either way
//
// Thread-safety: HookServer's members are called from one owner thread (the agent hub). A
// HookResponder may be copied and called from any thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

// <app folder>/hook.sock, without touching the disk. Throws FileError when there is no home.
std::filesystem::path hookSocketPath();

// One valid request.
struct HookRequest
{
    std::string event;
    nlohmann::json payload; // always an object
};

// Deeper JSON than this is refused before it is decoded, so writing it again (which recurses)
// cannot exhaust the stack.
inline constexpr int hookJsonDepthLimit = 256;

// Reads what one connection sent: the first non-empty line (pieces between line feeds; bytes
// after that line are ignored) as JSON. Absent when there is no line, the line is not a JSON
// object within the depth limit, "event" is not a string or "payload" not an object. Other keys
// are ignored.
std::optional<HookRequest> readHookRequest(std::string_view received);

// The request line a client sends: the object written compactly, then a line feed.
std::string hookRequestLine(const HookRequest& request);

// True when `text` opens no more than `limit` arrays and objects inside one another (counted
// outside strings; the text need not be valid JSON).
bool jsonDepthWithin(std::string_view text, int limit);

// The answer side of one held request. Copies share one connection.
class HookResponder
{
public:
    struct Connection;
    explicit HookResponder(std::shared_ptr<Connection> connection);

    // Sends `answer` plus a line feed when given, then closes the connection. Only the first call
    // has an effect; later ones (a late time-out after the phone answered) do nothing. A client
    // that has gone away costs nothing: sends never raise SIGPIPE.
    void operator()(std::optional<std::string> answer) const;

    // `fn` runs once when the client hangs up before the answer was sent (at once, on the calling
    // thread, when that already happened; otherwise on an I/O thread, where it must not block).
    // Never after the answer, never twice. A request whose client closed its sending side to end
    // it cannot be told apart from a hang-up, so for such a request `fn` never runs.
    void onHangUp(std::function<void()> fn) const;

    // The pid of the client's process as the kernel saw it at the connection; 0 when unknown.
    std::int32_t peerPid() const;

private:
    std::shared_ptr<Connection> m_connection;
};

class HookServer
{
public:
    // Runs on an I/O thread for each valid request; must not block (hand the work to a queue).
    using OnRequest = std::function<void(std::string event, nlohmann::json payload, HookResponder respond)>;

    struct Options
    {
        // Empty: hookSocketPath(), with the app folder created when missing.
        std::filesystem::path socketPath;
        // A connection silent this long is judged on what it sent so far.
        std::chrono::milliseconds silence = std::chrono::seconds{5};
        // Reading stops once more than this was collected (the last read may add 64 KiB).
        std::size_t requestLimit = 4 * 1024 * 1024;
    };

    HookServer();
    explicit HookServer(Options options);
    // Stops listening and waits until no new request will reach the handler; connections already
    // handed over stay with their responders. The socket file stays.
    ~HookServer();
    HookServer(const HookServer&) = delete;
    HookServer& operator=(const HookServer&) = delete;

    // Before start(). A valid request that arrives with no handler is closed without an answer.
    void setOnRequest(OnRequest onRequest);

    // Removes whatever file is at the socket's path, binds a new socket there with mode 0600 and
    // listens. False, and nothing listens, when the path does not fit a socket address, the app
    // folder cannot be made, or the bind or listen fails; clients then find no host and the agents
    // ask in their own terminals. Once.
    bool start();

    // The path bound by start(); empty before.
    const std::filesystem::path& socketPath() const;

    struct State; // the listening side, shared with its pending accepts and connections

private:
    std::shared_ptr<State> m_state;
};

} // namespace lw
