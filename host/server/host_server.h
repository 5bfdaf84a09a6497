#pragma once

// HostServer: the computer's connection hub. It starts the LAN listener and the machine ticker,
// admits every link that reaches the computer (LAN connections from the listener, phone
// sessions from the relay client) through the kit's host-side handshake, asks the user about
// unknown phones on the LAN, and turns every admitted, authenticated connection into a client:
// the record the call dispatcher and the event fan-out work on. It also sends the events nobody
// asks for (machine snapshots every 2 s, run lists, needs-you), routes stream bytes to port
// forwards and terminals, and keeps the counts of tmux sessions, containers and listening ports
// that the machine snapshots carry.
//
// Threads (see platform/dispatch.h):
//  - main queue: start(), the admission answer, the step that stores and attaches an
//    authenticated peer, disconnect(), the pairing question, the start and end of every call,
//    the 15-second counts loops, the listener's state;
//  - each link's strand: the peer's callbacks (close, subscription, stream bytes, calls), which
//    never block: subscription work and snapshots go to the blocking pool;
//  - the blocking pool (Queue::global()): the ticker, snapshots, listings, and encoding the
//    large replies (file reads, screen pictures), which would hold up the main queue;
//  - the agent hub's queue: runsChanged and needsYou.
//
// Thread-safety: one lock guards the clients, each client's topics and forwards, the counts and
// the local notifier. It is held only for short map operations, never across a send, a close, a
// snapshot, a listing or a hop to another thread. clientCount(), counts(), accept(),
// disconnect() and setLocalNotifier() may be called from any thread; start(),
// setPairingPrompter() and promptOpen() on the main queue only; snapshot() and refreshCounts()
// block and belong on the blocking pool.
//
// Lifetime: held through std::shared_ptr. Every callback it installs (on the listener, the agent
// hub, peers, timers) holds it weakly and does nothing once it is gone; a call being handled
// holds it until its reply. It keeps everything in its Setup alive as long as it lives. There is
// no stop: in the app it lives until the process ends; a test drops it, which stops the listener
// and the ticker and closes every connection.

#include "host/server/audit_log.h"
#include "host/server/call_dispatcher.h"
#include "host/server/handshake_slots.h"
#include "host/server/local_notifier.h"
#include "host/server/pairing_prompt.h"
#include "host/server/services.h"
#include "kit/link/listener.h"
#include "kit/link/peer.h"
#include "kit/model/machine.h"
#include "kit/model/run.h"
#include "kit/wire/call.h"
#include "kit/wire/event.h"
#include "kit/wire/message.h"
#include "kit/wire/reply.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

class Defaults;
class HostStore;
class MachineMonitor;
class PushSender;
class Timer;

struct HostServerOptions
{
    // The LAN port; when it cannot be had, any free port. Tests pass 0.
    std::uint16_t port = Listener::defaultPort;
    // Where the listener listens (tests: "127.0.0.1") and its pauses.
    ListenerOptions listener;
    // Advertise the computer with Bonjour under its name. Tests turn it off.
    bool advertise = true;
    // How long a new connection has to send its hello: a phone sends it at once, and a link
    // that says nothing must not hold a socket.
    std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds{8};
    // The same for a relay data link, from the moment the relay announced it: the phone is
    // connected to the relay already, and its hello waits there for the link.
    std::chrono::steady_clock::duration relayHelloTimeout = std::chrono::seconds{4};
    // LAN connections in their handshake at once, in all and from one address (see
    // HandshakeSlots: past either, the oldest is closed, the silent ones first).
    HandshakeSlots::Limits handshakes{32, 16};
    // The machine ticker's period.
    std::chrono::steady_clock::duration tickInterval = std::chrono::seconds{2};
    // How often each connection refreshes the tmux, container and port counts.
    std::chrono::steady_clock::duration countsInterval = std::chrono::seconds{15};
    // How long the user has to answer the pairing question.
    std::chrono::steady_clock::duration promptTimeout = PairingPrompt::defaultTimeout;
    // Liveness and refusal delays of the admitted connections (tests shorten them).
    AcceptTiming acceptTiming;
    // The most connections attached at once for one device, and (when set) for all devices
    // together. A connection over either is refused: its calls are answered with the sentence
    // that says so, then it is closed. A phone needs one (two while it reconnects); each costs a
    // link, its queues and a share of the workers.
    std::size_t maxConnectionsPerDevice = 8;
    std::optional<std::size_t> maxConnections;
    // Connections are attached only while this many descriptors stay free under the process's
    // limit after it: every connection, terminal and forward holds one, and the rest are kept
    // for the connections in their handshake (LAN and relay), the listener, and the files,
    // pipes and programs that calls use. Without them the phone that would make room could not
    // be accepted, and calls would fail with "Too many open files".
    std::size_t descriptorReserve = 320;
    // Makes the listener on a port; throws std::system_error when it cannot. Empty: the kit's
    // Listener::make on the I/O pool with the options above. Tests inject failures here.
    std::function<std::shared_ptr<Listener>(std::uint16_t port, std::optional<std::string> name,
                                            std::string hostId, std::vector<std::uint8_t> hostKey)>
        makeListener;
};

