#include "host/server/host_server.h"

#include "host/server/host_store.h"
#include "host/server/lan_addresses.h"
#include "host/server/machine_monitor.h"
#include "host/server/machine_snapshot.h"
#include "host/server/push_sender.h"
#include "host/server/relay_settings.h"
#include "platform/defaults.h"
#include "platform/descriptors.h"
#include "platform/dispatch.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cassert>
#include <exception>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace lw {

namespace {

// A connection's peer as its terminals and forwards send to it, held weakly.
class PeerSender final : public PhoneSender
{
public:
    explicit PeerSender(const std::shared_ptr<Peer>& peer) : m_peer(peer) {}

    void send(Packet packet) override
    {
        if (const auto peer = m_peer.lock()) {
            peer->send(std::move(packet));
        }
    }

    std::size_t sendStream(std::uint32_t channel, Data bytes) override
    {
        const auto peer = m_peer.lock();
        return peer ? peer->sendStream(channel, std::move(bytes)) : 0;
    }

    void whenDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained) override
    {
        if (const auto peer = m_peer.lock()) {
            peer->whenStreamDrained(channel, level, std::move(drained));
        }
    }

private:
    const std::weak_ptr<Peer> m_peer;
};

} // namespace

// One authenticated connection: its peer, the device as it was when attached, its terminals,
// and (under the server's lock) its topics and port forwards.
class HostServer::Client : public CallClient
{
public:
    Client(std::weak_ptr<HostServer> server, std::shared_ptr<Peer> peer, PairedDevice device)
        : m_server(std::move(server)), m_peer(std::move(peer)), m_device(std::move(device)),
          m_deviceId(m_device.id())
    {
    }

    const PairedDevice& device() const override { return m_device; }
    const std::string& deviceId() const { return m_deviceId; }
    const std::shared_ptr<Peer>& peer() const { return m_peer; }

    std::shared_ptr<TerminalHub> terminals() const override { return m_terminals; }
    void setTerminals(std::shared_ptr<TerminalHub> hub) { m_terminals = std::move(hub); }

    // Sends to this connection's phone; holds the peer weakly, so it does nothing once the
    // connection is gone.
    std::shared_ptr<PhoneSender> sender() const override { return std::make_shared<PeerSender>(m_peer); }

    // Refused once the connection has closed: its forwards were already cancelled, and one
    // stored now would keep a local connection open for a phone that is gone.
    ForwardSlot insertForward(std::uint32_t channel, std::shared_ptr<PortForward> forward) override
    {
        const auto server = m_server.lock();
        if (!server) {
            return ForwardSlot::full;
        }
        std::lock_guard lock(server->m_lock);
        if (gone || forwards.size() >= maxForwardsPerConnection) {
            return ForwardSlot::full;
        }
        return forwards.emplace(channel, std::move(forward)).second ? ForwardSlot::stored : ForwardSlot::taken;
    }

    std::shared_ptr<PortForward> takeForward(std::uint32_t channel) override
    {
        const auto server = m_server.lock();
        if (!server) {
            return nullptr;
        }
        std::lock_guard lock(server->m_lock);
        const auto found = forwards.find(channel);
        if (found == forwards.end()) {
            return nullptr;
        }
        auto forward = std::move(found->second);
        forwards.erase(found);
        return forward;
    }

    // A forward's connection ended: its entry goes only while it still holds this forward (a
    // removal by number alone would drop a newer forward on the same number), then the phone
    // hears that the channel closed.
    void forwardClosed(std::uint32_t channel, const std::weak_ptr<PortForward>& forward) override
    {
        if (const auto server = m_server.lock()) {
            std::lock_guard lock(server->m_lock);
            const auto found = forwards.find(channel);
            if (found != forwards.end() && !found->second.owner_before(forward) &&
                !forward.owner_before(found->second)) {
                forwards.erase(found);
            }
        }
        m_peer->sendEvent(EventCase::ChannelClosed{channel, std::nullopt});
    }

