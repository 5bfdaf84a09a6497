#pragma once

// The call dispatcher: answers every call a connected phone sends with exactly one reply.
//
// The 44 calls fall into two rules (callRule). The 23 read calls, which only look or touch
// nothing but the caller's own channels, name and push registration, are served for every
// device. The 21 change calls are refused for a device marked read-only, with
// replySentence::readOnly, and nothing is written or carried out; for any other device one line
// is appended to the audit log (the call's auditText, signed with the connection's device name)
// BEFORE the call is carried out, so a call that then fails, or never returns, still has its
// line. Calls whose subsystem is not built yet answer through their empty service slot.
//
// The host server wires it in from each peer's onCall, on the link's strand:
//
//   peer->onCall = [weakServer, weakClient](Call call, std::function<void(Reply)> reply) {
//       auto server = weakServer.lock();
//       auto client = weakClient.lock();
//       if (!server || !client) {
//           reply(ReplyCase::Error{std::string(replySentence::disconnected)});
//           return;
//       }
//       server->dispatcher().dispatch(client, std::move(call), std::move(reply));
//   };
//
// Threads. `dispatch` returns at once; the call's task starts on the main queue, the call is
// carried out on the service-call pool (a pool of its own, apart from the blocking pool that
// the rest of the host needs; at most CallLane::maxRunning calls of one connection at once), so
// calls of one phone and of several phones run concurrently and are answered in no fixed order, and `reply` is called exactly once
// on the main queue. The host state is touched only on the main queue (hello and devices wait on
// it from the service pool; deviceRevoke and deviceRename post their change there and are
// answered when it is written, holding no thread meanwhile), so the main queue must never wait on
// the blocking pool. A call whose handler never returns never replies; the phone's own
// time-out covers it.
//
// Thread-safety: a CallDispatcher never changes after construction; `dispatch` and `handle` may
// be called from any number of threads at once. Everything in Setup must outlive it, and so must
// every call it has been handed (the host server destroys it only after the queues have stopped
// running calls, or holds it in the shared state its callbacks hold weakly).

#include "host/server/reply_budget.h"
#include "kit/model/device.h"
#include "kit/model/machine.h"
#include "kit/wire/call.h"
#include "kit/wire/packet.h"
#include "kit/wire/reply.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class AuditLog;
class HostStore;
class PushSender;
class PhoneSender;
class PortForward;
class TerminalHub;
struct HostServices; // host/server/services.h

// Whether a device marked read-only may make a call.
enum class CallRule
{
    read,   // served for every device, never audited
    change, // refused for read-only devices; audited before it is carried out
};

// The rule of a call's kind: `change` for exactly signal, service, container, power, fileWrite,
// terminalOpen, tmuxNewSession, tmuxKill, tmuxSendKeys, answer, message, interrupt, newRun,
// runCommit, runOpenPR, runDiscard, runCheck, reviewComments, hooksInstall, forwardOpen and
// deviceRevoke. terminalResize, terminalClose, forwardClose, deviceRename and registerPush only
// touch the caller's own channels, name and push registration, so they are `read`.
CallRule callRule(const Call& call);

// The sentence of a signal to a process below 2: 0 would signal the host's own process group
// and 1 is init.
inline constexpr std::string_view cannotStopSentence = "That process can't be stopped";

// The sentence of a signal to the host itself (its own pid or one of its threads' ids): a stopped
// host would leave every phone waiting with no one to answer.
inline constexpr std::string_view hostItselfSentence =
    "That process is Lanternwick itself, so a phone can't signal it.";

// A read-only device's screenshot while a pairing invite is current: the picture would show the
// invite's QR code, which pairs a new device with full rights.
inline constexpr std::string_view screenWhilePairingSentence =
    "While a pairing code is open, the screen can't be shown to a read-only device.";

// The longest name deviceRename stores, in bytes. The name goes into devices.json, which the
// next start refuses above 16 MiB (forgetting every pairing), into every audit line of the
// device's later connections, and is rewritten with every touch of the device list; a real
// device name is a few dozen bytes.
inline constexpr std::size_t maxDeviceNameBytes = 1024;
inline constexpr std::string_view deviceNameTooLongSentence = "That name is too long.";

// The start of the answer of a runs call when the agents' logs could not be looked at; the reason
// follows.
inline constexpr std::string_view runsUnreadableSentence = "Couldn't read the agent runs: ";

// The largest push registration registerPush stores. Push device tokens are 32 bytes (documented
// as up to 100) and the environment a word; a read-only device may register too, and a token of
// megabytes would be rewritten to push.json with every registration and sent with every push.
inline constexpr std::size_t maxPushTokenBytes = 256;
inline constexpr std::size_t maxPushEnvironmentBytes = 64;
inline constexpr std::string_view pushTargetTooLargeSentence = "That push registration is too large.";

