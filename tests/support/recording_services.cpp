#include "tests/support/recording_services.h"

#include <chrono>
#include <sstream>

namespace lw::test {

namespace {

using namespace std::chrono_literals;

// How long a held operation waits for its release before it goes on by itself, so a failing test
// ends instead of hanging.
constexpr auto holdDeadline = 10s;

template <class... T>
std::string text(const T&... values)
{
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " ") << values, first = false), ...);
    return out.str();
}

} // namespace

void ServiceRecorder::record(std::string operation, std::string arguments)
{
    const std::size_t lines = m_audit ? m_audit->recentAudit(1'000'000).size() : 0;
    const bool onMain = Queue::main().isCurrent();
    std::unique_lock lock(m_lock);
    m_entries.push_back({operation, std::move(arguments), lines, onMain});
    if (!m_held.contains(operation)) {
        return;
    }
    const auto waiting = m_waiting.insert(operation);
    m_changed.notify_all();
    m_changed.wait_for(lock, holdDeadline, [&] { return !m_held.contains(operation); });
    m_waiting.erase(waiting);
}

std::vector<ServiceRecorder::Entry> ServiceRecorder::entries() const
{
    std::lock_guard lock(m_lock);
    return m_entries;
}

std::vector<ServiceRecorder::Entry> ServiceRecorder::entries(const std::string& operation) const
{
    std::lock_guard lock(m_lock);
    std::vector<Entry> found;
    for (const auto& entry : m_entries) {
        if (entry.operation == operation) {
            found.push_back(entry);
        }
    }
    return found;
}

void ServiceRecorder::clear()
{
    std::lock_guard lock(m_lock);
    m_entries.clear();
}

void ServiceRecorder::hold(const std::string& operation)
{
    std::lock_guard lock(m_lock);
    m_held.insert(operation);
}

void ServiceRecorder::release(const std::string& operation)
{
    std::lock_guard lock(m_lock);
    m_held.erase(operation);
    m_changed.notify_all();
}

bool ServiceRecorder::waitUntilWaiting(const std::string& operation)
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, holdDeadline, [&] { return m_waiting.contains(operation); });
}

void FakePty::setHandlers(std::function<void(Data)> output,
                          std::function<void(std::optional<std::int32_t>)> exit)
{
    onOutput = std::move(output);
    onExit = std::move(exit);
}

void FakePty::close()
{
    closed = true;
    m_recorder->record("Pty::close");
}

Reply FakeTerminalHub::open(const TerminalTarget& target, std::int64_t cols, std::int64_t rows,
                            RunTargetLookup runTarget)
{
    m_recorder->record("TerminalHub::open", text(cols, rows));
    if (const auto* run = std::get_if<TerminalTargetCase::Run>(&target)) {
        lastRunTarget = runTarget(run->id);
    }
    return ReplyCase::Channel{registerPty(std::make_shared<FakePty>(m_recorder))};
}

void FakeTerminalHub::resize(std::uint32_t channel, std::int64_t cols, std::int64_t rows)
{
    m_recorder->record("TerminalHub::resize", text(channel, cols, rows));
}

std::uint32_t FakeTerminalHub::registerPty(std::shared_ptr<Pty> pty)
{
    std::lock_guard lock(m_lock);
    const std::uint32_t channel = m_next++;
    m_ptys[channel] = std::move(pty);
    return channel;
}

std::shared_ptr<Pty> FakeTerminalHub::takePty(std::uint32_t channel)
{
    m_recorder->record("TerminalHub::takePty", text(channel));
    std::lock_guard lock(m_lock);
    const auto found = m_ptys.find(channel);
    if (found == m_ptys.end()) {
        return nullptr;
    }
    auto pty = std::move(found->second);
    m_ptys.erase(found);
    return pty;
}

void FakeTerminalHub::sendOutput(Data bytes, std::uint32_t channel)
{
    m_recorder->record("TerminalHub::sendOutput", text(channel, std::string(bytes.begin(), bytes.end())));
}

void FakeTerminalHub::terminalExited(std::uint32_t channel, std::optional<std::int32_t> exitCode)
{
    m_recorder->record("TerminalHub::terminalExited", text(channel, exitCode ? *exitCode : -1));
}

void FakeTerminalHub::closeAll()
{
    m_recorder->record("TerminalHub::closeAll");
}

void FakeTerminalHub::write(std::uint32_t channel, const Data& bytes)
{
    m_recorder->record("TerminalHub::write", text(channel, bytes.size()));
}