struct HostServerSetup
{
    // Required. The host state lives on the main queue; the defaults and the audit log it was
    // made with are held here so they outlive it.
    std::shared_ptr<const Defaults> defaults;
    std::shared_ptr<const AuditLog> audit;
    std::shared_ptr<HostStore> store;
    // Required. The machine-health sampler of the whole app.
    std::shared_ptr<MachineMonitor> monitor;
    // Required. The phones' push targets (registerPush) and the pushes.
    std::shared_ptr<PushSender> push;
    // The services the calls, counts and run events use; empty slots as services.h describes.
    HostServices services;
    // The push notification for a run that now needs the user; called on the agent hub's
    // queue. Empty: PushSender::notifyNeedsYou of `push`.
    std::function<void(const Run&)> pushNeedsYou;
    // Whether the relay client is up now, and the relay base URL (hello reports it while up).
    // Empty: never up.
    std::function<bool()> relayUp;
    std::function<std::string()> relayUrl;
    // The host program's version, as hello reports it.
    std::string version;
    // Fills the buffer from a secure random source (forward channels). Empty: the system's.
    std::function<bool(std::span<std::uint8_t>)> random;
    HostServerOptions options;
};

class HostServer : public std::enable_shared_from_this<HostServer>
{
    struct Token
    {
    };

public:
    using Setup = HostServerSetup;
    using Options = HostServerOptions;

    // The refusals of a connection over the caps (Options::maxConnectionsPerDevice, maxConnections).
    static constexpr std::string_view tooManyDeviceConnections =
        "This device has too many connections to this computer open. Close one and try again.";
    static constexpr std::string_view tooManyConnections =
        "This computer has too many phones connected right now. Try again later.";

    // The sentence before the reason when the listener cannot be made or fails later.
    static constexpr std::string_view listenFailed = "Can't accept connections: ";
    // The store's advertisementError while the computer is not advertised on the local network:
    // this, the daemon's reason in short, then ".". It goes once the advertisement is handed to
    // the daemon.
    static constexpr std::string_view advertisementFailed = "Phones on this network can't find this Mac: ";

    // Throws std::invalid_argument when a required member of the setup is missing.
    static std::shared_ptr<HostServer> make(Setup setup);

    HostServer(Token, Setup setup);
    ~HostServer();
    HostServer(const HostServer&) = delete;
    HostServer& operator=(const HostServer&) = delete;

    // Start-up, once, on the main queue: the listener on the configured port, else on any free
    // port (both failing: lastError "Can't accept connections: <reason>", and no listener); the
    // agent hub's callbacks and its start; one snapshot to set the rate baselines; the ticker.
    void start();

    // Admits one unstarted link: through the handshake, with asking the user allowed (LAN) or
    // not (relay, with the relay's hello limit). Any thread; returns at once. A refused or failed
    // handshake leaves no trace. `slot`, when given, hears of the hello and is released once the
    // handshake has ended: the phone proved its key, the user is asked, or it was refused or
    // failed.
    void accept(std::shared_ptr<Link> link, bool askAllowed, std::shared_ptr<HandshakeSlots::Ticket> slot = {});

    // The LAN connections in their handshake.
    const HandshakeSlots& handshakes() const { return *m_handshakes; }

    // Closes every connection of the device. Any thread.
    void disconnect(const std::string& deviceId);

    // The number of attached clients. Any thread (the agent hub asks whether a phone is there).
    std::size_t clientCount() const;