    // Guarded by the server's lock.
    std::set<Topic> topics;
    std::map<std::uint32_t, std::shared_ptr<PortForward>> forwards;
    bool gone = false; // the connection closed and the client left the map

private:
    const std::weak_ptr<HostServer> m_server;
    const std::shared_ptr<Peer> m_peer;
    const PairedDevice m_device;
    const std::string m_deviceId;
    std::shared_ptr<TerminalHub> m_terminals; // set once, in attach, before anyone else sees it
};

std::shared_ptr<HostServer> HostServer::make(Setup setup)
{
    if (!setup.defaults || !setup.audit || !setup.store || !setup.monitor || !setup.push) {
        throw std::invalid_argument(
            "HostServer needs the defaults, the audit log, the host state, the monitor and the push sender");
    }
    CallDispatcher::Setup calls;
    calls.relayUp = std::move(setup.relayUp);
    if (!calls.relayUp) {
        calls.relayUp = [] { return false; };
    }
    calls.relayUrl = std::move(setup.relayUrl);
    if (!calls.relayUrl) {
        calls.relayUrl = [defaults = setup.defaults] { return relayBaseURL(*defaults); };
    }
    calls.version = std::move(setup.version);
    calls.random = std::move(setup.random);

    auto server = std::make_shared<HostServer>(Token{}, std::move(setup));
    calls.store = server->m_store.get();
    calls.audit = server->m_audit.get();
    calls.services = &server->m_services;
    calls.push = server->m_push.get();
    calls.modelName = [monitor = server->m_monitor] { return monitor->modelName(); };
    calls.snapshot = [weak = std::weak_ptr<HostServer>(server)] {
        // A call holds the server until its reply, so it is there.
        const auto current = weak.lock();
        return current ? current->snapshot() : MachineSnapshot{};
    };
    server->m_dispatcher = std::make_unique<const CallDispatcher>(std::move(calls));
    return server;
}

HostServer::HostServer(Token, Setup setup)
    : m_defaults(std::move(setup.defaults)), m_audit(std::move(setup.audit)), m_store(std::move(setup.store)),
      m_monitor(std::move(setup.monitor)), m_push(std::move(setup.push)),
      m_services(std::move(setup.services)), m_pushNeedsYou(std::move(setup.pushNeedsYou)),
      m_options(std::move(setup.options)), m_prompt(*m_audit, m_options.promptTimeout),
      m_handshakes(HandshakeSlots::make(m_options.handshakes))
{
}

HostServer::~HostServer()
{
    // Nobody can reach this server any more: its callbacks hold it weakly. End what it started.
    m_ticker.reset();
    if (m_listener) {
        m_listener->stop();
    }
    for (const auto& [peer, client] : m_clients) {
        if (const auto terminals = client->terminals()) {
            terminals->closeAll();
        }
        for (const auto& [channel, forward] : client->forwards) {
            forward->cancel();
        }
        client->peer()->close();
    }
}

