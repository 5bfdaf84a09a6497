#pragma once

// A whole host for end-to-end tests: a HostContext over private data and config folders,
// listening on 127.0.0.1 on a free port without advertising, with fake agents, listings,
// terminals (unless asked for the real ones), pairing window and local notifier, and short
// timings. The main queue is the
// process's own main-queue thread; the fixture builds, starts and destroys the context there.
//
// Thread-safety: the accessors may be called from the test's thread; onMain() runs code on the
// main queue and waits for it.

#include "host/server/host_context.h"
#include "platform/paths.h"
#include "tests/support/fake_prompter.h"
#include "tests/support/host_fakes.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watched.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::test {

struct HostFixtureConfig
{
    std::chrono::steady_clock::duration tickInterval = std::chrono::milliseconds{100};
    std::chrono::steady_clock::duration countsInterval = std::chrono::seconds{15};
    std::chrono::steady_clock::duration promptTimeout = std::chrono::seconds{60};
    std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds{8};
    // Liveness and refusal delays of the host's connections.
    AcceptTiming acceptTiming;
    std::uint16_t port = 0;
    // The host's caps on attached connections, per device and in all.
    std::size_t maxConnectionsPerDevice = HostServerOptions{}.maxConnectionsPerDevice;
    std::optional<std::size_t> maxConnections = HostServerOptions{}.maxConnections;
    // Descriptors kept free below the process's limit when a connection is attached.
    std::size_t descriptorReserve = HostServerOptions{}.descriptorReserve;
    // The relay data links' wait for their hello.
    std::chrono::steady_clock::duration relayHelloTimeout = HostServerOptions{}.relayHelloTimeout;
    // Replaces the kit's listener factory (to make both attempts fail).
    decltype(HostServerOptions::makeListener) makeListener;
    // Advertise the host on the local network (the tests' system bus reaches no Avahi daemon).
    bool advertise = false;
    // Leave the terminals slot empty.
    bool withoutTerminals = false;
    // The real terminals and port forwards (pseudo-terminals, sockets to 127.0.0.1) instead of
    // the recording fakes.
    bool realTerminals = false;
    // The real files service (reads and writes of this computer's files) instead of the
    // recording fake.
    bool realFiles = false;
    // The relay to use (away access on); absent: away access off, so no test reaches out to the
    // built-in relay.
    std::optional<std::string> relayUrl;
    // Away access with a relay URL given; without one it is always off.
    bool awayAccess = true;
    // A PEM file of certificate authorities the relay client and the pushes trust (a TLS relay).
    std::string relayCaFile;
    // Make the context without starting it.
    bool startHost = true;
    // Runs before the context is made, with the data home and the config home (whose
    // "Lanternwick" folders the host uses): leaves there what an earlier run left.
    std::function<void(const std::filesystem::path& dataHome, const std::filesystem::path& configHome)> beforeStart;
    // Send needs-you pushes through the real push sender instead of recording them.
    bool realPush = false;
    // The agent hub the host uses in place of the fake `agents` (which then stays unused).
    std::shared_ptr<AgentHub> agentHub;
    // The updates service (none by default: the call answers that it isn't available).
    std::shared_ptr<SoftwareUpdates> updates;
    // Changes the services once the fixture has filled them (a test's own screen, Docker, git).
    std::function<void(HostServices&)> services;
};

class HostFixture
{
public:
    using Config = HostFixtureConfig;

    explicit HostFixture(Config config = Config());
    ~HostFixture();
    HostFixture(const HostFixture&) = delete;
    HostFixture& operator=(const HostFixture&) = delete;

    template <class F>
    static auto onMain(F&& fn)
    {
        return Queue::main().sync(std::forward<F>(fn));
    }

    HostContext& context() { return *m_context; }
    HostServer& server() { return *m_context->server; }

    // The listener's port once it is ready (waits for it); 0 when none came within the deadline.
    std::uint16_t port();
    // The host's raw public key, as an invite carries it.
    Data hostKey() const;
    // A new invite's token.
    Data startPairing();

    std::vector<PairedDevice> devices();
    std::map<std::string, std::int64_t> connected();
    std::optional<std::string> lastError();
    bool invitePending();
    // The audit log's lines, oldest first, each as "<device>\t<action>[\t<detail>]" (no time).
    std::vector<std::string> auditLines() const;
    // Waits until the host state satisfies `predicate` (run on the main queue).
    template <class Predicate>
    bool waitForStore(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{10});

    // How many machine samples have been taken.
    int samples() const { return m_samples->get(); }
    bool waitSamples(int count) const
    {
        return m_samples->waitFor([count](int seen) { return seen >= count; });
    }
    // Runs handed to the push sender.
    std::vector<Run> pushed() const { return m_pushed->get(); }
    bool waitPushed(std::size_t count) const
    {
        return m_pushed->waitFor([count](const auto& runs) { return runs.size() >= count; });
    }

    const std::shared_ptr<FakeAgentHub> agents = std::make_shared<FakeAgentHub>();
    const std::shared_ptr<FakeListings> listings = std::make_shared<FakeListings>();
    const std::shared_ptr<FakeTerminals> terminals = std::make_shared<FakeTerminals>();
    const std::shared_ptr<FakeForwarding> forwarding = std::make_shared<FakeForwarding>();
    const std::shared_ptr<FakePrompter> prompter = std::make_shared<FakePrompter>();
    const std::shared_ptr<FakeNotifier> notifier = std::make_shared<FakeNotifier>();

private:
    TempFolder m_temp;
    std::optional<std::string> m_oldDataHome;
    std::optional<std::string> m_oldConfigHome;
    std::unique_ptr<PathsOverride> m_paths;
    std::shared_ptr<Watched<int>> m_samples = std::make_shared<Watched<int>>();
    std::shared_ptr<Watched<std::vector<Run>>> m_pushed = std::make_shared<Watched<std::vector<Run>>>();
    std::unique_ptr<HostContext> m_context;
};

template <class Predicate>
bool HostFixture::waitForStore(Predicate predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!onMain([&] { return predicate(*m_context->store); })) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Polls the main queue; each round trip lets the queued work before it run. The tick is
        // shared with the main queue's work: its wait may end (at its deadline, or on seeing the
        // flag before the notification) while that work is still inside update().
        auto tick = std::make_shared<Watched<bool>>();
        Queue::main().after(std::chrono::milliseconds{5},
                            [tick] { tick->update([](bool& t) { t = true; }); });
        tick->waitFor([](bool t) { return t; });
    }
    return true;
}

} // namespace lw::test
