#pragma once

// Recording fakes for every service slot of the host server (host/server/services.h), for tests of
// code that hands calls to them. Each fake records every operation, in order, with its arguments
// and the number of audit lines in audit.log at the moment it ran, so a test can tell whether a
// line was written before the service was asked. Each answers a fixed reply of its kind ("ok",
// or an empty listing); the knobs below change what some of them answer.
//
// An operation can be held: it then waits, on its own thread, until the test releases it (or 10 s
// pass), so a test can keep one call slow while others go ahead.
//
// Thread-safety: the recorder may be used from any thread. Set the knobs before the calls that
// read them start.

#include "host/server/audit_log.h"
#include "host/server/services.h"
#include "platform/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace lw::test {

class ServiceRecorder
{
public:
    struct Entry
    {
        std::string operation;      // "Docker::perform"
        std::string arguments;      // the values it was given, as text
        std::size_t auditLines = 0; // lines in audit.log when it ran
        bool onMainQueue = false;   // it ran on the main queue (calls are carried out off it)
    };

    explicit ServiceRecorder(const AuditLog* audit) : m_audit(audit) {}

    // Records the operation, then waits while it is held.
    void record(std::string operation, std::string arguments = {});

    std::vector<Entry> entries() const;
    // The entries of one operation.
    std::vector<Entry> entries(const std::string& operation) const;
    void clear();

    // From now on `operation` waits in record() until released.
    void hold(const std::string& operation);
    void release(const std::string& operation);
    // True once `operation` has started waiting, within the deadline.
    bool waitUntilWaiting(const std::string& operation);

private:
    const AuditLog* m_audit;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_entries;
    std::set<std::string> m_held;
    std::multiset<std::string> m_waiting;
};

class FakePty : public Pty
{
public:
    explicit FakePty(std::shared_ptr<ServiceRecorder> recorder) : m_recorder(std::move(recorder)) {}
    void setHandlers(std::function<void(Data)> onOutput,
                     std::function<void(std::optional<std::int32_t>)> onExit) override;
    void write(Data) override {}
    void resize(std::int64_t, std::int64_t) override {}
    void close() override;
    void pauseOutput() override {}
    void resumeOutput() override {}

    std::function<void(Data)> onOutput;
    std::function<void(std::optional<std::int32_t>)> onExit;
    std::atomic<bool> closed = false;

private:
    std::shared_ptr<ServiceRecorder> m_recorder;
};

class FakeTerminalHub : public TerminalHub
{
public:
    explicit FakeTerminalHub(std::shared_ptr<ServiceRecorder> recorder) : m_recorder(std::move(recorder)) {}

    Reply open(const TerminalTarget& target, std::int64_t cols, std::int64_t rows,
               RunTargetLookup runTarget) override;
    void resize(std::uint32_t channel, std::int64_t cols, std::int64_t rows) override;
    std::uint32_t registerPty(std::shared_ptr<Pty> pty) override;
    std::shared_ptr<Pty> takePty(std::uint32_t channel) override;
    void sendOutput(Data bytes, std::uint32_t channel) override;
    void terminalExited(std::uint32_t channel, std::optional<std::int32_t> exitCode) override;
    void closeAll() override;
    void write(std::uint32_t channel, const Data& bytes) override;

    std::shared_ptr<Pty> pty(std::uint32_t channel) const;
    // What open() resolved a run target to, when it was asked for one.
    std::optional<std::string> lastRunTarget;

private:
    std::shared_ptr<ServiceRecorder> m_recorder;
    mutable std::mutex m_lock;
    std::map<std::uint32_t, std::shared_ptr<Pty>> m_ptys;
    std::uint32_t m_next = 1;
};

class FakePortForward : public PortForward
{
public:
    FakePortForward(std::shared_ptr<ServiceRecorder> recorder, std::uint16_t forwardPort,
                    std::uint32_t forwardChannel)
        : port(forwardPort), channel(forwardChannel), m_recorder(std::move(recorder))
    {
    }
    void start(std::function<void()> onClose) override;
    void send(Data bytes) override;
    // Runs onClose once, as a real forward does when its connection is cancelled.
    void close() override;
    void cancel() override;

    const std::uint16_t port;
    const std::uint32_t channel;
    std::atomic<bool> started = false;

private:
    std::shared_ptr<ServiceRecorder> m_recorder;
    std::mutex m_lock;
    std::function<void()> m_onClose;
};

// Every slot filled. Replace a slot in `services` with null to test an empty one.
class RecordingServices
{
public:
    explicit RecordingServices(const AuditLog* audit);
    ~RecordingServices();
    RecordingServices(const RecordingServices&) = delete;
    RecordingServices& operator=(const RecordingServices&) = delete;

    std::shared_ptr<ServiceRecorder> recorder;
    HostServices services;

    // Knobs.
    struct Knobs
    {
        std::vector<DockerEngine> engines{{"default", "/var/run/docker.sock"}};
        bool displayAvailable = true;
        std::map<std::string, Run> runs;                // runByID, by id
        std::map<std::string, std::string> tmuxTargets; // tmuxTarget, by run id
        std::optional<std::error_code> startPtyError;   // startPty throws it
    };
    std::shared_ptr<Knobs> knobs = std::make_shared<Knobs>();

    // What startPty was last given.
    struct PtyStart
    {
        std::string executable;
        std::vector<std::string> arguments;
        std::optional<std::string> cwd;
        std::map<std::string, std::string> environment;
        std::int64_t cols = 0;
        std::int64_t rows = 0;
    };
    std::optional<PtyStart> lastPtyStart() const;

    // The forwards makeForward made, in order.
    std::vector<std::shared_ptr<FakePortForward>> forwards() const;

    // What typeCheckCommand was given: the reply and the command.
    std::vector<std::pair<Reply, std::string>> checkCommands() const;

    struct Shared; // the fakes' common state

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace lw::test
