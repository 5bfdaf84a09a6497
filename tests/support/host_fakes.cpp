#include "tests/support/host_fakes.h"

#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace lw::test {

FakeAgentHub::FakeAgentHub() = default;

void FakeAgentHub::setCallbacks(Callbacks callbacks)
{
    m_queue.sync([&] {
        m_onChange = callbacks.onChange;
        m_onNeedsYou = callbacks.onNeedsYou;
        m_callbacks = std::move(callbacks);
    });
}

bool FakeAgentHub::phoneReachable()
{
    return m_queue.sync([&] { return m_callbacks.phoneReachable && m_callbacks.phoneReachable(); });
}

void FakeAgentHub::finishRun(const Run& run)
{
    m_queue.sync([&] {
        if (m_callbacks.runFinished) {
            m_callbacks.runFinished(run);
        }
    });
}

std::optional<double> FakeAgentHub::approvalWaitSetting()
{
    return m_queue.sync([&] {
        return m_callbacks.approvalWaitSetting ? m_callbacks.approvalWaitSetting() : std::nullopt;
    });
}

void FakeAgentHub::start()
{
    m_started = true;
}

std::vector<Run> FakeAgentHub::sortedRuns()
{
    const auto delay = m_readDelay.load();
    if (delay.count() > 0) {
        std::this_thread::sleep_for(delay); // stands for a slow pass holding the hub's queue
    }
    if (m_gate->get().held) {
        m_gate->update([](Gate& gate) { ++gate.waiting; });
        m_gate->waitFor([](const Gate& gate) { return !gate.held; });
        m_gate->update([](Gate& gate) { --gate.waiting; });
    }
    return m_runs;
}

void FakeAgentHub::holdReads()
{
    m_gate->update([](Gate& gate) { gate.held = true; });
}

void FakeAgentHub::releaseReads()
{
    m_gate->update([](Gate& gate) { gate.held = false; });
}

bool FakeAgentHub::waitReadHeld() const
{
    return m_gate->waitFor([](const Gate& gate) { return gate.waiting > 0; });
}

std::optional<Run> FakeAgentHub::runByID(const std::string& runId)
{
    for (const auto& run : m_runs) {
        if (run.id == runId) {
            return run;
        }
    }
    return std::nullopt;
}

void FakeAgentHub::changeRuns(std::vector<Run> runs)
{
    m_queue.async([this, runs = std::move(runs)] {
        m_runs = runs;
        if (m_onChange) {
            m_onChange(m_runs);
        }
    });
}

void FakeAgentHub::raiseNeedsYou(Run run)
{
    m_queue.async([this, run = std::move(run)] {
        if (m_onNeedsYou) {
            m_onNeedsYou(run);
        }
    });
}

void FakeListings::setRows(std::int64_t sessions, std::vector<std::string> containerStates,
                           std::int64_t ports)
{
    std::lock_guard lock(m_mutex);
    m_rows = Rows{sessions, std::move(containerStates), ports};
}

FakeListings::Rows FakeListings::rows() const
{
    std::lock_guard lock(m_mutex);
    return m_rows;
}

void FakeListings::counted()
{
    m_listings.update([](int& count) { ++count; });
}

bool FakeListings::waitListings(int count, std::chrono::milliseconds timeout) const
{
    return m_listings.waitFor([count](int seen) { return seen >= count; }, timeout);
}

std::vector<TmuxSession> FakeListings::listSessions()
{
    std::vector<TmuxSession> sessions(static_cast<std::size_t>(rows().sessions));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        sessions[i].name = "s" + std::to_string(i);
    }
    counted();
    return sessions;
}

std::vector<ContainerRow> FakeListings::containers()
{
    std::vector<ContainerRow> containers;
    for (const auto& state : rows().containerStates) {
        ContainerRow row;
        row.id = "c" + std::to_string(containers.size());
        row.state = state;
        containers.push_back(row);
    }
    counted();
    return containers;
}

