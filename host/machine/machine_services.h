#pragma once

// What the host server asks of machine control and terminals: one small interface per service,
// each operation with the arguments and result the host server relies on. The host server holds
// one implementation of each (HostServices, host/server/services.h); a service not built yet is an
// empty slot there.
//
// Calling conventions, for every interface here:
//  - An operation returning a value blocks until it has it (it may run commands or talk to a
//    local socket for seconds): call it from the blocking pool (Queue::global()), never from the
//    main queue, an I/O thread or a link's strand.
//  - A `Reply` result is `ok` or the operation's own result kind, or an error with one plain
//    sentence; operations never throw, except where noted.
//  - Listings give what they found (an error of the program's own may give an empty or partial
//    list), but a listing whose source could not be read at all (its program could not be
//    started, /proc could not be opened) throws ListingUnavailable: an empty list would tell the
//    phone there is nothing there.
//  - Numbers chosen by the phone (cols, rows, limit, maxBytes, maxWidth, lines) arrive unchecked;
//    each implementation bounds them.
//
// Thread-safety: every implementation may be called from several threads at once.

#include "kit/model/rows.h"
#include "kit/model/value.h"
#include "kit/wire/call.h"
#include "kit/wire/call_payload.h"
#include "kit/wire/packet.h"
#include "kit/wire/reply.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The one sentence of every call whose service is missing, or whose operation this host doesn't
// offer yet.
inline constexpr std::string_view notAvailableYet = "This isn't available on this host yet.";

// Reply::error with notAvailableYet.
inline Reply notAvailableReply()
{
    return ReplyCase::Error{std::string(notAvailableYet)};
}

// A phone that reads slowly costs the host at most streamChannelBound bytes per terminal or
// forward. Most of it is frames waiting to be sent on the channel, which may hold up to
// streamFrameBudget bytes: a read whose frame may hold up to `frame` bytes starts only while the
// waiting frames and that one together fit the budget (streamHasRoom), so the channel pauses
// before crossing it, not after; it reads again once no more than streamResumeAt wait (well
// below, so each frame that leaves does not undo the pause). The rest is what the channel holds
// besides its frames: its socket or terminal, a queue entry and a handler per frame, and the
// allocator's per-thread caches its traffic fills (30 to 80 KiB, measured by
// bench/slow_consumer.sh). Without the bound a program writing faster than the phone reads
// (`yes`, a large download over the relay) would make the host queue its output without end
// until the link gave up on the phone.
inline constexpr std::size_t streamChannelBound = 4 * 1024 * 1024;
inline constexpr std::size_t streamFrameBudget = streamChannelBound - 128 * 1024;
inline constexpr bool streamHasRoom(std::size_t unsent, std::size_t frame)
{
    return unsent + frame <= streamFrameBudget;
}
inline constexpr std::size_t streamResumeAt = 1024 * 1024;

// The other direction: bytes from the phone waiting to be typed into a terminal's program or
// written to a forward's far end. A phone can send them far faster than a program that is busy
// (or never reads, like `sleep`) takes them, and the link cannot stop one channel without
// stopping the whole connection, so a channel keeps at most streamChannelBound of them and is
// closed (the phone hears channelClosed) when the phone sends past that; a person typing or
// pasting never comes near it.
//
// What is counted is what queuing costs, not only the bytes: until a packet reaches the
// channel's strand it also holds its own buffer, the handler that carries it and a queue entry
// (packetCost), and once there its bytes join the channel's last buffer (queueInput), so a phone
// sending one byte per packet queues bytes, not a buffer and an entry for each.
//
// Thread-safety: admit() from the thread that receives the phone's bytes, arrived() and taken()
// from the channel's own strand; they may run at once.
class InputBacklog
{
public:
    static constexpr std::size_t packetCost = 256;

    // Counts `size` more waiting bytes, with packetCost for the packet, and answers true while
    // they fit the bound. Past it, answers false, now and for every later call: the channel
    // must close, and the bytes are not kept.
    bool admit(std::size_t size)
    {
        if (m_overflowed.load()) {
            return false;
        }
        const std::size_t cost = size + packetCost;
        if (m_waiting.fetch_add(cost) + cost > streamChannelBound) {
            m_waiting.fetch_sub(cost);
            m_overflowed.store(true);
            return false;
        }
        return true;
    }
    // An admitted packet reached the channel's strand: only its bytes wait from now on.
    void arrived() { m_waiting.fetch_sub(packetCost); }
    // `size` admitted bytes were written or dropped.
    void taken(std::size_t size) { m_waiting.fetch_sub(size); }
    std::size_t waiting() const { return m_waiting.load(); }

private:
    std::atomic<std::size_t> m_waiting{0};
    std::atomic<bool> m_overflowed{false};
};

// Adds a packet's bytes to a channel's writes: into the last buffer while it is short, else as
// a buffer of its own. `lastInUse`: the last buffer is being written and must not move.
inline void queueInput(std::deque<Data>& writes, Data bytes, bool lastInUse)
{
    constexpr std::size_t mergeBelow = 64 * 1024;
    if (!writes.empty() && !lastInUse && writes.back().size() < mergeBelow) {
        writes.back().insert(writes.back().end(), bytes.begin(), bytes.end());
    } else {
        writes.push_back(std::move(bytes));
    }
}

