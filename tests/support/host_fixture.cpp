#include "tests/support/host_fixture.h"

#include "host/machine/files.h"
#include "host/machine/port_forward.h"
#include "host/machine/terminal_hub.h"

#include <cstdlib>

namespace lw::test {

namespace {

std::optional<std::string> environment(const char* name)
{
    if (const char* value = std::getenv(name)) {
        return std::string(value);
    }
    return std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value)
{
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

} // namespace

HostFixture::HostFixture(Config config)
    : m_oldDataHome(environment("XDG_DATA_HOME")), m_oldConfigHome(environment("XDG_CONFIG_HOME"))
{
    // The keychain reads $XDG_DATA_HOME itself; the other folders follow the override.
    ::setenv("XDG_DATA_HOME", (m_temp / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_temp / "config").c_str(), 1);
    m_paths = std::make_unique<PathsOverride>(m_temp / "data", m_temp / "config");

    HostContext::Options options;
    options.appFolder = m_temp / "data" / "Lanternwick";
    options.defaultsFile = m_temp / "config" / "Lanternwick" / "defaults.json";
    {
        Defaults defaults(*options.defaultsFile);
        defaults.setBool("awayAccess", config.relayUrl.has_value() && config.awayAccess);
        if (config.relayUrl) {
            defaults.setString("relayURL", *config.relayUrl);
        }
    }
    options.relay.backOffSecond = std::chrono::milliseconds{10};
    options.relay.extraTrustedCaFile = config.relayCaFile;
    options.storeSources.computerName = [] { return std::string("Studio"); };
    options.clocks.wall = [samples = m_samples] {
        samples->update([](int& count) { ++count; });
        return std::chrono::system_clock::now();
    };
    options.services.agents = config.agentHub ? config.agentHub : std::shared_ptr<AgentHub>(agents);
    options.services.updates = config.updates;
    options.services.tmux = listings;
    options.services.docker = listings;
    options.services.ports = listings;
    options.services.forwards = forwarding;
    if (!config.withoutTerminals) {
        options.services.terminals = terminals;
    }
    if (config.realFiles) {
        options.services.files = std::make_shared<LocalFiles>();
    }
    if (config.realTerminals) {
        options.services.terminals = std::make_shared<LocalTerminals>();
        options.services.forwards = std::make_shared<LocalPortForwarding>();
    }
    if (config.services) {
        config.services(options.services);
    }
    options.server.port = config.port;
    options.server.listener.address = "127.0.0.1";
    options.server.advertise = config.advertise;
    options.server.helloTimeout = config.helloTimeout;
    options.server.acceptTiming = config.acceptTiming;
    options.server.tickInterval = config.tickInterval;
    options.server.countsInterval = config.countsInterval;
    options.server.promptTimeout = config.promptTimeout;
    options.server.makeListener = std::move(config.makeListener);
    options.server.maxConnectionsPerDevice = config.maxConnectionsPerDevice;
    options.server.maxConnections = config.maxConnections;
    options.server.descriptorReserve = config.descriptorReserve;
    options.server.relayHelloTimeout = config.relayHelloTimeout;
    if (!config.realPush) {
        options.pushNeedsYou = [pushed = m_pushed](const Run& run) {
            pushed->update([&](auto& runs) { runs.push_back(run); });
        };
    }
    options.version = "9.9.9";
    if (config.beforeStart) {
        config.beforeStart(m_temp / "data", m_temp / "config");
    }

    onMain([&] {
        m_context = std::make_unique<HostContext>(std::move(options));
        m_context->server->setPairingPrompter(prompter);
        m_context->server->setLocalNotifier(notifier);
        if (config.startHost) {
            m_context->start();
        }
    });
}

HostFixture::~HostFixture()
{
    onMain([&] { m_context.reset(); });
    // Let the work the host queued on the main queue while going away finish before the
    // folders go.
    onMain([] {});
    m_paths.reset();
    restore("XDG_DATA_HOME", m_oldDataHome);
    restore("XDG_CONFIG_HOME", m_oldConfigHome);
}

std::uint16_t HostFixture::port()
{
    std::uint16_t port = 0;
    waitForStore([&](HostStore& store) {
        port = store.port().value_or(0);
        return port != 0;
    });
    return port;
}

Data HostFixture::hostKey() const
{
    return m_context->store->identity().publicKey();
}

Data HostFixture::startPairing()
{
    return onMain([&] {
        m_context->store->startPairing();
        return m_context->store->pairing().value().token;
    });
}

std::vector<PairedDevice> HostFixture::devices()
{
    return onMain([&] { return m_context->store->devices(); });
}

std::map<std::string, std::int64_t> HostFixture::connected()
{
    return onMain([&] { return m_context->store->connected(); });
}

std::optional<std::string> HostFixture::lastError()
{
    return onMain([&] { return m_context->store->lastError(); });
}

bool HostFixture::invitePending()
{
    return onMain([&] { return m_context->store->pairing().has_value(); });
}

std::vector<std::string> HostFixture::auditLines() const
{
    auto lines = m_context->audit->recentAudit(1000);
    std::vector<std::string> oldestFirst(lines.rbegin(), lines.rend());
    for (auto& line : oldestFirst) {
        line = line.substr(line.find('\t') + 1);
    }
    return oldestFirst;
}

} // namespace lw::test