std::vector<PortRow> FakeListings::listPorts()
{
    std::vector<PortRow> ports(static_cast<std::size_t>(rows().ports));
    for (std::size_t i = 0; i < ports.size(); ++i) {
        ports[i].port = static_cast<std::uint16_t>(8000 + i);
    }
    counted();
    return ports;
}

namespace {

class RecordingHub : public TerminalHub
{
public:
    explicit RecordingHub(std::shared_ptr<Watched<FakeTerminals::Seen>> seen) : m_seen(std::move(seen)) {}

    Reply open(const TerminalTarget&, std::int64_t, std::int64_t, RunTargetLookup) override
    {
        return notAvailableReply();
    }
    void resize(std::uint32_t, std::int64_t, std::int64_t) override {}
    std::uint32_t registerPty(std::shared_ptr<Pty>) override { return 0; }
    std::shared_ptr<Pty> takePty(std::uint32_t) override { return nullptr; }
    void sendOutput(Data, std::uint32_t) override {}
    void terminalExited(std::uint32_t, std::optional<std::int32_t>) override {}
    void closeAll() override
    {
        m_seen->update([](FakeTerminals::Seen& s) { ++s.closedAll; });
    }
    void write(std::uint32_t channel, const Data& bytes) override
    {
        m_seen->update([&](FakeTerminals::Seen& s) { s.written.emplace_back(channel, bytes); });
    }

private:
    const std::shared_ptr<Watched<FakeTerminals::Seen>> m_seen;
};

} // namespace

class FakeForwarding::Recording : public PortForward
{
public:
    Recording(std::shared_ptr<Watched<std::vector<Forward>>> seen, std::size_t index)
        : m_seen(std::move(seen)), m_index(index)
    {
    }

    void start(std::function<void()> onClose) override
    {
        std::lock_guard lock(m_mutex);
        m_onClose = std::move(onClose);
    }
    void send(Data bytes) override
    {
        m_seen->update([&](auto& forwards) { forwards[m_index].received.push_back(std::move(bytes)); });
    }
    void close() override
    {
        m_seen->update([&](auto& forwards) { forwards[m_index].closed = true; });
        end();
    }
    void cancel() override
    {
        m_seen->update([&](auto& forwards) { forwards[m_index].cancelled = true; });
        end();
    }
    // Runs onClose once, as a real forward does whatever ended it.
    void end()
    {
        std::function<void()> onClose;
        {
            std::lock_guard lock(m_mutex);
            onClose = std::exchange(m_onClose, nullptr);
        }
        if (onClose) {
            onClose();
        }
    }

private:
    const std::shared_ptr<Watched<std::vector<Forward>>> m_seen;
    const std::size_t m_index;
    std::mutex m_mutex;
    std::function<void()> m_onClose; // guarded by m_mutex
};

std::shared_ptr<PortForward> FakeForwarding::makeForward(std::uint16_t port, std::uint32_t channel,
                                                         std::shared_ptr<PhoneSender>)
{
    std::lock_guard lock(m_mutex);
    std::size_t index = 0;
    m_seen->update([&](auto& forwards) {
        index = forwards.size();
        forwards.push_back(Forward{port, channel, {}, false, false});
    });
    auto forward = std::make_shared<Recording>(m_seen, index);
    m_made.push_back(forward);
    return forward;
}

void FakeForwarding::endFromLocalSide(std::size_t index)
{
    std::shared_ptr<Recording> forward;
    {
        std::lock_guard lock(m_mutex);
        forward = m_made.at(index).lock();
    }
    if (forward) {
        forward->end();
    }
}

std::shared_ptr<TerminalHub> FakeTerminals::makeHub(std::shared_ptr<PhoneSender>)
{
    m_seen->update([](Seen& s) { ++s.hubs; });
    return std::make_shared<RecordingHub>(m_seen);
}

std::shared_ptr<Pty> FakeTerminals::startPty(const std::string&, const std::vector<std::string>&,
                                             const std::optional<std::string>&,
                                             const std::map<std::string, std::string>&, std::int64_t,
                                             std::int64_t)
{
    throw std::system_error(std::make_error_code(std::errc::function_not_supported));
}

} // namespace lw::test