// The processes call keeps its limit within these bounds: a phone asking for 3 rows gets 10, one
// asking for 10,000 gets 500, so no single call makes the sampler build an unbounded table.
inline constexpr std::int64_t minProcessLimit = 10;
inline constexpr std::int64_t maxProcessLimit = 500;
std::int64_t clampProcessLimit(std::int64_t limit);

// Port-forward channels: 1,000,000 plus a uniform random number below 2^32 - 1,000,000, so they
// never meet the terminal channels, which count up from 1, and a phone cannot guess another
// forward's number. `random` fills its buffer from a secure random source and returns false when
// it cannot (then there is no channel). Uniform by rejection sampling: 4-byte draws at or above
// the largest multiple of the range are drawn again.
inline constexpr std::uint32_t firstForwardChannel = 1'000'000;
// One connection keeps at most this many port forwards open: each is a socket and up to
// streamChannelBound of bytes each way.
inline constexpr std::size_t maxForwardsPerConnection = 64;
inline constexpr std::string_view tooManyForwards =
    "This phone has too many port forwards open on this computer. Close one and try again.";
std::optional<std::uint32_t> drawForwardChannel(const std::function<bool(std::span<std::uint8_t>)>& random);

// Replies in flight across every phone (ReplyBudget): a call whose reply may take megabytes
// waits for room before it is carried out, and its share is given back once its reply's frame
// has left the link's queue. 512 MiB keeps the host well under a gigabyte however many phones
// pipeline such calls; no device holds more than half, however many connections it opens, so
// one phone that reads slowly leaves room for the others.
inline constexpr std::size_t replyBudgetBytes = 512 * 1024 * 1024;
inline constexpr std::size_t replyBudgetPerDevice = replyBudgetBytes / 2;
// How long a call may wait for its share before it is answered "Busy": a device that never reads
// must not hold another phone's calls for as long as it likes, and the answer must come well
// within the 30 s a phone waits for one.
inline constexpr std::chrono::steady_clock::duration replyBudgetWait = std::chrono::seconds{15};

// The most a call's reply may be: `frame` bounds its encoded frame (a reply that would pass it
// is answered with the link's "too large" sentence, found while it is encoded, so nothing
// larger is made), and `charge` is what the call takes from the budget before it is carried
// out: the values, their encoded text and the frame at that size. Sizes are those of the text
// the JSON writer makes, escapes included ("/" as "\/", control characters as "\u00XX"). Every
// call whose reply is built from outside data has its own bound (file reads by their maxBytes;
// pictures, logs, diffs, steps, folder listings and the other listings by their kind). The calls
// answered with a service's own reply made of outside text (a command's failure, a pull
// request's address, a run) are small as a rule: they take smallReplyCharge, and once encoded
// their share becomes what the frame really holds, however large. The rest (ok, channels, hello,
// machine, the paired devices) are small by construction and charge nothing. A reply whose
// share is at most smallReplyCharge is encoded where it is answered unless it passes
// smallReplyFrame.
struct ReplyBound
{
    std::size_t frame;
    std::size_t charge;
};
ReplyBound replyBound(const Call& call);
// The largest frame of a reply encoded on the main queue.
inline constexpr std::size_t smallReplyFrame = 64 * 1024;
// A small reply's share: its values, its text, its frame and the room around them.
inline constexpr std::size_t smallReplyCharge = 4 * smallReplyFrame;
// Folder listings stop below this (see LocalFiles), and other listings answer "too large" past it.
inline constexpr std::size_t listingReplyFrame = 8 * 1024 * 1024;

// The calls of one connection inside the dispatcher. At most maxInFlight are admitted at once
// (waiting or running; the next is answered "Busy" at once), so one phone cannot make the
// computer hold calls without end, and at most maxRunning of them run at once on the service-call
// pool, so one phone whose calls wait on a slow service leaves the pool's other threads to the
// other phones. The rest wait their turn in order.
//
// Thread-safety: the dispatcher uses it under its own lock, from any thread.
struct CallLane
{
    // As many as the link keeps for a phone before it is admitted.
    static constexpr int maxInFlight = 64;
    // Enough for a phone's usual burst (a screen's worth of lists) to run side by side.
    static constexpr int maxRunning = 4;

    std::mutex lock;
    int inFlight = 0;
    int running = 0;
    std::deque<std::function<void()>> waiting;
};

// One phone connection as the dispatcher sees it. The host server's client implements it.
//
// Thread-safety: every member may be called from any thread, concurrently.
class CallClient
{
public:
    virtual ~CallClient() = default;

    // This connection's calls in the dispatcher.
    CallLane& callLane() { return *m_lane; }

    // The paired device's record as it was when the connection was attached; it never changes
    // for the connection. Its name signs the audit lines (a rename shows on the next
    // connection), its readOnly holds for the whole connection, its key is the record that
    // deviceRename changes and its id the one registerPush stores the target under.
    virtual const PairedDevice& device() const = 0;

    // The connection's terminals; null while this host has no terminals.
    virtual std::shared_ptr<TerminalHub> terminals() const = 0;