void HostServer::start()
{
    assert(Queue::main().isCurrent());
    if (m_started) {
        return;
    }
    m_started = true;
    const std::weak_ptr<HostServer> weak = weak_from_this();

    const std::string hostName = computerName();
    const Identity& identity = m_store->identity();
    const std::string hostId = identity.id();
    const Data publicKey = identity.publicKey();
    const std::vector<std::uint8_t> hostKey(publicKey.begin(), publicKey.end());
    std::optional<std::string> advertisedName;
    if (m_options.advertise) {
        advertisedName = hostName;
    }

    const auto makeListener = [&](std::uint16_t port) {
        if (m_options.makeListener) {
            return m_options.makeListener(port, advertisedName, hostId, hostKey);
        }
        return Listener::make(ioContext().get_executor(), port, advertisedName, hostId, hostKey,
                              m_options.listener);
    };
    const auto reason = [](const std::exception& error) {
        if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
            return system->code().message();
        }
        return std::string(error.what());
    };
    std::shared_ptr<Listener> listener;
    try {
        listener = makeListener(m_options.port);
    } catch (const std::exception&) {
        // The usual port is taken (another copy of the app, another program): any free port
        // will do, since phones learn the port from the invite or the advertisement.
        try {
            listener = makeListener(0);
        } catch (const std::exception& error) {
            m_store->setLastError(std::string(listenFailed) + reason(error));
        }
    }
    if (listener) {
        listener->setOnLink([weak](std::shared_ptr<Link> link, const Listener::Accepted& from) {
            if (const auto server = weak.lock()) {
                auto slot = server->m_handshakes->enter(link, from.address, from.spoke);
                server->accept(std::move(link), true, std::move(slot));
            }
        });
        // Out of descriptors: the oldest connection still in its handshake gives its own up, so
        // the next one (perhaps the phone) can be accepted.
        listener->setOnShortOfDescriptors([weak] {
            if (const auto server = weak.lock()) {
                server->m_handshakes->evictOne();
            }
        });
        listener->setOnState([weak](const Listener::State& state) {
            if (const auto server = weak.lock()) {
                server->listenerState(state);
            }
        });
        listener->start();
        m_listener = listener;
    }

    if (const auto& agents = m_services.agents) {
        AgentHub::Callbacks callbacks;
        callbacks.onChange = [weak](std::vector<Run> runs) {
            if (const auto server = weak.lock()) {
                server->runsChanged(std::move(runs));
            }
        };
        callbacks.onNeedsYou = [weak](Run run) {
            if (const auto server = weak.lock()) {
                server->needsYou(run);
            }
        };
        // Each count under its own owner's lock, held only for the count.
        callbacks.phoneReachable = [weak, push = std::weak_ptr<PushSender>(m_push)] {
            if (const auto server = weak.lock(); server && server->clientCount() > 0) {
                return true;
            }
            const auto sender = push.lock();
            return sender && sender->targetCount() > 0;
        };
        callbacks.runFinished = [push = std::weak_ptr<PushSender>(m_push)](const Run& run) {
            if (const auto sender = push.lock()) {
                sender->notifyRunFinished(run);
            }
        };
        callbacks.approvalWaitSetting = [defaults = m_defaults] {
            return defaults->doubleValue("approvalWaitSeconds");
        };
        agents->setCallbacks(std::move(callbacks));
        agents->start();
    }

    // Sets the monitor's CPU and network baselines, so the first tick shows real rates.
    (void)machineSnapshot(m_monitor->measure(), counts());

    m_ticker = std::make_unique<Timer>(Queue::global(), m_options.tickInterval, [weak] {
        if (const auto server = weak.lock()) {
            server->tick();
        }
    });
}

void HostServer::advertisementState(const mdns::AdvertisementStatus& status)
{
    // The host serves on without it (phones that have the address from an invite still connect),
    // but whoever wonders why a phone doesn't see the computer is told.
    switch (status.state) {
    case mdns::AdvertisementState::waitingForDaemon:
    case mdns::AdvertisementState::failed:
        if (!status.problem.empty()) {
            m_store->setAdvertisementError(std::string(advertisementFailed) + status.problem + ".");
        }
        break;
    case mdns::AdvertisementState::registering:
    case mdns::AdvertisementState::published: m_store->setAdvertisementError(std::nullopt); break;
    }
}

void HostServer::listenerState(const Listener::State& state)
{
    // The listener's strand: the host state lives on the main queue.
    Queue::main().async([weak = weak_from_this(), state] {
        const auto server = weak.lock();
        if (!server) {
            return;
        }
        switch (state.phase) {
        case Listener::Phase::failed:
            // Not restarted: connections already open go on, and the relay still works.
            server->m_store->setLastError(std::string(listenFailed) + state.error.message());
            break;
        case Listener::Phase::ready:
            if (server->m_listener) {
                if (const auto port = server->m_listener->port()) {
                    server->m_store->setPort(*port);
                }
            }
            if (state.advertisement) {
                server->advertisementState(*state.advertisement);
            }
            break;
        case Listener::Phase::setup:
        case Listener::Phase::cancelled:
            break;
        }
    });
}