// The phone of one connection, as its terminals and forwards send to it. The host server builds
// it over a weak reference to the connection: every member does nothing once that is gone. Any
// thread.
class PhoneSender
{
public:
    virtual ~PhoneSender() = default;
    // One packet (an event) to the phone.
    virtual void send(Packet packet) = 0;
    // Stream bytes on the channel. Answers how many bytes the channel's frames waiting to be sent
    // hold, these included (0 once the connection is gone).
    virtual std::size_t sendStream(std::uint32_t channel, Data bytes) = 0;
    // Runs `drained` once, on no particular thread, when the channel's waiting frames hold no
    // more than `level` bytes (at once when that is so already); never once the connection is gone.
    virtual void whenDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained) = 0;
};

// A listing's source could not be read at all; what() is the sentence the phone is shown.
class ListingUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The process table. One sampler for the whole host: CPU percentages are measured since its
// previous sample, whoever asked.
class ProcessSampler
{
public:
    virtual ~ProcessSampler() = default;
    // At most `limit` rows, sorted by memory or by CPU as asked. Throws ListingUnavailable when
    // the process table can't be read.
    virtual std::vector<ProcessRow> sample(bool sortByMemory, std::int64_t limit) = 0;
};

// The user's service jobs.
class ServiceControl
{
public:
    virtual ~ServiceControl() = default;
    // The jobs of the user's login domain; system and application jobs only when asked.
    virtual std::vector<ServiceRow> listServices(bool includeSystem) = 0;
    // `ok`, or an error with the command's text.
    virtual Reply serviceControl(const std::string& label, ServiceAction action) = 0;
};

class PowerControl
{
public:
    virtual ~PowerControl() = default;
    virtual Reply powerAction(PowerAction action) = 0;
};

class FileAccess
{
public:
    virtual ~FileAccess() = default;
    // `files` with the folder's entries (a leading "~" expanded), or an error.
    virtual Reply listFiles(const std::string& path) = 0;
    // `data` with at most maxBytes bytes from the start of the file, or an error.
    virtual Reply readFile(const std::string& path, std::int64_t maxBytes) = 0;
    // Replaces the file's content atomically, creating its folder; `ok` or an error.
    virtual Reply writeFile(const std::string& path, const Data& data) = 0;
};

class PortListing
{
public:
    virtual ~PortListing() = default;
    // The listening TCP ports, one row per port and process. Also feeds the port count. Throws
    // ListingUnavailable when the listing program can't be started.
    virtual std::vector<PortRow> listPorts() = 0;
};

class SoftwareUpdates
{
public:
    virtual ~SoftwareUpdates() = default;
    virtual UpdatesInfo checkUpdates() = 0;
    // The same answer handed to `done`, exactly once, on whichever thread has it. A caller who
    // joins a check already running returns at once and holds no thread while it waits. Throws
    // only before `done` is kept, so `done` is then never called. By default the check runs on
    // the calling thread.
    virtual void checkUpdatesThen(std::function<void(UpdatesInfo)> done) { done(checkUpdates()); }
};

class ScreenCapture
{
public:
    virtual ~ScreenCapture() = default;
    // `image` with a JPEG picture of the screen at most maxWidth pixels wide, or an error.
    virtual Reply captureScreen(std::int64_t maxWidth) = 0;
    // Whether a picture can be taken at all (a display can be opened), asked afresh each time;
    // the host lists the "screen" capability only then.
    virtual bool displayAvailable() = 0;
};

// One local Docker engine.
struct DockerEngine
{
    std::string name;   // sent back by the phone as a container call's `context`
    std::string socket; // absolute path of the engine's unix socket
    friend bool operator==(const DockerEngine&, const DockerEngine&) = default;
};

class Docker
{
public:
    virtual ~Docker() = default;
    // The containers, running or not, of every local engine. Also feeds the container counts.
    virtual std::vector<ContainerRow> containers() = 0;
    // `ok`, or an error with the engine's message.
    virtual Reply perform(const std::string& id, const std::string& context, ContainerAction action) = 0;
    // `text` with the last lines of the container's log, or an error.
    virtual Reply logs(const std::string& id, const std::string& context, std::int64_t lines) = 0;
    // The engines whose socket exists, looked for afresh; the host lists the "docker" capability
    // when there is one.
    virtual std::vector<DockerEngine> engines() = 0;
};

// tmux sessions, without a terminal.
class TmuxSessions
{
public:
    virtual ~TmuxSessions() = default;
    // Empty when no tmux server runs or tmux fails; throws ListingUnavailable when tmux can't be
    // started (not installed, or no descriptor or process to start it with). Also feeds the tmux
    // session count.
    virtual std::vector<TmuxSession> listSessions() = 0;
    // A detached session, in the expanded path when one is given.
    virtual Reply newSession(const std::string& name, const std::optional<std::string>& path) = 0;
    virtual Reply killSession(const std::string& name) = 0;
    // Types the keys literally into the target, then presses Enter when asked.
    virtual Reply sendKeys(const std::string& target, const std::string& keys, bool enter) = 0;
};