    // This connection's phone, for its terminals and forwards; does nothing once the connection
    // is gone.
    virtual std::shared_ptr<PhoneSender> sender() const = 0;

    // The connection's port forwards, kept in the server's map under the server's lock.
    // Stores `forward` on `channel` unless that channel is taken, or the connection holds
    // maxForwardsPerConnection forwards already (or has closed: `full` too).
    enum class ForwardSlot
    {
        stored,
        taken,
        full,
    };
    virtual ForwardSlot insertForward(std::uint32_t channel, std::shared_ptr<PortForward> forward) = 0;
    // Removes and returns the forward on `channel`; null when there was none.
    virtual std::shared_ptr<PortForward> takeForward(std::uint32_t channel) = 0;
    // A forward's connection ended (its onClose; any thread): removes the channel's entry only
    // while it still holds this forward (compare owners: the weak pointer may have expired),
    // then tells the phone the channel closed.
    virtual void forwardClosed(std::uint32_t channel, const std::weak_ptr<PortForward>& forward) = 0;

private:
    const std::unique_ptr<CallLane> m_lane = std::make_unique<CallLane>();
};

class CallDispatcher
{
public:
    // Answers a call; `hold` is the share of the reply budget its reply took (null for a small
    // reply), which the sender keeps until the reply has been sent, after shrinking it to what
    // the encoded frame holds.
    using ReplySender = std::function<void(Reply reply, ReplyBudget::Hold hold)>;

    struct Setup
    {
        // Required. Touched on the main queue only.
        HostStore* store = nullptr;
        // Required.
        const AuditLog* audit = nullptr;
        // Required. The services of machine control, terminals and coding agents, one slot each;
        // a call routed to an empty slot answers notAvailableYet.
        const HostServices* services = nullptr;
        // Required. registerPush sets the caller's target here.
        PushSender* push = nullptr;
        // Required. Whether the relay client is up now (RelayClient::isUp).
        std::function<bool()> relayUp;
        // Required. The relay base URL: the relayURL setting, else the built-in relay. Read only
        // while the relay is up.
        std::function<std::string()> relayUrl;
        // Required. A machine snapshot taken now with the current counts; called on the blocking
        // pool. May throw ListingUnavailable, whose sentence the machine call then answers.
        std::function<MachineSnapshot()> snapshot;
        // Required. The machine monitor's model name, read under its lock.
        std::function<std::string()> modelName;
        // The host program's version, as hello reports it.
        std::string version;
        // Finds a program the way the command runner does; absent when none. Empty: the
        // command runner's own Shell::locate. Tests pass a fixed answer.
        std::function<std::optional<std::string>(std::string_view)> locate;
        // Fills the buffer from a secure random source; false when it cannot. Draws the
        // forward channels. Empty: the system's secure random generator.
        std::function<bool(std::span<std::uint8_t>)> random;
        // The reply budget. Empty: one of replyBudgetBytes, replyBudgetPerDevice.
        std::shared_ptr<ReplyBudget> replyBudget;
        // How long a call waits for its share before "Busy".
        std::chrono::steady_clock::duration budgetWait = replyBudgetWait;
    };

    // Throws std::invalid_argument when a required member is missing.
    explicit CallDispatcher(Setup setup);

    // From any thread (the peer's strand): starts the call's task on the main queue, carries the
    // call out on the service-call pool and calls `reply` exactly once, on the main queue. A
    // connection with CallLane::maxInFlight calls unanswered gets "Busy" at once instead. Returns at
    // once. The client is held until the reply.
    // A call whose reply may be large (replyBound) first waits for its share of the budget,
    // holding neither a thread nor a place of its connection's lane; one that gets no room
    // within Setup::budgetWait is answered "Busy".
    void dispatch(std::shared_ptr<CallClient> client, Call call, ReplySender reply) const;
    // The same for a sender that has no use for the hold: the share is given back as soon as
    // `reply` returns.
    void dispatch(std::shared_ptr<CallClient> client, Call call, std::function<void(Reply)> reply) const;

    // The dispatch itself: the read-only rule, the audit line, carrying the call out. Calls
    // `done` exactly once, from the thread that finished the call. Must run off the main queue
    // and off the I/O pool, because it may wait on the main queue and on slow services.
    void handle(std::shared_ptr<CallClient> client, Call call, std::function<void(Reply)> done) const;

    // The optional features present, in this order, each only when present: "tmux", "docker",
    // "claude", "codex", "gemini", "gh", "screen". Asked afresh at every call.
    std::vector<std::string> capabilities() const;

private:
    // deviceRevoke and deviceRename: posted to the host state, answered when the list is written.
    // False for every other call.
    bool changeDevice(const std::shared_ptr<CallClient>& client, const Call& call,
                      const std::function<void(Reply)>& done) const;

    struct Impl;
    std::shared_ptr<const Impl> m_impl;
};

} // namespace lw
