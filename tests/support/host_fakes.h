#pragma once

// Doubles for what the host server calls but cannot run here: an agent hub whose runs the test
// sets, listings behind the snapshot counts, terminals that record the phone's input, and a
// local notifier. Each records what it was asked, and lets the test wait for it.
//
// Thread-safety: every member may be called from any thread.

#include "host/server/local_notifier.h"
#include "host/server/services.h"
#include "platform/dispatch.h"
#include "tests/support/watched.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::test {

// Runs live on a dedicated "lwk.agents" queue, as in the real hub.
class FakeAgentHub : public AgentHub
{
public:
    FakeAgentHub();

    void setCallbacks(Callbacks callbacks) override;
    // What the host server set (on the hub's queue): whether a phone can be reached, the stop
    // push, the approval wait setting.
    bool phoneReachable();
    void finishRun(const Run& run);
    std::optional<double> approvalWaitSetting();
    void start() override;
    Queue& queue() override { return m_queue; }

    std::vector<Run> sortedRuns() override;
    std::vector<Step> steps(const std::string&, const std::optional<std::string>&) override { return {}; }
    std::optional<Run> runByID(const std::string& runId) override;
    std::optional<std::string> tmuxTarget(const std::string&) override { return std::nullopt; }

    Reply answer(const std::string&, const std::string&, const Decision&) override
    {
        return notAvailableReply();
    }
    Reply message(const std::string&, const std::string&, const std::vector<Attachment>&) override
    {
        return notAvailableReply();
    }
    Reply interrupt(const std::string&) override { return notAvailableReply(); }
    std::vector<Repo> repos() override { return {}; }
    Reply newRun(const NewRunRequest&) override { return notAvailableReply(); }
    Reply runDiff(const std::string&) override { return notAvailableReply(); }
    Reply discard(const std::string&) override { return notAvailableReply(); }
    Reply reviewComments(const std::string&, const std::vector<ReviewComment>&) override
    {
        return notAvailableReply();
    }
    void typeCheckCommand(const Reply&, const std::string&, std::weak_ptr<TerminalHub>) override {}

    // On the hub's queue: replaces the runs and reports the change, as a pass would.
    void changeRuns(std::vector<Run> runs);
    // On the hub's queue: reports that `run` now needs the user.
    void raiseNeedsYou(Run run);
    // Every later read of the runs waits this long first (a slow pass holding the queue).
    void setReadDelay(std::chrono::milliseconds delay) { m_readDelay = delay; }
    // From now on every read of the runs waits on the hub's queue until releaseReads() (or 10 s
    // pass, so a failing test ends): a pass that holds the queue for as long as the test likes.
    void holdReads();
    void releaseReads();
    // True once a read has started waiting, within the deadline.
    bool waitReadHeld() const;

    bool started() const { return m_started.load(); }

private:
    // The queue is declared last, so it is destroyed first and its work ends while the members
    // it uses still exist.
    RunsChanged m_onChange;  // queue only
    NeedsYou m_onNeedsYou;   // queue only
    Callbacks m_callbacks;   // queue only
    std::vector<Run> m_runs; // queue only
    std::atomic<bool> m_started{false};
    std::atomic<std::chrono::milliseconds> m_readDelay{std::chrono::milliseconds{0}};
    struct Gate
    {
        bool held = false;
        int waiting = 0; // reads waiting at the gate now
    };
    std::shared_ptr<Watched<Gate>> m_gate = std::make_shared<Watched<Gate>>();
    Queue m_queue{"lwk.agents", Queue::Thread::dedicated};
};

// The three listings behind the snapshot counts, with the rows the test sets; counts its calls.
class FakeListings : public TmuxSessions, public Docker, public PortListing
{
public:
    void setRows(std::int64_t sessions, std::vector<std::string> containerStates, std::int64_t ports);
    int listings() const { return m_listings.get(); }
    bool waitListings(int count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    std::vector<TmuxSession> listSessions() override;
    Reply newSession(const std::string&, const std::optional<std::string>&) override
    {
        return notAvailableReply();
    }
    Reply killSession(const std::string&) override { return notAvailableReply(); }
    Reply sendKeys(const std::string&, const std::string&, bool) override { return notAvailableReply(); }

    std::vector<ContainerRow> containers() override;
    Reply perform(const std::string&, const std::string&, ContainerAction) override
    {
        return notAvailableReply();
    }
    Reply logs(const std::string&, const std::string&, std::int64_t) override { return notAvailableReply(); }
    std::vector<DockerEngine> engines() override { return {}; }

    std::vector<PortRow> listPorts() override;

private:
    struct Rows
    {
        std::int64_t sessions = 0;
        std::vector<std::string> containerStates;
        std::int64_t ports = 0;
    };
    Rows rows() const;
    void counted();

    mutable std::mutex m_mutex;
    Rows m_rows; // guarded by m_mutex
    Watched<int> m_listings;
};

// Terminal hubs that record what the phone types and whether they were closed.
class FakeTerminals : public Terminals
{
public:
    struct Seen
    {
        int hubs = 0;
        int closedAll = 0;
        std::vector<std::pair<std::uint32_t, Data>> written;
    };

    std::shared_ptr<TerminalHub> makeHub(std::shared_ptr<PhoneSender> send) override;
    std::shared_ptr<Pty> startPty(const std::string&, const std::vector<std::string>&,
                                  const std::optional<std::string>&,
                                  const std::map<std::string, std::string>&, std::int64_t,
                                  std::int64_t) override;

    Seen seen() const { return m_seen->get(); }
    template <class Predicate>
    bool waitFor(Predicate predicate) const
    {
        return m_seen->waitFor(predicate);
    }

private:
    std::shared_ptr<Watched<Seen>> m_seen = std::make_shared<Watched<Seen>>();
};

// Port forwards that record the phone's bytes and how they ended; the test ends them as the
// local side would.
class FakeForwarding : public PortForwarding
{
public:
    struct Forward
    {
        std::uint16_t port = 0;
        std::uint32_t channel = 0;
        std::vector<Data> received;
        bool closed = false;    // the phone asked
        bool cancelled = false; // the phone's connection went
    };

    std::shared_ptr<PortForward> makeForward(std::uint16_t port, std::uint32_t channel,
                                             std::shared_ptr<PhoneSender> send) override;

    std::vector<Forward> forwards() const { return m_seen->get(); }
    template <class Predicate>
    bool waitFor(Predicate predicate) const
    {
        return m_seen->waitFor(predicate);
    }
    // Ends forward `index` from the local side: its onClose runs.
    void endFromLocalSide(std::size_t index);

    class Recording;

private:
    std::shared_ptr<Watched<std::vector<Forward>>> m_seen = std::make_shared<Watched<std::vector<Forward>>>();
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<Recording>> m_made; // guarded by m_mutex
};

class FakeNotifier : public LocalNotifier
{
public:
    void post(const LocalNotification& notification) override
    {
        m_posted.update([&](auto& posted) { posted.push_back(notification); });
    }
    std::vector<LocalNotification> posted() const { return m_posted.get(); }
    bool waitPosted(std::size_t count) const
    {
        return m_posted.waitFor([count](const auto& posted) { return posted.size() >= count; });
    }

private:
    Watched<std::vector<LocalNotification>> m_posted;
};

} // namespace lw::test