// One program running on a pseudo-terminal.
class Pty
{
public:
    virtual ~Pty() = default;
    // Installs both callbacks; nothing is delivered before this, and output or an end that came
    // earlier is delivered then, in order. `onExit` gets the exit status, absent when a signal
    // ended the program. Both run on the terminal's own strand.
    virtual void setHandlers(std::function<void(Data)> onOutput,
                             std::function<void(std::optional<std::int32_t>)> onExit) = 0;
    // Types the bytes into the program, in order; dropped once it has ended. Never blocks. Past
    // the channel's InputBacklog bound the program is hung up on as by close(), except that its
    // end is still reported (so the phone hears channelClosed).
    virtual void write(Data bytes) = 0;
    // Sets the window size (each value held to 0...65,535); ignored once ended. Never blocks.
    virtual void resize(std::int64_t cols, std::int64_t rows) = 0;
    // When the program still runs: SIGHUP, and SIGKILL 2 s later if it has not ended. No
    // callback runs afterwards. Never blocks.
    virtual void close() = 0;
    // Stops reading the program's output (the phone is behind), or reads it again. While
    // stopped, a program that writes more than the terminal holds simply waits. Never blocks.
    virtual void pauseOutput() = 0;
    virtual void resumeOutput() = 0;
};

// The terminals of one phone connection, numbered from 1 on its stream channels.
class TerminalHub
{
public:
    // Gives the tmux target of a run id, absent for an unknown run or one not in tmux.
    using RunTargetLookup = std::function<std::optional<std::string>(const std::string& runId)>;

    virtual ~TerminalHub() = default;
    // Starts a terminal on the target, registers it and answers `channel`, or an error.
    virtual Reply open(const TerminalTarget& target, std::int64_t cols, std::int64_t rows,
                       RunTargetLookup runTarget) = 0;
    // Unknown channels are ignored.
    virtual void resize(std::uint32_t channel, std::int64_t cols, std::int64_t rows) = 0;
    // Gives the terminal the next channel and keeps it. Once closeAll() has run, closes it at once
    // and answers 0, a channel no terminal has.
    virtual std::uint32_t registerPty(std::shared_ptr<Pty> pty) = 0;
    // Takes the channel's terminal out of the hub, without closing it; null when unknown. The
    // host server closes it afterwards, and since its entry is gone its end sends no
    // channelClosed (the phone closed it itself).
    virtual std::shared_ptr<Pty> takePty(std::uint32_t channel) = 0;
    // Sends terminal output to the phone on the channel; pauses the terminal while another
    // delivery would not fit the channel's bound (streamHasRoom).
    virtual void sendOutput(Data bytes, std::uint32_t channel) = 0;
    // A terminal ended by itself: removes it and, when it was still there, sends channelClosed
    // with the exit status.
    virtual void terminalExited(std::uint32_t channel, std::optional<std::int32_t> exitCode) = 0;
    // Takes every terminal out, then closes each; no events.
    virtual void closeAll() = 0;
    // Phone input for the channel's terminal; unknown channels are ignored.
    virtual void write(std::uint32_t channel, const Data& bytes) = 0;
};

// Makes terminal hubs and pseudo-terminals.
class Terminals
{
public:
    virtual ~Terminals() = default;
    // A hub for one connection, sending through `send`.
    virtual std::shared_ptr<TerminalHub> makeHub(std::shared_ptr<PhoneSender> send) = 0;
    // Starts `executable` (a full path; `arguments` without it) on a new pseudo-terminal. Throws
    // std::system_error when the terminal or the process cannot be made; its code's message is
    // the reason shown to the phone.
    virtual std::shared_ptr<Pty> startPty(const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::optional<std::string>& cwd,
                                          const std::map<std::string, std::string>& environment,
                                          std::int64_t cols, std::int64_t rows) = 0;
};

// One TCP connection from the phone to 127.0.0.1 on a stream channel.
class PortForward
{
public:
    virtual ~PortForward() = default;
    // Connects; bytes sent before the connection is ready wait, in order. `onClose` runs once,
    // when the connection ends for any reason (also after close() or cancel()).
    virtual void start(std::function<void()> onClose) = 0;
    // Bytes from the phone; empty bytes close the sending half. Past the channel's InputBacklog
    // bound the connection ends (and onClose runs).
    virtual void send(Data bytes) = 0;
    // Ends the connection (the phone asked).
    virtual void close() = 0;
    // Ends the connection (the phone's connection is gone).
    virtual void cancel() = 0;
};

class PortForwarding
{
public:
    virtual ~PortForwarding() = default;
    // A forward to 127.0.0.1:port on the channel, not yet started, sending through `send`. It
    // stops reading from the local server while another read would not fit the channel's bound
    // (streamHasRoom).
    virtual std::shared_ptr<PortForward> makeForward(std::uint16_t port, std::uint32_t channel,
                                                     std::shared_ptr<PhoneSender> send) = 0;
};

} // namespace lw
