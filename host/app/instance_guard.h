#pragma once

// One running host per user. A second host would remove and take over the first one's hook
// socket and listen on another port, so the first process holds a lock for its whole life and
// serves a private socket beside it; later launches talk to it instead of starting a host:
//
//   <app folder>/instance.lock   flock(LOCK_EX | LOCK_NB), held until the process ends
//   <app folder>/instance.sock   0600 in the 0700 app folder: only this user reaches it
//
// A connection sends one line of at most 64 bytes: "reopen" (bring the app forward) or "pair"
// (see PairWatch); anything else, a longer line, or no line within a few seconds closes it.
//
// Thread-safety: InstanceServer's members may be called from any thread; its handlers run on
// the main queue. InstanceConnection::send and close may be called from any thread.

#include "host/app/pairing/pair_lines.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace lw {

// Takes the instance lock in `appFolder`: the open descriptor (close-on-exec, so programs the
// host starts do not keep it), to be kept open for the life of the process, or none when another
// process holds it. Throws std::system_error when the lock file cannot be opened.
std::optional<int> takeInstanceLock(const std::filesystem::path& appFolder);

std::filesystem::path instanceSocketPath(const std::filesystem::path& appFolder);

// Connects to the running instance's socket, retrying for up to `patience` while it is still
// starting (it holds the lock before it binds, and a loaded machine can take seconds between
// the two; the lock shows it is alive, so waiting is safe). Returns a connected blocking descriptor; throws
// std::system_error when no connection could be made in time.
int connectToInstance(const std::filesystem::path& appFolder,
                      std::chrono::steady_clock::duration patience = std::chrono::seconds{10});

// The instance's side of one "pair" connection.
class InstanceConnection
{
public:
    virtual ~InstanceConnection() = default;
    // Writes the line and its "\n" after the lines sent before it.
    virtual void send(const PairLine& line) = 0;
    // Closes once everything sent is written.
    virtual void close() = 0;
};

class InstanceServer
{
public:
    struct Handlers
    {
        // "reopen": on the main queue.
        std::function<void()> reopen;
        // "pair": on the main queue, with the connection to answer on. The returned function is
        // called on the main queue when the connection is lost before the instance closed it.
        std::function<std::function<void()>(std::shared_ptr<InstanceConnection>)> pair;
    };

    // Only the lock's holder may call this: removes a socket left by an earlier run, binds the
    // socket under umask 0077 (so it is never reachable by others, not even for a moment), makes
    // it 0600 and accepts on the I/O pool. Throws std::system_error when it cannot bind.
    static std::unique_ptr<InstanceServer> start(const std::filesystem::path& appFolder, Handlers handlers);

    virtual ~InstanceServer() = default;

    // How long a connection may take to send its line: a client that never sends is dropped.
    static constexpr std::chrono::seconds lineTimeout{5};
    // Longer than either word; a longer line is refused before it is stored.
    static constexpr std::size_t maxLineSize = 64;
};

} // namespace lw