std::shared_ptr<Pty> FakeTerminalHub::pty(std::uint32_t channel) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_ptys.find(channel);
    return found == m_ptys.end() ? nullptr : found->second;
}

void FakePortForward::start(std::function<void()> onClose)
{
    m_recorder->record("PortForward::start", text(port, channel));
    std::lock_guard lock(m_lock);
    started = true;
    m_onClose = std::move(onClose);
}

void FakePortForward::send(Data bytes)
{
    m_recorder->record("PortForward::send", text(channel, bytes.size()));
}

void FakePortForward::close()
{
    m_recorder->record("PortForward::close", text(channel));
    std::function<void()> onClose;
    {
        std::lock_guard lock(m_lock);
        onClose = std::exchange(m_onClose, nullptr);
    }
    if (onClose) {
        onClose();
    }
}

void FakePortForward::cancel()
{
    m_recorder->record("PortForward::cancel", text(channel));
}

struct RecordingServices::Shared
{
    std::shared_ptr<ServiceRecorder> recorder;
    std::shared_ptr<Knobs> knobs;
    mutable std::mutex lock;
    std::optional<PtyStart> lastPtyStart;
    std::vector<std::shared_ptr<FakePortForward>> forwards;
    std::vector<std::pair<Reply, std::string>> checkCommands;

    void record(std::string operation, std::string arguments = {}) const
    {
        recorder->record(std::move(operation), std::move(arguments));
    }
};

