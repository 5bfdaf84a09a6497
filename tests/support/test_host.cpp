#include "tests/support/test_host.h"

#include "platform/dispatch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

namespace lw::test {

struct TestHost::Core : std::enable_shared_from_this<Core>
{
    Core(Options o, Identity id) : options(std::move(o)), identity(std::move(id)) {}

    void acceptLink(std::shared_ptr<Link> link, bool askAllowed);
    void accepted(const std::shared_ptr<Peer>& peer, const Handshake::ClientHello& hello, bool isNew);
    void handleCall(const std::weak_ptr<Peer>& peer, Call call, Peer::ReplyFunction reply);
    HostInfo info() const;

    template <class Change>
    void update(Change change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }

    const Options options;
    const Identity identity;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Seen seen;
    std::map<Data, bool> devices; // key -> revoked
    std::optional<Data> token;
    CallAnswer callAnswer;
    std::vector<Peer::DecideFunction> held;
    std::map<const Peer*, std::shared_ptr<Peer>> admitted; // from onAccept until the peer closes
    std::map<const Peer*, std::shared_ptr<Peer>> clients;  // authenticated
};

HostInfo TestHost::Core::info() const
{
    HostInfo host;
    host.hostId = identity.id();
    host.name = options.name;
    host.model = "Test";
    host.version = LW_VERSION;
    return host;
}

void TestHost::Core::acceptLink(std::shared_ptr<Link> link, bool askAllowed)
{
    std::weak_ptr<Core> weak = weak_from_this();
    Peer::accept(
        std::move(link), identity,
        // The real host reads its state on its main queue; so does this one.
        [weak, askAllowed](const Handshake::ClientHello& hello, Peer::AdmissionAnswer reply) {
            Queue::main().async([weak, askAllowed, key = hello.deviceKey, reply = std::move(reply)] {
                Peer::Admission verdict;
                verdict.askAllowed = askAllowed;
                if (auto core = weak.lock()) {
                    std::lock_guard lock(core->mutex);
                    if (auto it = core->devices.find(key); it != core->devices.end()) {
                        verdict.known = !it->second;
                        verdict.revoked = it->second;
                    }
                    verdict.token = core->token;
                }
                reply(std::move(verdict));
            });
        },
        [weak](std::shared_ptr<Peer> peer, Handshake::ClientHello hello, bool isNew) {
            if (auto core = weak.lock()) {
                core->accepted(peer, hello, isNew);
            }
        },
        options.helloTimeout,
        [weak](std::optional<ServerHelloStatus> status) {
            if (auto core = weak.lock()) {
                core->update([&] { core->seen.failures.push_back(status); });
            }
        },
        [weak](Handshake::ClientHello, std::string code, Peer::DecideFunction decide) {
            auto core = weak.lock();
            if (!core) {
                return;
            }
            core->update([&] {
                core->seen.codes.push_back(code);
                if (core->options.prompt == Prompt::hold) {
                    core->held.push_back(decide);
                }
            });
            if (core->options.prompt != Prompt::hold) {
                const bool allow = core->options.prompt == Prompt::allow;
                Queue::main().async([decide = std::move(decide), allow] { decide(allow); });
            }
        },
        options.timing);
}

void TestHost::Core::accepted(const std::shared_ptr<Peer>& peer, const Handshake::ClientHello& hello,
                              bool isNew)
{
    update([&] {
        ++seen.accepted;
        if (isNew) {
            ++seen.acceptedNew;
            devices[hello.deviceKey] = false;
            token.reset(); // an invite pairs one device
        }
        admitted[peer.get()] = peer;
    });
    std::weak_ptr<Core> weakCore = weak_from_this();
    std::weak_ptr<Peer> weakPeer = peer;
    Peer::Handlers handlers;
    handlers.onAuthenticated = [weakCore, weakPeer] {
        auto core = weakCore.lock();
        auto client = weakPeer.lock();
        if (core && client) {
            core->update([&] {
                ++core->seen.attached;
                core->clients[client.get()] = client;
            });
        }
    };
    handlers.onCall = [weakCore, weakPeer](Call call, Peer::ReplyFunction reply) {
        if (auto core = weakCore.lock()) {
            core->handleCall(weakPeer, std::move(call), std::move(reply));
        }
    };
    handlers.onSubscribe = [weakCore, weakPeer](std::vector<Topic> topics) {
        auto core = weakCore.lock();
        auto client = weakPeer.lock();
        if (!core || !client) {
            return;
        }
        core->update([&] { core->seen.subscriptions.push_back(topics); });
        std::string names;
        for (const Topic topic : topics) {
            names += names.empty() ? "" : ",";
            names += topic == Topic::machine ? "machine" : "runs";
        }
        client->sendEvent(EventCase::Notice{"subscribed " + names});
    };
    handlers.onClose = [weakCore, raw = peer.get()](std::error_code) {
        if (auto core = weakCore.lock()) {
            core->update([&] {
                core->admitted.erase(raw);
                if (core->clients.erase(raw) > 0) {
                    ++core->seen.clientsClosed;
                }
            });
        }
    };
    peer->install(std::move(handlers));
}

void TestHost::Core::handleCall(const std::weak_ptr<Peer>&, Call call, Peer::ReplyFunction reply)
{
    std::optional<Reply> result;
    {
        std::lock_guard lock(mutex);
        ++seen.calls;
        if (std::holds_alternative<CallCase::Hello>(call)) {
            result = ReplyCase::Hello{info()};
        } else if (callAnswer) {
            result = callAnswer(call);
        } else {
            result = ReplyCase::Ok{};
        }
    }
    changed.notify_all();
    if (result) {
        // Answered from another thread, as the host answers from its main queue.
        Queue::main().async([reply = std::move(reply), result = std::move(*result)] { reply(result); });
    }
}

TestHost::TestHost(boost::asio::any_io_executor executor, Options options)
    : m_core(std::make_shared<Core>(std::move(options), Identity::generate()))
{
    if (!m_core->options.listen) {
        return;
    }
    Listener::Options listenerOptions;
    listenerOptions.address = "127.0.0.1";
    m_listener =
        Listener::make(executor, 0, std::nullopt, m_core->identity.id(), std::nullopt, listenerOptions);
    std::weak_ptr<Core> weak = m_core;
    const bool askAllowed = m_core->options.askAllowed;
    m_listener->setOnLink([weak, askAllowed](std::shared_ptr<Link> link, const Listener::Accepted&) {
        if (auto core = weak.lock()) {
            core->acceptLink(std::move(link), askAllowed);
        }
    });
    struct Ready
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool settled = false;
    };
    auto ready = std::make_shared<Ready>();
    m_listener->setOnState([ready](const Listener::State& state) {
        if (state.phase == Listener::Phase::setup) {
            return;
        }
        std::lock_guard lock(ready->mutex);
        ready->settled = true;
        ready->changed.notify_all();
    });
    m_listener->start();
    std::unique_lock lock(ready->mutex);
    if (!ready->changed.wait_for(lock, std::chrono::seconds{10}, [&] { return ready->settled; }) ||
        !m_listener->port()) {
        throw std::runtime_error("the test host's listener did not start");
    }
    m_port = *m_listener->port();
}