void HostServer::accept(std::shared_ptr<Link> link, bool askAllowed, std::shared_ptr<HandshakeSlots::Ticket> slot)
{
    const std::weak_ptr<HostServer> weak = weak_from_this();
    // Each of the three outcomes holds the slot; the kit drops all three once one has run, and
    // an admitted peer's slot goes when its key is proved (see authenticated()).
    Peer::accept(
        std::move(link), m_store->identity(),
        [weak, askAllowed, slot](const Handshake::ClientHello& hello, Peer::AdmissionAnswer answer) {
            if (slot) {
                slot->heard();
            }
            Queue::main().async([weak, askAllowed, hello, answer = std::move(answer)] {
                const auto server = weak.lock();
                answer(server ? server->admission(hello, askAllowed) : Peer::Admission{});
            });
        },
        [weak, slot](std::shared_ptr<Peer> peer, Handshake::ClientHello hello, bool isNew) {
            if (const auto server = weak.lock()) {
                server->authenticated(peer, std::move(hello), isNew, slot);
            } else {
                peer->close();
            }
        },
        askAllowed ? m_options.helloTimeout : m_options.relayHelloTimeout,
        // A refused or failed handshake leaves no trace on this computer.
        [slot](std::optional<ServerHelloStatus>) {},
        [weak, slot](Handshake::ClientHello hello, std::string code, Peer::DecideFunction decide) {
            // The question is one at a time and has its own limit; the phone no longer counts
            // among the connections in their handshake.
            if (slot) {
                slot->release();
            }
            const auto server = weak.lock();
            if (!server) {
                decide(false);
                return;
            }
            server->m_prompt.confirm(std::move(hello.deviceName), std::move(hello.platform), std::move(code),
                                     std::move(decide));
        },
        m_options.acceptTiming);
}

Peer::Admission HostServer::admission(const Handshake::ClientHello& hello, bool askAllowed)
{
    Peer::Admission admission;
    admission.known = m_store->device(hello.deviceKey).has_value();
    // Removed devices are simply unknown: no list of revoked keys is kept.
    admission.revoked = false;
    // The invite is used up by the first hello that proves it, here, rather than when the
    // device is stored after its first sealed frame: two phones scanning one code at the same
    // moment would otherwise both get in.
    if (!admission.known) {
        admission.token = m_store->consumeInvite(hello);
    }
    admission.askAllowed = askAllowed;
    return admission;
}

void HostServer::authenticated(const std::shared_ptr<Peer>& peer, Handshake::ClientHello hello, bool isNew,
                               std::shared_ptr<HandshakeSlots::Ticket> slot)
{
    // A known device is answered `ok` before it proves it holds its key; the proof is its
    // first sealed frame opening. So nothing is stored or attached before that. The handler
    // holds the peer until then (the kit holds it only weakly); it is replaced at attach, and
    // dropped when the peer closes.
    const std::weak_ptr<HostServer> weak = weak_from_this();
    if (peer->authenticated()) {
        if (slot) {
            slot->release();
        }
        // The phone proved its key before the user allowed it (its first call waits in the
        // early queue). The step runs even when the phone has hung up since: a device the user
        // allowed is stored; admitted() then attaches nothing for a closed peer. Installing the
        // handler instead would not do: a closed peer only hears its close handler.
        Queue::main().async([weak, peer, hello = std::move(hello), isNew] {
            if (const auto server = weak.lock()) {
                server->admitted(peer, hello, isNew);
            } else {
                peer->close();
            }
        });
        return;
    }
    Peer::Handlers handlers;
    // Until then the connection keeps its slot among those in their handshake (a hello naming a
    // paired phone's key is answered before any proof, and the key is no secret).
    handlers.onAuthenticated = [weak, peer, hello = std::move(hello), isNew, slot = std::move(slot)] {
        if (slot) {
            slot->release();
        }
        Queue::main().async([weak, peer, hello, isNew] {
            if (const auto server = weak.lock()) {
                server->admitted(peer, hello, isNew);
            } else {
                peer->close();
            }
        });
    };
    peer->install(std::move(handlers));
}