namespace {

using Shared = RecordingServices::Shared;

class FakeSampler : public ProcessSampler
{
public:
    explicit FakeSampler(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::vector<ProcessRow> sample(bool sortByMemory, std::int64_t limit) override
    {
        m_s->record("ProcessSampler::sample", text(sortByMemory, limit));
        return {};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeServiceControl : public ServiceControl
{
public:
    explicit FakeServiceControl(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::vector<ServiceRow> listServices(bool includeSystem) override
    {
        m_s->record("ServiceControl::listServices", text(includeSystem));
        return {};
    }
    Reply serviceControl(const std::string& label, ServiceAction action) override
    {
        m_s->record("ServiceControl::serviceControl", text(label, static_cast<int>(action)));
        return ReplyCase::Ok{};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakePower : public PowerControl
{
public:
    explicit FakePower(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    Reply powerAction(PowerAction action) override
    {
        m_s->record("PowerControl::powerAction", text(static_cast<int>(action)));
        return ReplyCase::Ok{};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeFiles : public FileAccess
{
public:
    explicit FakeFiles(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    Reply listFiles(const std::string& path) override
    {
        m_s->record("FileAccess::listFiles", path);
        return ReplyCase::Files{};
    }
    Reply readFile(const std::string& path, std::int64_t maxBytes) override
    {
        m_s->record("FileAccess::readFile", text(path, maxBytes));
        return ReplyCase::Data{};
    }
    Reply writeFile(const std::string& path, const Data& data) override
    {
        m_s->record("FileAccess::writeFile", text(path, data.size()));
        return ReplyCase::Ok{};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakePorts : public PortListing
{
public:
    explicit FakePorts(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::vector<PortRow> listPorts() override
    {
        m_s->record("PortListing::listPorts");
        return {};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeUpdates : public SoftwareUpdates
{
public:
    explicit FakeUpdates(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    UpdatesInfo checkUpdates() override
    {
        m_s->record("SoftwareUpdates::checkUpdates");
        return {};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeScreen : public ScreenCapture
{
public:
    explicit FakeScreen(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    Reply captureScreen(std::int64_t maxWidth) override
    {
        m_s->record("ScreenCapture::captureScreen", text(maxWidth));
        return ReplyCase::Image{};
    }
    bool displayAvailable() override { return m_s->knobs->displayAvailable; }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeDocker : public Docker
{
public:
    explicit FakeDocker(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::vector<ContainerRow> containers() override
    {
        m_s->record("Docker::containers");
        return {};
    }
    Reply perform(const std::string& id, const std::string& context, ContainerAction action) override
    {
        m_s->record("Docker::perform", text(id, context, static_cast<int>(action)));
        return ReplyCase::Ok{};
    }
    Reply logs(const std::string& id, const std::string& context, std::int64_t lines) override
    {
        m_s->record("Docker::logs", text(id, context, lines));
        return ReplyCase::Text{"log"};
    }
    std::vector<DockerEngine> engines() override { return m_s->knobs->engines; }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeTmux : public TmuxSessions
{
public:
    explicit FakeTmux(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::vector<TmuxSession> listSessions() override
    {
        m_s->record("TmuxSessions::listSessions");
        return {};
    }
    Reply newSession(const std::string& name, const std::optional<std::string>& path) override
    {
        m_s->record("TmuxSessions::newSession", text(name, path.value_or("nil")));
        return ReplyCase::Ok{};
    }
    Reply killSession(const std::string& name) override
    {
        m_s->record("TmuxSessions::killSession", name);
        return ReplyCase::Ok{};
    }
    Reply sendKeys(const std::string& target, const std::string& keys, bool enter) override
    {
        m_s->record("TmuxSessions::sendKeys", text(target, keys, enter));
        return ReplyCase::Ok{};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeTerminals : public Terminals
{
public:
    explicit FakeTerminals(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::shared_ptr<TerminalHub> makeHub(std::shared_ptr<PhoneSender>) override
    {
        m_s->record("Terminals::makeHub");
        return std::make_shared<FakeTerminalHub>(m_s->recorder);
    }
    std::shared_ptr<Pty> startPty(const std::string& executable, const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& cwd,
                                  const std::map<std::string, std::string>& environment, std::int64_t cols,
                                  std::int64_t rows) override
    {
        m_s->record("Terminals::startPty", executable);
        {
            std::lock_guard lock(m_s->lock);
            m_s->lastPtyStart =
                RecordingServices::PtyStart{executable, arguments, cwd, environment, cols, rows};
        }
        if (m_s->knobs->startPtyError) {
            throw std::system_error(*m_s->knobs->startPtyError);
        }
        return std::make_shared<FakePty>(m_s->recorder);
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeForwarding : public PortForwarding
{
public:
    explicit FakeForwarding(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::shared_ptr<PortForward> makeForward(std::uint16_t port, std::uint32_t channel,
                                             std::shared_ptr<PhoneSender>) override
    {
        m_s->record("PortForwarding::makeForward", text(port, channel));
        auto forward = std::make_shared<FakePortForward>(m_s->recorder, port, channel);
        std::lock_guard lock(m_s->lock);
        m_s->forwards.push_back(forward);
        return forward;
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeAgentHub : public AgentHub
{
public:
    explicit FakeAgentHub(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    void setCallbacks(Callbacks) override {}
    void start() override {}
    Queue& queue() override { return m_queue; }
    std::vector<Run> sortedRuns() override
    {
        onQueue("AgentHub::sortedRuns");
        return {};
    }
    std::vector<Step> steps(const std::string& runId, const std::optional<std::string>& after) override
    {
        onQueue("AgentHub::steps", text(runId, after.value_or("nil")));
        return {};
    }
    std::optional<Run> runByID(const std::string& runId) override
    {
        onQueue("AgentHub::runByID", runId);
        const auto found = m_s->knobs->runs.find(runId);
        return found == m_s->knobs->runs.end() ? std::nullopt : std::optional<Run>(found->second);
    }
    std::optional<std::string> tmuxTarget(const std::string& runId) override
    {
        onQueue("AgentHub::tmuxTarget", runId);
        const auto found = m_s->knobs->tmuxTargets.find(runId);
        return found == m_s->knobs->tmuxTargets.end() ? std::nullopt : std::optional(found->second);
    }
    Reply answer(const std::string& runId, const std::string& pendingId, const Decision&) override
    {
        m_s->record("AgentHub::answer", text(runId, pendingId));
        return ReplyCase::Ok{};
    }
    Reply message(const std::string& runId, const std::string& message,
                  const std::vector<Attachment>&) override
    {
        m_s->record("AgentHub::message", text(runId, message));
        return ReplyCase::Ok{};
    }
    Reply interrupt(const std::string& runId) override
    {
        m_s->record("AgentHub::interrupt", runId);
        return ReplyCase::Ok{};
    }
    std::vector<Repo> repos() override
    {
        m_s->record("AgentHub::repos");
        return {};
    }
    Reply newRun(const NewRunRequest& request) override
    {
        m_s->record("AgentHub::newRun", request.prompt);
        return ReplyCase::Run{};
    }
    Reply runDiff(const std::string& runId) override
    {
        m_s->record("AgentHub::runDiff", runId);
        return ReplyCase::Diff{};
    }
    Reply discard(const std::string& runId) override
    {
        m_s->record("AgentHub::discard", runId);
        return ReplyCase::Ok{};
    }
    Reply reviewComments(const std::string& runId, const std::vector<ReviewComment>& comments) override
    {
        m_s->record("AgentHub::reviewComments", text(runId, comments.size()));
        return ReplyCase::Ok{};
    }
    void typeCheckCommand(const Reply& reply, const std::string& command, std::weak_ptr<TerminalHub>) override
    {
        m_s->record("AgentHub::typeCheckCommand", command);
        std::lock_guard lock(m_s->lock);
        m_s->checkCommands.emplace_back(reply, command);
    }

private:
    // The reads belong on the hub's queue; one made elsewhere is recorded as such.
    void onQueue(std::string operation, std::string arguments = {})
    {
        m_s->record(m_queue.isCurrent() ? std::move(operation) : operation + " (off the hub's queue)",
                    std::move(arguments));
    }

    std::shared_ptr<Shared> m_s;
    Queue m_queue{"test.agents", Queue::Thread::dedicated};
};

class FakeGit : public Git
{
public:
    explicit FakeGit(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    Reply commit(const std::string& path, const std::string& message, bool push) override
    {
        m_s->record("Git::commit", text(path, message, push));
        return ReplyCase::Ok{};
    }
    Reply openPullRequest(const std::string& path, const std::string& title, const std::string& body) override
    {
        m_s->record("Git::openPullRequest", text(path, title, body));
        return ReplyCase::Url{"https://example.com/pull/1"};
    }

private:
    std::shared_ptr<Shared> m_s;
};

class FakeHooks : public AgentHooks
{
public:
    explicit FakeHooks(std::shared_ptr<Shared> s) : m_s(std::move(s)) {}
    std::map<std::string, bool> hookStatus() override
    {
        m_s->record("AgentHooks::hookStatus");
        return {{"claude", true}};
    }
    Reply installHooks(AgentKind agent) override
    {
        m_s->record("AgentHooks::installHooks", text(static_cast<int>(agent)));
        return ReplyCase::Ok{};
    }
    void uninstallHooks() override { m_s->record("AgentHooks::uninstallHooks"); }
    Reply addAllowRule(const std::string& tool, const std::optional<std::string>& command,
                       const std::string& cwd) override
    {
        m_s->record("AgentHooks::addAllowRule", text(tool, command.value_or(""), cwd));
        return ReplyCase::Ok{};
    }

private:
    std::shared_ptr<Shared> m_s;
};

} // namespace

RecordingServices::RecordingServices(const AuditLog* audit)
    : recorder(std::make_shared<ServiceRecorder>(audit)), m_shared(std::make_shared<Shared>())
{
    m_shared->recorder = recorder;
    m_shared->knobs = knobs;
    services.processes = std::make_shared<FakeSampler>(m_shared);
    services.services = std::make_shared<FakeServiceControl>(m_shared);
    services.power = std::make_shared<FakePower>(m_shared);
    services.files = std::make_shared<FakeFiles>(m_shared);
    services.ports = std::make_shared<FakePorts>(m_shared);
    services.updates = std::make_shared<FakeUpdates>(m_shared);
    services.screen = std::make_shared<FakeScreen>(m_shared);
    services.docker = std::make_shared<FakeDocker>(m_shared);
    services.tmux = std::make_shared<FakeTmux>(m_shared);
    services.terminals = std::make_shared<FakeTerminals>(m_shared);
    services.forwards = std::make_shared<FakeForwarding>(m_shared);
    services.agents = std::make_shared<FakeAgentHub>(m_shared);
    services.git = std::make_shared<FakeGit>(m_shared);
    services.hooks = std::make_shared<FakeHooks>(m_shared);
}

RecordingServices::~RecordingServices() = default;

std::optional<RecordingServices::PtyStart> RecordingServices::lastPtyStart() const
{
    std::lock_guard lock(m_shared->lock);
    return m_shared->lastPtyStart;
}

std::vector<std::shared_ptr<FakePortForward>> RecordingServices::forwards() const
{
    std::lock_guard lock(m_shared->lock);
    return m_shared->forwards;
}

std::vector<std::pair<Reply, std::string>> RecordingServices::checkCommands() const
{
    std::lock_guard lock(m_shared->lock);
    return m_shared->checkCommands;
}

} // namespace lw::test