TestHost::~TestHost()
{
    if (m_listener) {
        m_listener->stop();
    }
    // Dropped outside the lock: dropping a peer closes its link.
    std::vector<Peer::DecideFunction> held;
    std::map<const Peer*, std::shared_ptr<Peer>> admitted;
    std::map<const Peer*, std::shared_ptr<Peer>> clients;
    std::lock_guard lock(m_core->mutex);
    held.swap(m_core->held);
    admitted.swap(m_core->admitted);
    clients.swap(m_core->clients);
}

const Identity& TestHost::identity() const
{
    return m_core->identity;
}

HostInfo TestHost::info() const
{
    return m_core->info();
}

PairingInvite TestHost::startPairing()
{
    PairingInvite invite;
    invite.hostName = m_core->options.name;
    invite.hostKey = hostKey();
    invite.token = randomBytes(32);
    invite.addresses = {"127.0.0.1:" + std::to_string(m_port)};
    m_core->update([&] { m_core->token = invite.token; });
    return invite;
}

void TestHost::clearInvite()
{
    m_core->update([&] { m_core->token.reset(); });
}

void TestHost::addKnown(const Data& deviceKey)
{
    m_core->update([&] { m_core->devices[deviceKey] = false; });
}

void TestHost::revoke(const Data& deviceKey)
{
    m_core->update([&] { m_core->devices[deviceKey] = true; });
}

bool TestHost::isKnown(const Data& deviceKey) const
{
    std::lock_guard lock(m_core->mutex);
    const auto it = m_core->devices.find(deviceKey);
    return it != m_core->devices.end() && !it->second;
}

void TestHost::setCallAnswer(CallAnswer answer)
{
    m_core->update([&] { m_core->callAnswer = std::move(answer); });
}

void TestHost::accept(std::shared_ptr<Link> link, bool askAllowed)
{
    m_core->acceptLink(std::move(link), askAllowed);
}

bool TestHost::decide(bool allow)
{
    Peer::DecideFunction decide;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->held.empty()) {
            return false;
        }
        decide = std::move(m_core->held.front());
        m_core->held.erase(m_core->held.begin());
    }
    decide(allow);
    return true;
}

TestHost::Seen TestHost::seen() const
{
    std::lock_guard lock(m_core->mutex);
    return m_core->seen;
}

bool TestHost::waitFor(const std::function<bool(const Seen&)>& predicate,
                       std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_core->mutex);
    return m_core->changed.wait_for(lock, timeout, [&] { return predicate(m_core->seen); });
}

std::vector<std::shared_ptr<Peer>> TestHost::clients() const
{
    std::lock_guard lock(m_core->mutex);
    std::vector<std::shared_ptr<Peer>> result;
    for (const auto& [raw, peer] : m_core->clients) {
        result.push_back(peer);
    }
    return result;
}

} // namespace lw::test