void HostServer::admitted(const std::shared_ptr<Peer>& peer, const Handshake::ClientHello& hello, bool isNew)
{
    if (isNew) {
        // Attached once the device is on disk; the main queue goes on meanwhile.
        m_store->addDevice(hello.deviceKey, hello.deviceName, hello.platform,
                           [weak = weak_from_this(), peer, hello](const std::optional<std::string>& failure) {
                               const auto server = weak.lock();
                               if (!server) {
                                   peer->close();
                               } else if (failure) {
                                   // Not paired, since it would not be after a restart: the phone's
                                   // calls are answered with the reason, and the connection ends
                                   // once the answers have had time to leave.
                                   server->refuse(peer, *failure);
                               } else {
                                   server->admitted(peer, hello, false);
                               }
                           });
        return;
    }
    const auto device = m_store->device(hello.deviceKey);
    if (!device) {
        // Removed between admission and now.
        peer->close();
        return;
    }
    m_store->touch(hello.deviceKey);
    if (peer->isClosed()) {
        // The phone went away while this step waited (for instance while the user was asked):
        // it leaves no client and no count behind. A close after this check is caught by
        // install() in attach, which then runs the close handler at once.
        return;
    }
    attach(peer, *device);
}

void HostServer::attach(const std::shared_ptr<Peer>& peer, const PairedDevice& device)
{
    const std::weak_ptr<HostServer> weak = weak_from_this();
    auto client = std::make_shared<Client>(weak, peer, device);
    const bool roomLeft = descriptorsFree();
    std::optional<std::string_view> refusal;
    {
        std::lock_guard lock(m_lock);
        refusal = overCaps(client->deviceId(), roomLeft);
        if (!refusal) {
            m_clients[peer.get()] = client;
        }
    }
    if (refusal) {
        // Not attached, not counted: nothing of it is left once it is closed.
        refuse(peer, *refusal);
        return;
    }
    // Nothing reads the hub before the handlers below are installed.
    if (m_services.terminals) {
        client->setTerminals(m_services.terminals->makeHub(client->sender()));
    }
    m_store->adjustConnected(client->deviceId(), +1);
    refreshCounts();

    const std::weak_ptr<Client> weakClient = client;
    // One step, so the queued calls and the kept subscription are delivered with every
    // handler in place: the calls first, then the subscription.
    peer->install(Peer::Handlers{
        .onCall =
            [weak, weakClient](Call call, Peer::ReplyFunction reply) {
                const auto server = weak.lock();
                const auto current = weakClient.lock();
                if (!server || !current) {
                    reply(ReplyCase::Error{std::string(replySentence::disconnected)});
                    return;
                }
                server->receive(current, std::move(call), std::move(reply));
            },
        .onEvent = {},
        .onSubscribe =
            [weak, weakClient](std::vector<Topic> topics) {
                const auto server = weak.lock();
                const auto current = weakClient.lock();
                if (server && current) {
                    server->subscribe(current, topics);
                }
            },
        .onStream =
            [weak, weakClient](std::uint32_t channel, Data bytes) {
                const auto server = weak.lock();
                const auto current = weakClient.lock();
                if (server && current) {
                    server->stream(current, channel, std::move(bytes));
                }
            },
        .onClose =
            [weak, weakClient, deviceId = client->deviceId()](std::error_code) {
                if (const auto server = weak.lock()) {
                    server->clientClosed(weakClient, deviceId);
                }
            },
        .onAuthenticated = {},
    });
    watchCounts(peer);
}

bool HostServer::descriptorsFree() const
{
    // Counted rather than estimated: every connection, terminal and forward holds one, and so
    // does whatever else the calls have open right now. A count that cannot be read means none
    // are left.
    const auto open = openDescriptors();
    return open && *open + 1 + m_options.descriptorReserve <= descriptorLimit();
}

std::optional<std::string_view> HostServer::overCaps(const std::string& deviceId, bool descriptorsFree) const
{
    if (!descriptorsFree || (m_options.maxConnections && m_clients.size() >= *m_options.maxConnections)) {
        return tooManyConnections;
    }
    const auto own = std::count_if(m_clients.begin(), m_clients.end(),
                                   [&](const auto& entry) { return entry.second->deviceId() == deviceId; });
    if (static_cast<std::size_t>(own) >= m_options.maxConnectionsPerDevice) {
        return tooManyDeviceConnections;
    }
    return std::nullopt;
}