    // The stored counts of tmux sessions, containers and ports (the agent counts are 0 here).
    MachineSnapshot::Counts counts() const;

    // A machine snapshot now, with the agent counts from the hub and the stored counts. Blocks
    // (reads the hub and the system): blocking pool only. Throws ListingUnavailable, with
    // machineUnreadableSentence and the reason, when the processor or memory figures can't be read.
    MachineSnapshot snapshot();

    // Lists tmux sessions, containers and listening ports at the same time on the blocking pool,
    // stores their counts, then calls `done` (if any) from the pool. Any thread; returns at once.
    void refreshCounts(std::function<void()> done = {});

    // The window that asks the user about a new phone; none refuses every request. Main queue.
    void setPairingPrompter(std::shared_ptr<PairingPrompter> prompter);
    // Shows the needs-you notification when no phone is connected; none shows nothing.
    void setLocalNotifier(std::shared_ptr<LocalNotifier> notifier);
    // True while the pairing question is open. Main queue.
    bool promptOpen() const;

    class Client;

private:
    void listenerState(const Listener::State& state);
    // Main queue.
    void advertisementState(const mdns::AdvertisementStatus& status);
    Peer::Admission admission(const Handshake::ClientHello& hello, bool askAllowed);
    void authenticated(const std::shared_ptr<Peer>& peer, Handshake::ClientHello hello, bool isNew,
                       std::shared_ptr<HandshakeSlots::Ticket> slot);
    void admitted(const std::shared_ptr<Peer>& peer, const Handshake::ClientHello& hello, bool isNew);
    void attach(const std::shared_ptr<Peer>& peer, const PairedDevice& device);
    // The refusal of a connection over the caps, or nothing. Under m_lock; `descriptorsFree`
    // says whether the descriptor reserve stays free after one more connection.
    std::optional<std::string_view> overCaps(const std::string& deviceId, bool descriptorsFree) const;
    bool descriptorsFree() const;
    // Answers every call of the peer with `sentence`, then closes it.
    void refuse(const std::shared_ptr<Peer>& peer, std::string_view sentence);
    void clientClosed(const std::weak_ptr<Client>& weakClient, const std::string& deviceId);
    void receive(const std::shared_ptr<Client>& client, Call call, Peer::ReplyFunction reply);
    // Encodes a reply of at most `frameLimit` bytes (else the "too large" sentence) off the main
    // queue, shrinks its share to the frame and sends it.
    static void encodeReply(Peer::ReplyFunction reply, Reply answer, ReplyBudget::Hold hold, std::size_t frameLimit);
    void subscribe(const std::shared_ptr<Client>& client, const std::vector<Topic>& topics);
    void stream(const std::shared_ptr<Client>& client, std::uint32_t channel, Data bytes);
    void broadcast(const Event& event, Topic topic);
    void tick();
    void runsChanged(std::vector<Run> runs);
    void needsYou(const Run& run);
    void watchCounts(std::weak_ptr<Peer> peer);
    std::vector<Run> sortedRuns();

    // Held first, released last: the store refers to both.
    const std::shared_ptr<const Defaults> m_defaults;
    const std::shared_ptr<const AuditLog> m_audit;
    const std::shared_ptr<HostStore> m_store;
    const std::shared_ptr<MachineMonitor> m_monitor;
    const std::shared_ptr<PushSender> m_push;
    const HostServices m_services;
    const std::function<void(const Run&)> m_pushNeedsYou;
    const Options m_options;

    // Made in make(), once the server can hand out weak references to itself; never changed.
    std::unique_ptr<const CallDispatcher> m_dispatcher;

    PairingPrompt m_prompt; // main queue
    const std::shared_ptr<HandshakeSlots> m_handshakes;

    mutable std::mutex m_lock;
    // The attached connections, keyed by their peer. Guarded by m_lock, as are each client's
    // topics and forwards.
    std::map<const Peer*, std::shared_ptr<Client>> m_clients;
    MachineSnapshot::Counts m_counts;          // guarded by m_lock; agent counts unused
    std::shared_ptr<LocalNotifier> m_notifier; // guarded by m_lock

    std::shared_ptr<Listener> m_listener; // main queue
    std::unique_ptr<Timer> m_ticker;      // main queue
    bool m_started = false;               // main queue
};

} // namespace lw