void HostServer::refuse(const std::shared_ptr<Peer>& peer, std::string_view sentence)
{
    peer->install(Peer::Handlers{
        .onCall = [sentence = std::string(sentence)](Call, Peer::ReplyFunction reply) {
            reply(ReplyCase::Error{sentence});
        },
        .onEvent = {},
        .onSubscribe = {},
        .onStream = {},
        .onClose = {},
        .onAuthenticated = {},
    });
    // The answers get a moment to leave; the timer holds the peer until then.
    Queue::main().after(m_options.acceptTiming.declineClose, [peer] { peer->close(); });
}

void HostServer::clientClosed(const std::weak_ptr<Client>& weakClient, const std::string& deviceId)
{
    const auto client = weakClient.lock();
    if (!client) {
        return;
    }
    std::map<std::uint32_t, std::shared_ptr<PortForward>> forwards;
    {
        std::lock_guard lock(m_lock);
        const auto found = m_clients.find(client->peer().get());
        if (found == m_clients.end() || found->second != client) {
            return;
        }
        m_clients.erase(found);
        forwards.swap(client->forwards);
        client->gone = true;
    }
    if (const auto terminals = client->terminals()) {
        terminals->closeAll();
    }
    for (const auto& [channel, forward] : forwards) {
        forward->cancel();
    }
    Queue::main().async([weak = weak_from_this(), deviceId] {
        if (const auto server = weak.lock()) {
            server->m_store->adjustConnected(deviceId, -1);
        }
    });
}

void HostServer::disconnect(const std::string& deviceId)
{
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [key, client] : m_clients) {
            if (client->deviceId() == deviceId) {
                peers.push_back(client->peer());
            }
        }
    }
    for (const auto& peer : peers) {
        peer->close();
    }
}

std::size_t HostServer::clientCount() const
{
    std::lock_guard lock(m_lock);
    return m_clients.size();
}

MachineSnapshot::Counts HostServer::counts() const
{
    std::lock_guard lock(m_lock);
    return m_counts;
}

void HostServer::receive(const std::shared_ptr<Client>& client, Call call, Peer::ReplyFunction reply)
{
    // The call starts on the main queue, is carried out on the service-call pool and answered
    // from the main queue (the dispatcher's rule). The reply holds the server, so everything the
    // dispatcher reaches stays alive until the call is answered.
    const std::size_t frameLimit = replyBound(call).frame;
    m_dispatcher->dispatch(client, std::move(call),
                           CallDispatcher::ReplySender([self = shared_from_this(), reply = std::move(reply), frameLimit](
                                                           Reply answer, ReplyBudget::Hold hold) mutable {
                               // A reply that charged nothing, or a small reply's share, is small
                               // as a rule and is encoded here, unless it turns out larger after
                               // all; its share then becomes what its frame holds.
                               if (!hold || hold->bytes() <= smallReplyCharge) {
                                   if (auto frame = reply.encode(answer, smallReplyFrame)) {
                                       if (hold) {
                                           hold->resize(frame->capacity());
                                       }
                                       reply.send(std::move(*frame), std::move(hold));
                                       return;
                                   }
                               }
                               encodeReply(std::move(reply), std::move(answer), std::move(hold), frameLimit);
                           }));
}

void HostServer::encodeReply(Peer::ReplyFunction reply, Reply answer, ReplyBudget::Hold hold, std::size_t frameLimit)
{
    // Off the main queue: megabytes of text would hold up the desktop's windows and every
    // phone's replies behind them. A few threads of their own, so replies never wait behind the
    // blocking pool's long work, and no more large texts are made at once than they can hold.
    static auto* encoders = new boost::asio::thread_pool(4);
    boost::asio::post(*encoders, [reply = std::move(reply), answer = std::move(answer), hold = std::move(hold),
                                  frameLimit]() mutable {
        auto frame = reply.encode(answer, frameLimit);
        if (!frame) {
            Reply tooLarge = ReplyCase::Error{std::string(peerSentence::replyTooLarge)};
            frame = reply.encode(tooLarge);
        }
        // The values go before the frame waits for the phone; the share keeps only what it holds.
        answer = Reply{};
        if (hold && frame) {
            hold->resize(frame->capacity());
        }
        if (frame) {
            reply.send(std::move(*frame), std::move(hold));
        }
    });
}

void HostServer::subscribe(const std::shared_ptr<Client>& client, const std::vector<Topic>& topics)
{
    {
        std::lock_guard lock(m_lock);
        client->topics = std::set<Topic>(topics.begin(), topics.end());
    }
    const bool machine = std::find(topics.begin(), topics.end(), Topic::machine) != topics.end();
    const bool runs = std::find(topics.begin(), topics.end(), Topic::runs) != topics.end();
    if (!machine && !runs) {
        return;
    }
    // Off the strand: the snapshot reads the system and the run list waits for the agent hub,
    // which can take seconds behind one of its passes; the link must keep answering pings.
    Queue::global().async(
        [weak = weak_from_this(), weakClient = std::weak_ptr<Client>(client), machine, runs] {
            const auto server = weak.lock();
            const auto current = weakClient.lock();
            if (!server || !current) {
                return;
            }
            // The topics again before each send: a later subscription (the empty set, say) may
            // have replaced this one while the snapshot was taken.
            const auto stillWanted = [&](Topic topic) {
                std::lock_guard lock(server->m_lock);
                return current->topics.contains(topic);
            };
            if (machine) {
                try {
                    auto snapshot = server->snapshot();
                    if (stillWanted(Topic::machine)) {
                        current->peer()->sendEvent(EventCase::Machine{std::move(snapshot)});
                    }
                } catch (const ListingUnavailable&) {
                    // No figures to send: the next tick tries again.
                }
            }
            if (runs && server->m_services.agents) {
                auto sorted = server->sortedRuns();
                if (stillWanted(Topic::runs)) {
                    current->peer()->sendEvent(EventCase::Runs{std::move(sorted)});
                }
            }
        });
}

void HostServer::stream(const std::shared_ptr<Client>& client, std::uint32_t channel, Data bytes)
{
    std::shared_ptr<PortForward> forward;
    {
        std::lock_guard lock(m_lock);
        const auto found = client->forwards.find(channel);
        if (found != client->forwards.end()) {
            forward = found->second;
        }
    }
    // Port forwards first: their numbers start at 1,000,000, but a terminal could in principle
    // count that high.
    if (forward) {
        forward->send(std::move(bytes));
    } else if (const auto terminals = client->terminals()) {
        terminals->write(channel, bytes);
    }
}

void HostServer::broadcast(const Event& event, Topic topic)
{
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(m_lock);
        for (const auto& [key, client] : m_clients) {
            if (client->topics.contains(topic)) {
                peers.push_back(client->peer());
            }
        }
    }
    for (const auto& peer : peers) {
        peer->sendEvent(event);
    }
}

void HostServer::tick()
{
    {
        std::lock_guard lock(m_lock);
        const bool wanted = std::any_of(m_clients.begin(), m_clients.end(), [](const auto& entry) {
            return entry.second->topics.contains(Topic::machine);
        });
        if (!wanted) {
            // No snapshot nobody looks at: reading the system every 2 s costs power.
            return;
        }
    }
    try {
        broadcast(EventCase::Machine{snapshot()}, Topic::machine);
    } catch (const ListingUnavailable&) {
        // Zeros would show an idle, empty computer: this tick sends nothing, the next one tries again.
    }
}

std::vector<Run> HostServer::sortedRuns()
{
    if (!m_services.agents) {
        return {};
    }
    return m_services.agents->read([](AgentHub& hub) { return hub.sortedRuns(); });
}

MachineSnapshot HostServer::snapshot()
{
    const std::vector<Run> runs = sortedRuns();
    MachineSnapshot::Counts counts = this->counts();
    counts.agentsRunning = std::count_if(runs.begin(), runs.end(), [](const Run& run) {
        return run.state == Run::State::needsYou || run.state == Run::State::working;
    });
    counts.agentsNeedYou = std::count_if(runs.begin(), runs.end(),
                                         [](const Run& run) { return run.state == Run::State::needsYou; });
    auto readings = m_monitor->measure();
    if (readings.unreadable) {
        throw ListingUnavailable(std::string(machineUnreadableSentence) + *readings.unreadable);
    }
    return machineSnapshot(std::move(readings), counts);
}

void HostServer::runsChanged(std::vector<Run> runs)
{
    broadcast(EventCase::Runs{std::move(runs)}, Topic::runs);
}

void HostServer::needsYou(const Run& run)
{
    broadcast(EventCase::NeedsYou{run}, Topic::runs);
    if (m_pushNeedsYou) {
        m_pushNeedsYou(run);
    } else {
        m_push->notifyNeedsYou(run);
    }
    std::shared_ptr<LocalNotifier> notifier;
    {
        std::lock_guard lock(m_lock);
        if (!m_clients.empty()) {
            return;
        }
        notifier = m_notifier;
    }
    // No phone is connected: this screen is where the user may see it.
    if (notifier) {
        notifier->post(needsYouNotification(run));
    }
}

void HostServer::refreshCounts(std::function<void()> done)
{
    // Three listings at once, each on the blocking pool; the last to finish stores the counts.
    // Nobody waits for another task, so refreshes can never starve the pool.
    struct Join
    {
        std::mutex mutex;
        int remaining = 3;
        MachineSnapshot::Counts counts;
        std::function<void()> done;
    };
    auto join = std::make_shared<Join>();
    join->done = std::move(done);
    const auto finish = [self = shared_from_this(), join](auto store) {
        bool last = false;
        {
            std::lock_guard lock(join->mutex);
            store(join->counts);
            last = --join->remaining == 0;
        }
        if (!last) {
            return;
        }
        {
            std::lock_guard lock(self->m_lock);
            self->m_counts.tmuxSessions = join->counts.tmuxSessions;
            self->m_counts.containers = join->counts.containers;
            self->m_counts.containersRunning = join->counts.containersRunning;
            self->m_counts.ports = join->counts.ports;
        }
        if (join->done) {
            join->done();
        }
    };
    Queue::global().async([self = shared_from_this(), finish] {
        const auto sessions = static_cast<std::int64_t>(tmuxSessions(self->m_services).size());
        finish([sessions](MachineSnapshot::Counts& counts) { counts.tmuxSessions = sessions; });
    });
    Queue::global().async([self = shared_from_this(), finish] {
        const auto rows = containers(self->m_services);
        const auto all = static_cast<std::int64_t>(rows.size());
        const auto running = std::count_if(rows.begin(), rows.end(),
                                           [](const ContainerRow& row) { return row.state == "running"; });
        finish([all, running](MachineSnapshot::Counts& counts) {
            counts.containers = all;
            counts.containersRunning = running;
        });
    });
    Queue::global().async([self = shared_from_this(), finish] {
        const auto ports = static_cast<std::int64_t>(listeningPorts(self->m_services).size());
        finish([ports](MachineSnapshot::Counts& counts) { counts.ports = ports; });
    });
}

void HostServer::watchCounts(std::weak_ptr<Peer> peer)
{
    // While the connection lasts: wait, refresh, and only then wait again, so a slow listing
    // never has two refreshes of one connection running at once.
    Queue::main().after(m_options.countsInterval, [weak = weak_from_this(), peer] {
        const auto current = peer.lock();
        if (!current || current->isClosed()) {
            return;
        }
        const auto server = weak.lock();
        if (!server) {
            return;
        }
        server->refreshCounts([weak, peer] {
            Queue::main().async([weak, peer] {
                if (const auto again = weak.lock()) {
                    again->watchCounts(peer);
                }
            });
        });
    });
}

void HostServer::setPairingPrompter(std::shared_ptr<PairingPrompter> prompter)
{
    m_prompt.setPrompter(std::move(prompter));
}

void HostServer::setLocalNotifier(std::shared_ptr<LocalNotifier> notifier)
{
    std::lock_guard lock(m_lock);
    m_notifier = std::move(notifier);
}

bool HostServer::promptOpen() const
{
    return m_prompt.isOpen();
}

} // namespace lw
