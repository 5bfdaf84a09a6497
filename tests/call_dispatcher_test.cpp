// The call dispatcher: every one of the 44 calls from a read-write device, a read-only device and a
// host whose services are not built yet (the answer, whether an audit line was written before the
// service was asked, the read-only refusal); signals to a real child process; the process-table
// limit; the audit lines; hello; the device and push calls on a real host store and push sender;
// terminals, run checks and port forwards over recording services; and calls answered out of
// order. Everything goes through dispatch(): started on the main queue, carried out on the
// blocking pool, answered on the main queue.

#include "tests/support/phone_senders.h"
#include "host/machine/files.h"
#include "host/machine/ports.h"
#include "host/machine/process_sampler.h"
#include "host/machine/tmux.h"
#include "host/server/machine_monitor.h"
#include "host/server/audit_log.h"
#include "host/server/call_dispatcher.h"
#include "host/server/host_store.h"
#include "host/server/push_sender.h"
#include "host/server/reply_budget.h"
#include "host/server/services.h"
#include "kit/link/keychain.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "kit/wire/packet.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/utf8.h"
#include "tests/support/fake_programs.h"
#include "tests/support/no_descriptors.h"
#include "tests/support/process.h"
#include "tests/support/recording_services.h"
#include "tests/support/reply_text.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lw {
namespace {

using namespace std::chrono_literals;

constexpr auto replyDeadline = 10s;

std::string kindOf(const Reply& reply)
{
    return std::visit([](const auto& r) { return std::string(r.wire); }, reply);
}

using test::describe;

std::string errorOf(std::string_view sentence)
{
    return "error: " + std::string(sentence);
}

std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == separator) {
            fields.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return fields;
}

// One connection as the host server keeps it: the device copy, a terminal hub, the forwards map
// under a lock, and what forwardClosed was told.
class FakeClient : public CallClient
{
public:
    FakeClient(PairedDevice device, std::shared_ptr<TerminalHub> hub)
        : m_device(std::move(device)), m_hub(std::move(hub))
    {
    }

    const PairedDevice& device() const override { return m_device; }
    std::shared_ptr<TerminalHub> terminals() const override { return m_hub; }
    std::shared_ptr<PhoneSender> sender() const override
    {
        return test::packetSender([](Packet) {});
    }
    ForwardSlot insertForward(std::uint32_t channel, std::shared_ptr<PortForward> forward) override
    {
        std::lock_guard lock(m_lock);
        if (m_forwards.size() >= maxForwardsPerConnection) {
            return ForwardSlot::full;
        }
        return m_forwards.emplace(channel, std::move(forward)).second ? ForwardSlot::stored : ForwardSlot::taken;
    }
    std::shared_ptr<PortForward> takeForward(std::uint32_t channel) override
    {
        std::lock_guard lock(m_lock);
        const auto found = m_forwards.find(channel);
        if (found == m_forwards.end()) {
            return nullptr;
        }
        auto forward = std::move(found->second);
        m_forwards.erase(found);
        return forward;
    }
    void forwardClosed(std::uint32_t channel, const std::weak_ptr<PortForward>& forward) override
    {
        std::lock_guard lock(m_lock);
        const auto found = m_forwards.find(channel);
        if (found != m_forwards.end() && !found->second.owner_before(forward) &&
            !forward.owner_before(found->second)) {
            m_forwards.erase(found);
        }
        m_closed.push_back(channel);
    }

    std::map<std::uint32_t, std::shared_ptr<PortForward>> forwards() const
    {
        std::lock_guard lock(m_lock);
        return m_forwards;
    }
    std::vector<std::uint32_t> closedChannels() const
    {
        std::lock_guard lock(m_lock);
        return m_closed;
    }

private:
    const PairedDevice m_device;
    const std::shared_ptr<TerminalHub> m_hub;
    mutable std::mutex m_lock;
    std::map<std::uint32_t, std::shared_ptr<PortForward>> m_forwards;
    std::vector<std::uint32_t> m_closed;
};

struct Answer
{
    Reply reply;
    bool onMain = false; // the reply closure ran on the main queue
};

// The disk under the fixture's devices.json: writes pass until the test holds it, then wait for
// the test to let them go, and then fail when told to.
struct HeldDisk
{
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false;
    int waiting = 0;
    bool failing = false;

    void write(const std::filesystem::path& path, std::string_view bytes)
    {
        std::unique_lock guard(lock);
        ++waiting;
        changed.notify_all();
        changed.wait(guard, [&] { return !holding; });
        --waiting;
        if (failing) {
            throw FileError("Couldn't write " + path.string() + ": Input/output error.",
                            std::make_error_code(std::errc::io_error));
        }
        guard.unlock();
        writeFileAtomically(path, bytes, 0600);
    }
    void hold()
    {
        std::lock_guard guard(lock);
        holding = true;
    }
    bool waitUntilAWriteWaits()
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds{30}, [&] { return waiting > 0; });
    }
    void release(bool thenFail)
    {
        std::lock_guard guard(lock);
        failing = thenFail;
        holding = false;
        changed.notify_all();
    }
};

// A real host store, audit log and push sender over private folders; recording services in every
// slot; a fixed snapshot, model name and program lookup.
class CallDispatcherTest : public ::testing::Test
{
protected:
    CallDispatcherTest() : m_paths(m_temp / "data", m_temp / "config")
    {
        m_store = Queue::main().sync([&] {
            HostStoreSources sources;
            sources.writeDevices = [disk = m_disk](const std::filesystem::path& path,
                                                   std::string_view bytes) { disk->write(path, bytes); };
            auto store = std::make_unique<HostStore>(folder(), std::string(Keychain::hostService), m_defaults,
                                                     m_audit, std::move(sources));
            store->setDeviceHooks({[this](const std::string& id) { m_disconnected.push_back(id); },
                                   [this](const std::string& id) { m_push->dropTarget(id); }});
            store->addDevice(keyOf(1), "Ana's iPhone", "iOS");
            store->addDevice(keyOf(2), "Ben's iPad", "iPadOS");
            return store;
        });
        m_store->waitForDeviceWrites();
        PushSender::Setup push;
        push.file = folder() / "push.json";
        // The fixture owns the defaults and outlives the sender.
        push.defaults = std::shared_ptr<const Defaults>(std::shared_ptr<const Defaults>(), &m_defaults);
        push.hostId = [] { return std::string("host"); };
        push.relayToken = [] { return std::optional<std::string>(); };
        m_push = std::make_unique<PushSender>(std::move(push));

        lw::Run run;
        run.id = "r1";
        run.path = (m_temp / "work").string();
        std::filesystem::create_directories(run.path); // a check runs only in a folder that exists
        m_fakes.knobs->runs[run.id] = run;

        m_dispatcher = makeDispatcher(m_fakes.services);
        m_ana = client(keyOf(1), false);
        m_anaReadOnly = client(keyOf(1), true);
        m_ben = client(keyOf(2), false);
    }

    ~CallDispatcherTest() override
    {
        Queue::main().sync([&] { m_store.reset(); });
    }

    static Data keyOf(std::uint8_t seed) { return Data(32, seed); }

    std::filesystem::path folder() const { return m_temp / "data" / "Lanternwick"; }

    std::unique_ptr<CallDispatcher> makeDispatcher(const HostServices& services,
                                                   std::shared_ptr<ReplyBudget> budget = {},
                                                   std::chrono::steady_clock::duration budgetWait = replyBudgetWait)
    {
        CallDispatcher::Setup setup;
        setup.replyBudget = std::move(budget);
        setup.budgetWait = budgetWait;
        setup.store = m_store.get();
        setup.audit = &m_audit;
        setup.services = &services;
        setup.push = m_push.get();
        setup.relayUp = [this] { return m_relayUp.load(); };
        setup.relayUrl = [] { return std::string("wss://relay.example.test"); };
        setup.snapshot = [this] {
            if (m_figuresUnreadable) {
                throw ListingUnavailable(std::string(machineUnreadableSentence) + "Too many open files");
            }
            MachineSnapshot snapshot;
            snapshot.hostName = "Studio";
            return snapshot;
        };
        setup.modelName = [] { return std::string("Framework Laptop (Intel Core i7)"); };
        setup.version = "1.2.3";
        setup.locate = [this](std::string_view program) -> std::optional<std::string> {
            std::lock_guard lock(m_lock);
            if (m_programs.contains(std::string(program))) {
                return "/usr/bin/" + std::string(program);
            }
            return std::nullopt;
        };
        setup.random = [this](std::span<std::uint8_t> out) {
            std::lock_guard lock(m_lock);
            if (m_randomDraws.empty()) {
                crypto::fillRandom(out);
                return true;
            }
            const auto draw = m_randomDraws.front();
            m_randomDraws.pop_front();
            if (!draw) {
                return false;
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                out[i] = static_cast<std::uint8_t>(*draw >> (8 * (out.size() - 1 - i)));
            }
            return true;
        };
        return std::make_unique<CallDispatcher>(std::move(setup));
    }

    std::shared_ptr<FakeClient> client(const Data& key, bool readOnly, bool withTerminals = true)
    {
        auto device = Queue::main().sync([&] { return m_store->device(key); });
        EXPECT_TRUE(device.has_value());
        device->readOnly = readOnly;
        std::shared_ptr<TerminalHub> hub;
        if (withTerminals) {
            hub = std::make_shared<test::FakeTerminalHub>(m_fakes.recorder);
        }
        return std::make_shared<FakeClient>(*device, std::move(hub));
    }

    Answer send(const CallDispatcher& dispatcher, const std::shared_ptr<FakeClient>& from, Call call)
    {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatcher.dispatch(from, std::move(call), [promise](Reply reply) {
            promise->set_value({std::move(reply), Queue::main().isCurrent()});
        });
        if (future.wait_for(replyDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no reply within the deadline";
            return {ReplyCase::Error{"no reply"}, false};
        }
        return future.get();
    }

    Answer send(const std::shared_ptr<FakeClient>& from, Call call)
    {
        return send(*m_dispatcher, from, std::move(call));
    }

    std::vector<std::string> auditLines() const
    {
        auto lines = m_audit.recentAudit(1'000'000);
        return {lines.rbegin(), lines.rend()}; // oldest first
    }

    // The fields of the newest audit line: time, device, action.
    std::vector<std::string> lastAuditFields() const
    {
        const auto lines = m_audit.recentAudit(1);
        return lines.empty() ? std::vector<std::string>{} : split(lines.front(), '\t');
    }

    void setPrograms(std::set<std::string> programs)
    {
        std::lock_guard lock(m_lock);
        m_programs = std::move(programs);
    }

    // Each 4-byte draw of the random source in turn, as a number; nullopt fails that draw. The
    // system's generator once the list is used up.
    void scriptRandom(std::deque<std::optional<std::uint32_t>> draws)
    {
        std::lock_guard lock(m_lock);
        m_randomDraws = std::move(draws);
    }

    test::TempFolder m_temp;
    PathsOverride m_paths;
    Defaults m_defaults{m_temp / "config" / "Lanternwick" / "defaults.json"};
    AuditLog m_audit{m_temp / "data" / "Lanternwick"};
    std::shared_ptr<HeldDisk> m_disk = std::make_shared<HeldDisk>();
    std::unique_ptr<HostStore> m_store;
    std::unique_ptr<PushSender> m_push;
    test::RecordingServices m_fakes{&m_audit};
    std::atomic<bool> m_relayUp = false;
    std::atomic<bool> m_figuresUnreadable = false;
    std::vector<std::string> m_disconnected; // main queue
    std::mutex m_lock;
    std::set<std::string> m_programs;                       // guarded by m_lock
    std::deque<std::optional<std::uint32_t>> m_randomDraws; // guarded by m_lock
    std::unique_ptr<CallDispatcher> m_dispatcher;
    std::shared_ptr<FakeClient> m_ana;
    std::shared_ptr<FakeClient> m_anaReadOnly;
    std::shared_ptr<FakeClient> m_ben;
};

struct CallRow
{
    Call call;
    std::string withServices;    // the answer from a read-write device with every service present
    std::string withoutServices; // the same with every slot empty and no terminals
    std::string operation;       // the service operation the call must reach; empty when none
};

// One row per kind, in wire order, added one statement at a time (a single brace-initialised
// table of 44 variants costs the compiler gigabytes).
std::vector<CallRow> everyCall()
{
    const std::string notAvailable = errorOf(notAvailableYet);
    std::vector<CallRow> rows;
    const auto add = [&](Call call, std::string with, std::string without, std::string operation = {}) {
        rows.push_back({std::move(call), std::move(with), std::move(without), std::move(operation)});
    };
    add(CallCase::Hello{"Ana's iPhone"}, "hello", "hello");
    add(CallCase::Machine{}, "machine", "machine");
    add(CallCase::Processes{true, 100}, "processes", notAvailable, "ProcessSampler::sample");
    add(CallCase::Signal{0, 15}, errorOf(cannotStopSentence), errorOf(cannotStopSentence));
    add(CallCase::Services{true}, "services", notAvailable, "ServiceControl::listServices");
    add(CallCase::Service{"com.example.agent", ServiceAction::restart}, "ok", notAvailable,
        "ServiceControl::serviceControl");
    add(CallCase::Containers{}, "containers", notAvailable, "Docker::containers");
    add(CallCase::Container{"3f2a", "default", ContainerAction::remove}, "ok", notAvailable,
        "Docker::perform");
    add(CallCase::ContainerLogs{"3f2a", "default", 200}, "text", notAvailable, "Docker::logs");
    add(CallCase::Ports{}, "ports", notAvailable, "PortListing::listPorts");
    add(CallCase::Power{PowerAction::caffeinate}, "ok", notAvailable, "PowerControl::powerAction");
    add(CallCase::Files{"~/src"}, "files", notAvailable, "FileAccess::listFiles");
    add(CallCase::FileRead{"/etc/hosts", 65536}, "data", notAvailable, "FileAccess::readFile");
    add(CallCase::FileWrite{"notes.txt", {'a', 'b', 'c'}}, "ok", notAvailable, "FileAccess::writeFile");
    add(CallCase::Updates{}, "updates", notAvailable, "SoftwareUpdates::checkUpdates");
    add(CallCase::Screenshot{1280}, "image", notAvailable, "ScreenCapture::captureScreen");
    add(CallCase::TmuxList{}, "tmux", notAvailable, "TmuxSessions::listSessions");
    add(CallCase::TerminalOpen{TerminalTargetCase::Tmux{"work", std::nullopt}, 120, 40}, "channel",
        notAvailable, "TerminalHub::open");
    add(CallCase::TerminalResize{1, 100, 30}, "ok", "ok", "TerminalHub::resize");
    add(CallCase::TerminalClose{7}, "ok", "ok", "TerminalHub::takePty");
    add(CallCase::TmuxNewSession{"build", std::nullopt}, "ok", notAvailable, "TmuxSessions::newSession");
    add(CallCase::TmuxKill{"build"}, "ok", notAvailable, "TmuxSessions::killSession");
    add(CallCase::TmuxSendKeys{"build:1", "make\n", true}, "ok", notAvailable, "TmuxSessions::sendKeys");
    add(CallCase::Runs{}, "runs", notAvailable, "AgentHub::sortedRuns");
    add(CallCase::RunSteps{"r1", "s40"}, "steps", notAvailable, "AgentHub::steps");
    add(CallCase::Answer{"r1", "p1", Decision{Decision::Choice::deny, "not on main", std::nullopt}}, "ok",
        notAvailable, "AgentHub::answer");
    add(CallCase::Message{"r1", "Use the new API", {}}, "ok", notAvailable, "AgentHub::message");
    add(CallCase::Interrupt{"r1"}, "ok", notAvailable, "AgentHub::interrupt");
    add(CallCase::Repos{}, "repos", notAvailable, "AgentHub::repos");
    add(CallCase::NewRun{NewRunRequest{
            "~/src/app", AgentKind::codex, std::nullopt, "Fix the build", true, std::nullopt, {}}},
        "run", notAvailable, "AgentHub::newRun");
    add(CallCase::RunDiff{"r1"}, "diff", notAvailable, "AgentHub::runDiff");
    add(CallCase::RunCommit{"r1", "Fix the build", false}, "ok", notAvailable, "Git::commit");
    add(CallCase::RunOpenPR{"r1", "Fix the build", "Body"}, "url", notAvailable, "Git::openPullRequest");
    add(CallCase::RunDiscard{"r1"}, "ok", notAvailable, "AgentHub::discard");
    add(CallCase::RunCheck{"r1", "npm test"}, "channel", notAvailable, "Terminals::startPty");
    add(CallCase::ReviewComments{"r1", {{"src/app.ts", 42, "Rename this"}}}, "ok", notAvailable,
        "AgentHub::reviewComments");
    add(CallCase::HooksStatus{}, "hooks", notAvailable, "AgentHooks::hookStatus");
    add(CallCase::HooksInstall{AgentKind::claude}, "ok", notAvailable, "AgentHooks::installHooks");
    add(CallCase::ForwardOpen{5173}, "channel", notAvailable, "PortForwarding::makeForward");
    add(CallCase::ForwardClose{1000001}, "ok", "ok");
    add(CallCase::Devices{}, "devices", "devices");
    add(CallCase::DeviceRevoke{"0000000000000000000f"}, "ok", "ok");
    add(CallCase::DeviceRename{"Ana's phone"}, "ok", "ok");
    add(CallCase::RegisterPush{{0xDE, 0xAD, 0xBE, 0xEF}, "production", true}, "ok", "ok");
    return rows;
}

TEST_F(CallDispatcherTest, EveryCallFromEveryKindOfDevice)
{
    const auto rows = everyCall();
    ASSERT_EQ(rows.size(), std::variant_size_v<Call>);
    int changes = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].call.index(), i) << "rows out of wire order";
        changes += callRule(rows[i].call) == CallRule::change;
    }
    EXPECT_EQ(changes, 21);

    const HostServices none;
    const auto emptyHost = makeDispatcher(none);
    const auto anaWithoutTerminals = client(keyOf(1), false, false);
    const auto anaReadOnlyWithoutTerminals = client(keyOf(1), true, false);

    struct Setting
    {
        const char* name;
        const CallDispatcher* dispatcher;
        std::shared_ptr<FakeClient> client;
        bool servicesPresent;
    };
    const Setting settings[] = {
        {"read-write", m_dispatcher.get(), m_ana, true},
        {"read-only", m_dispatcher.get(), m_anaReadOnly, true},
        {"read-write, no services yet", emptyHost.get(), anaWithoutTerminals, false},
        {"read-only, no services yet", emptyHost.get(), anaReadOnlyWithoutTerminals, false},
    };

    for (const auto& row : rows) {
        const bool change = callRule(row.call) == CallRule::change;
        for (const auto& setting : settings) {
            SCOPED_TRACE(std::string(callName(row.call)) + ", " + setting.name);
            m_fakes.recorder->clear();
            const std::size_t before = auditLines().size();

            const Answer answer = send(*setting.dispatcher, setting.client, row.call);
            EXPECT_TRUE(answer.onMain);

            const auto entries = m_fakes.recorder->entries();
            const auto lines = auditLines();
            if (change && setting.client->device().readOnly) {
                EXPECT_EQ(describe(answer.reply), errorOf(replySentence::readOnly));
                EXPECT_EQ(lines.size(), before) << "a refused call wrote an audit line";
                EXPECT_TRUE(entries.empty()) << "a refused call reached " << entries.front().operation;
                continue;
            }
            EXPECT_EQ(describe(answer.reply),
                      setting.servicesPresent ? row.withServices : row.withoutServices);
            if (!change) {
                EXPECT_EQ(lines.size(), before) << "a read call wrote an audit line";
            } else {
                ASSERT_EQ(lines.size(), before + 1);
                const auto fields = split(lines.back(), '\t');
                ASSERT_EQ(fields.size(), 3u) << lines.back();
                EXPECT_EQ(fields[1], setting.client->device().name);
                EXPECT_EQ(fields[2], auditText(row.call));
            }
            if (setting.servicesPresent && !row.operation.empty()) {
                bool reached = false;
                for (const auto& entry : entries) {
                    if (entry.operation == row.operation) {
                        reached = true;
                        EXPECT_EQ(entry.auditLines, before + (change ? 1 : 0))
                            << "the service ran before its audit line was written";
                    }
                }
                EXPECT_TRUE(reached) << "never reached " << row.operation;
            }
            for (const auto& entry : entries) {
                EXPECT_EQ(entry.operation.find("off the hub's queue"), std::string::npos) << entry.operation;
                // A slow service on the main queue would stall every admission and reply.
                EXPECT_FALSE(entry.onMainQueue) << entry.operation << " ran on the main queue";
            }
        }
    }
}

// A child process of our own, reaped when the test ends.
class Child
{
public:
    explicit Child(std::vector<std::string> arguments)
    {
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
    }
    ~Child()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return m_pid; }
    // The wait status once it ended.
    int wait()
    {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) {
            m_pid = -m_pid;
        }
        return status;
    }

private:
    pid_t m_pid = -1;
};

TEST_F(CallDispatcherTest, SignalReachesAChildProcess)
{
    Child child({"/bin/sleep", "30"});
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 1);
    EXPECT_EQ(describe(send(m_ana, CallCase::Signal{pid, SIGTERM}).reply), "ok");
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(lastAuditFields().at(2), "signal (pid: " + std::to_string(pid) + ", signal: 15)");
}

// A thread of this process that lives as long as the object.
class HostThread
{
public:
    HostThread()
        : m_thread([this] {
              m_id.set_value(::gettid());
              m_done.get_future().wait();
          })
    {
    }
    ~HostThread()
    {
        m_done.set_value();
        m_thread.join();
    }
    pid_t id() const { return m_idValue; }

private:
    std::promise<pid_t> m_id;
    std::promise<void> m_done;
    std::thread m_thread;
    pid_t m_idValue = m_id.get_future().get();
};

TEST_F(CallDispatcherTest, SignalsThatCannotBeSent)
{
    Child live({"/bin/sleep", "30"});
    Child dead({"/bin/true"});
    ASSERT_GT(live.pid(), 1);
    ASSERT_GT(dead.pid(), 1);
    const pid_t deadPid = dead.pid();
    dead.wait();
    // kill() with the id of one of the host's threads would stop the whole host.
    const HostThread hostThread;

    struct Case
    {
        const char* name;
        std::int32_t pid;
        std::int32_t signal;
        std::string answer;
    };
    const Case cases[] = {
        {"our own process group", 0, SIGTERM, errorOf(cannotStopSentence)},
        {"init", 1, SIGKILL, errorOf(cannotStopSentence)},
        // kill(-1) would signal every process we may signal.
        {"every process", -1, SIGKILL, errorOf(cannotStopSentence)},
        {"a process group", -live.pid(), SIGKILL, errorOf(cannotStopSentence)},
        {"a process that has ended", deadPid, SIGTERM, errorOf("No such process")},
        {"a signal that does not exist", live.pid(), 999, errorOf("Invalid argument")},
        // Harmless if sent, so a host that sends it shows as "ok" rather than stopping.
        {"the host itself", ::getpid(), SIGCONT, errorOf(hostItselfSentence)},
        {"a thread of the host", hostThread.id(), SIGCONT, errorOf(hostItselfSentence)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = auditLines().size();
        EXPECT_EQ(describe(send(m_ana, CallCase::Signal{c.pid, c.signal}).reply), c.answer);
        // Refused or failed, the attempt is on record.
        ASSERT_EQ(auditLines().size(), before + 1);
        EXPECT_EQ(lastAuditFields().at(2), auditText(CallCase::Signal{c.pid, c.signal}));
    }
    EXPECT_EQ(::kill(live.pid(), 0), 0) << "the live child was signalled";
}

TEST_F(CallDispatcherTest, ProcessLimitIsKeptWithinTenToFiveHundred)
{
    struct Case
    {
        std::int64_t asked;
        std::int64_t sampled;
    };
    const Case cases[] = {{3, 10}, {-5, 10}, {10, 10}, {50, 50}, {500, 500}, {10000, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        m_fakes.recorder->clear();
        EXPECT_EQ(describe(send(m_anaReadOnly, CallCase::Processes{false, c.asked}).reply), "processes");
        const auto samples = m_fakes.recorder->entries("ProcessSampler::sample");
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(samples[0].arguments, "0 " + std::to_string(c.sampled));
    }
}

TEST_F(CallDispatcherTest, AuditLinesHoldTheCallsValueText)
{
    struct Case
    {
        const char* name;
        Call call;
        std::string action;
    };
    std::vector<Case> cases;
    cases.push_back({"one unlabelled value", CallCase::Power{PowerAction::sleep}, "power sleep"});
    cases.push_back({"labelled values", CallCase::Signal{0, 15}, "signal (pid: 0, signal: 15)"});
    cases.push_back({"a line feed in typed keys", CallCase::TmuxSendKeys{"build:1", "make\n", true},
                     R"(tmuxSendKeys (target: "build:1", keys: "make\n", enter: true))"});
    cases.push_back({"file content never written", CallCase::FileWrite{"notes.txt", {'a', 'b', 'c'}},
                     R"(fileWrite (path: "notes.txt", data: 3 bytes))"});
    cases.push_back({"an enumeration in a record",
                     CallCase::Service{"com.example.agent", ServiceAction::restart},
                     R"(service (label: "com.example.agent", action: LanternKit.ServiceAction.restart))"});
    cases.push_back(
        {"no line feed or tab from a name", CallCase::TmuxKill{"a\tb\nc"}, R"(tmuxKill (name: "a\tb\nc"))"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send(m_ben, c.call);
        const auto fields = lastAuditFields();
        ASSERT_EQ(fields.size(), 3u);
        EXPECT_EQ(fields[1], "Ben's iPad");
        EXPECT_EQ(fields[2], c.action);
    }
}

TEST_F(CallDispatcherTest, LongPromptIsCutInsideThePromptAt160Characters)
{
    std::string prompt;
    for (int i = 0; i < 100; ++i) {
        prompt += "Grüße 👋🏽 ";
    }
    const Call call = CallCase::NewRun{
        NewRunRequest{"~/src/app", AgentKind::claude, std::nullopt, prompt, false, std::nullopt, {}}};
    send(m_ana, call);
    const auto fields = lastAuditFields();
    ASSERT_EQ(fields.size(), 3u);
    const std::string& action = fields[2];
    EXPECT_TRUE(isValidUtf8(action));
    EXPECT_EQ(action, "newRun " + prefixCharacters(callValueText(call), auditValueTextLimit));
    EXPECT_EQ(characterCount(action), std::string("newRun ").size() + auditValueTextLimit);
    EXPECT_NE(action.find("Grüße"), std::string::npos);
    EXPECT_EQ(action.find("worktree"), std::string::npos) << "the fields after the prompt are cut off";
}

TEST_F(CallDispatcherTest, HelloDescribesThisHostToTheCaller)
{
    setPrograms({"tmux", "claude", "codex", "gemini", "gh"});
    const Answer answer = send(m_ana, CallCase::Hello{"ignored"});
    ASSERT_EQ(kindOf(answer.reply), "hello");
    const HostInfo info = std::get<ReplyCase::Hello>(answer.reply)._0;
    EXPECT_EQ(info.hostId, m_store->identity().id());
    EXPECT_EQ(info.name, "Studio");
    EXPECT_EQ(info.model, "Framework Laptop (Intel Core i7)");
    EXPECT_EQ(info.version, "1.2.3");
    EXPECT_FALSE(info.readOnly);
    EXPECT_EQ(info.capabilities,
              (std::vector<std::string>{"tmux", "docker", "claude", "codex", "gemini", "gh", "screen"}));
    EXPECT_FALSE(info.relay.has_value()) << "the relay is down";

    m_relayUp = true;
    const auto up = std::get<ReplyCase::Hello>(send(m_anaReadOnly, CallCase::Hello{""}).reply)._0;
    EXPECT_EQ(up.relay, std::optional<std::string>("wss://relay.example.test"));
    EXPECT_TRUE(up.readOnly);

    m_relayUp = false;
    EXPECT_FALSE(std::get<ReplyCase::Hello>(send(m_ana, CallCase::Hello{""}).reply)._0.relay.has_value());
}

TEST_F(CallDispatcherTest, CapabilitiesListOnlyWhatIsPresent)
{
    struct Case
    {
        const char* name;
        std::set<std::string> programs;
        bool engines;
        bool display;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"nothing", {}, false, false, {}},
        {"programs only, in the fixed order",
         {"gh", "gemini", "tmux"},
         false,
         false,
         {"tmux", "gemini", "gh"}},
        {"a docker engine and a display", {}, true, true, {"docker", "screen"}},
        {"a program that is not a capability", {"git", "codex"}, false, true, {"codex", "screen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setPrograms(c.programs);
        m_fakes.knobs->engines = c.engines ? std::vector<DockerEngine>{{"default", "/run/docker.sock"}}
                                           : std::vector<DockerEngine>{};
        m_fakes.knobs->displayAvailable = c.display;
        EXPECT_EQ(m_dispatcher->capabilities(), c.expected);
    }

    // Without the services that probe them, docker and screen are left out.
    setPrograms({"tmux"});
    m_fakes.knobs->engines = {{"default", "/run/docker.sock"}};
    m_fakes.knobs->displayAvailable = true;
    const HostServices none;
    EXPECT_EQ(makeDispatcher(none)->capabilities(), std::vector<std::string>{"tmux"});
}

TEST_F(CallDispatcherTest, DeviceRenameChangesOnlyTheCallersRecord)
{
    EXPECT_EQ(describe(send(m_ana, CallCase::DeviceRename{"Ana's new phone"}).reply), "ok");
    const auto devices = std::get<ReplyCase::Devices>(send(m_ben, CallCase::Devices{}).reply)._0;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "Ana's new phone");
    EXPECT_EQ(devices[1].name, "Ben's iPad");

    // This connection keeps signing with the name it had when it connected.
    send(m_ana, CallCase::Power{PowerAction::displaySleep});
    EXPECT_EQ(lastAuditFields().at(1), "Ana's iPhone");
}

TEST_F(CallDispatcherTest, ARenameLongerThanTheLimitIsRefusedAndLosesNothing)
{
    struct Case
    {
        const char* name;
        std::size_t bytes;
        bool stored;
    };
    const Case cases[] = {
        {"at the limit", maxDeviceNameBytes, true},
        {"one byte over", maxDeviceNameBytes + 1, false},
        // Stored, it would make the next start refuse devices.json and forget every pairing.
        {"larger than the device list may be", 17 * 1024 * 1024, false},
    };
    const std::string kept(maxDeviceNameBytes, 'k');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name(c.bytes, c.stored ? 'k' : 'x');
        EXPECT_EQ(describe(send(m_ana, CallCase::DeviceRename{name}).reply),
                  c.stored ? "ok" : errorOf(deviceNameTooLongSentence));
    }
    // What the next start reads.
    m_store->waitForDeviceWrites();
    const auto names = Queue::main().sync([&] {
        HostStore next(folder(), std::string(Keychain::hostService), m_defaults, m_audit);
        std::vector<std::string> found;
        for (const auto& device : next.devices()) {
            found.push_back(device.name);
        }
        return found;
    });
    EXPECT_EQ(names, (std::vector<std::string>{kept, "Ben's iPad"}));
}

TEST_F(CallDispatcherTest, DeviceRevokeRemovesTheDeviceAndClosesItsConnections)
{
    const std::string benId = m_ben->device().id();
    EXPECT_EQ(describe(send(m_anaReadOnly, CallCase::DeviceRevoke{benId}).reply),
              errorOf(replySentence::readOnly));
    EXPECT_EQ(Queue::main().sync([&] { return m_store->devices().size(); }), 2u);

    // Its own id: the caller removes itself and its own connection is closed.
    EXPECT_EQ(describe(send(m_ben, CallCase::DeviceRevoke{benId}).reply), "ok");
    const auto [devices, disconnected] =
        Queue::main().sync([&] { return std::pair(m_store->devices(), m_disconnected); });
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Ana's iPhone");
    EXPECT_EQ(disconnected, std::vector<std::string>{benId});
    const auto lines = auditLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(split(lines[lines.size() - 2], '\t').at(2), "deviceRevoke (id: \"" + benId + "\")");
    EXPECT_EQ(split(lines.back(), '\t').at(2), "removed");
}

TEST_F(CallDispatcherTest, ADeviceChangeWaitingOnTheDiskHoldsNoOtherCallAndLandsOnlyOnceWritten)
{
    const std::string anaId = m_ana->device().id();
    const auto later = [&](const std::shared_ptr<FakeClient>& from, Call call) {
        auto promise = std::make_shared<std::promise<Reply>>();
        m_dispatcher->dispatch(from, std::move(call),
                               [promise](Reply reply) { promise->set_value(std::move(reply)); });
        return promise->get_future();
    };
    const auto names = [&] {
        // Kept whole: a range over a part of a temporary reached through std::get would outlive it.
        const Answer answer = send(m_ben, CallCase::Devices{});
        std::vector<std::string> found;
        for (const auto& device : std::get<ReplyCase::Devices>(answer.reply)._0) {
            found.push_back(device.name);
        }
        return found;
    };
    const auto hasLine = [&](const std::string& action) {
        const auto lines = auditLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& line) { return split(line, '\t').at(2) == action; });
    };
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the write then fails" : "the write then succeeds");
        m_disk->hold();
        auto renamed = later(m_ana, CallCase::DeviceRename{"Ana's held phone"});
        ASSERT_TRUE(m_disk->waitUntilAWriteWaits());
        auto revoked = later(m_ben, CallCase::DeviceRevoke{anaId});

        // Meanwhile the other phone's calls are answered, from the list as the disk has it.
        EXPECT_EQ(names(), (std::vector<std::string>{"Ana's iPhone", "Ben's iPad"}));
        EXPECT_EQ(describe(send(m_ben, CallCase::Machine{}).reply), "machine");
        EXPECT_EQ(renamed.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
        EXPECT_EQ(revoked.wait_for(std::chrono::milliseconds{0}), std::future_status::timeout);
        EXPECT_FALSE(hasLine("removed"));
        EXPECT_TRUE(Queue::main().sync([&] { return m_disconnected.empty(); }));

        m_disk->release(fails);
        ASSERT_EQ(renamed.wait_for(replyDeadline), std::future_status::ready);
        ASSERT_EQ(revoked.wait_for(replyDeadline), std::future_status::ready);
        if (fails) {
            EXPECT_EQ(describe(renamed.get()), errorOf("Couldn't rename the device: Input/output error."));
            EXPECT_EQ(describe(revoked.get()), errorOf("Couldn't remove the device: Input/output error."));
            EXPECT_EQ(names(), (std::vector<std::string>{"Ana's iPhone", "Ben's iPad"}));
            EXPECT_FALSE(hasLine("removed"));
            EXPECT_TRUE(Queue::main().sync([&] { return m_disconnected.empty(); }));
        } else {
            EXPECT_EQ(describe(renamed.get()), "ok");
            EXPECT_EQ(describe(revoked.get()), "ok");
            EXPECT_EQ(names(), std::vector<std::string>{"Ben's iPad"});
            EXPECT_EQ(split(auditLines().back(), '\t').at(1), "Ana's held phone");
            EXPECT_EQ(split(auditLines().back(), '\t').at(2), "removed");
            EXPECT_EQ(Queue::main().sync([&] { return m_disconnected; }), std::vector<std::string>{anaId});
        }
    }
}

TEST_F(CallDispatcherTest, AListingWhoseSourceCantBeReadAnswersWhyNotAnEmptyList)
{
    // tmux and lsof are found but can't be started, and /proc can't be opened: what running out
    // of descriptors does to them.
    test::FakePrograms fakes;
    for (const char* program : {"tmux", "lsof"}) {
        const auto path = std::filesystem::path(fakes.folder()) / program;
        test::writeFile(path, "#!/nonexistent/interpreter\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const test::TempFolder root;
    std::filesystem::create_symlink("proc", root.path() / "proc");
    HostServices real;
    real.tmux = std::make_shared<TmuxCommands>();
    real.ports = std::make_shared<LsofPorts>();
    real.processes = std::make_shared<ProcessTable>(StatsSource(root.path()));
    const auto dispatcher = makeDispatcher(real);
    m_figuresUnreadable = true;

    struct Case
    {
        Call call;
        std::string sentence;
    } const cases[] = {
        {CallCase::TmuxList{}, "Couldn't list the tmux sessions: No such file or directory"},
        {CallCase::Ports{}, "Couldn't list the listening ports: No such file or directory"},
        {CallCase::Processes{false, 50},
         "Couldn't read the process table: Too many levels of symbolic links"},
        {CallCase::Machine{}, "Couldn't read this computer's state: Too many open files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(describe(send(*dispatcher, m_ana, c.call).reply), errorOf(c.sentence));
    }
    // The phone still learns whom it talks to.
    const auto hello = send(*dispatcher, m_ana, CallCase::Hello{}).reply;
    ASSERT_TRUE(std::holds_alternative<ReplyCase::Hello>(hello)) << describe(hello);
    EXPECT_EQ(std::get<ReplyCase::Hello>(hello)._0.name, computerName());
}

TEST_F(CallDispatcherTest, WithNoDescriptorLeftTheListingsSayWhyNotThatThereIsNothing)
{
    // The real programs, found where the system keeps them, and the real /proc.
    test::FakePrograms fakes({"/usr/bin", "/bin"});
    HostServices real;
    real.tmux = std::make_shared<TmuxCommands>();
    real.ports = std::make_shared<LsofPorts>();
    real.processes = std::make_shared<ProcessTable>();
    const auto dispatcher = makeDispatcher(real);
    const std::pair<Call, std::string> cases[] = {
        {CallCase::TmuxList{}, "Couldn't list the tmux sessions: Too many open files"},
        {CallCase::Ports{}, "Couldn't list the listening ports: Too many open files"},
        {CallCase::Processes{false, 50}, "Couldn't read the process table: Too many open files"},
    };
    for (const auto& [call, sentence] : cases) {
        SCOPED_TRACE(sentence);
        Reply reply;
        {
            test::NoDescriptorsLeft exhausted;
            ASSERT_TRUE(test::NoDescriptorsLeft::inEffect());
            reply = send(*dispatcher, m_ana, call).reply;
        }
        EXPECT_EQ(describe(reply), errorOf(sentence));
    }
}

TEST_F(CallDispatcherTest, RegisterPushKeepsTheCallersTarget)
{
    EXPECT_EQ(describe(send(m_ben, CallCase::RegisterPush{{0xDE, 0xAD}, "sandbox", true}).reply), "ok");
    EXPECT_EQ(describe(send(m_ana, CallCase::RegisterPush{{0x01}, "production", false}).reply), "ok");
    EXPECT_EQ(describe(send(m_ben, CallCase::RegisterPush{{0xBE, 0xEF}, "production", false}).reply), "ok");
    const auto targets = m_push->targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets.at(m_ben->device().id()).token, (Data{0xBE, 0xEF}));
    EXPECT_EQ(targets.at(m_ben->device().id()).environment, "production");
    EXPECT_EQ(targets.at(m_ana->device().id()).token, (Data{0x01}));
    EXPECT_NE(test::readFile(folder() / "push.json").find(m_ben->device().id()), std::string::npos);
}

TEST_F(CallDispatcherTest, APushRegistrationLargerThanTheLimitIsRefusedAndKeepsTheTarget)
{
    const Data kept(maxPushTokenBytes, 0x01);
    struct Case
    {
        const char* name;
        CallCase::RegisterPush call;
        bool stored;
    };
    const Case cases[] = {
        {"at the limits", {kept, std::string(maxPushEnvironmentBytes, 'p'), false}, true},
        {"a token one byte over", {Data(maxPushTokenBytes + 1, 0x02), "production", false}, false},
        {"an environment one byte over",
         {Data{0x03}, std::string(maxPushEnvironmentBytes + 1, 'p'), false},
         false},
        {"a token of megabytes", {Data(8 * 1024 * 1024, 0x04), "production", false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read-only device registers too.
        EXPECT_EQ(describe(send(m_anaReadOnly, c.call).reply),
                  c.stored ? "ok" : errorOf(pushTargetTooLargeSentence));
    }
    const auto targets = m_push->targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets.at(m_ana->device().id()).token, kept);
}

TEST_F(CallDispatcherTest, TerminalsOfTheCallersConnection)
{
    auto& hub = dynamic_cast<test::FakeTerminalHub&>(*m_ana->terminals());
    const Reply opened = send(m_ana, CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}).reply;
    ASSERT_EQ(kindOf(opened), "channel");
    const std::uint32_t channel = std::get<ReplyCase::Channel>(opened)._0;
    const auto pty = std::dynamic_pointer_cast<test::FakePty>(hub.pty(channel));
    ASSERT_TRUE(pty);

    EXPECT_EQ(describe(send(m_anaReadOnly, CallCase::TerminalResize{channel, 132, 50}).reply), "ok");
    EXPECT_EQ(m_fakes.recorder->entries("TerminalHub::resize").back().arguments,
              std::to_string(channel) + " 132 50");

    EXPECT_EQ(describe(send(m_ana, CallCase::TerminalClose{channel}).reply), "ok");
    EXPECT_TRUE(pty->closed);
    EXPECT_FALSE(hub.pty(channel)) << "still in the hub, so its end would send channelClosed";
    EXPECT_EQ(describe(send(m_ana, CallCase::TerminalClose{channel}).reply), "ok") << "closed twice";

    // A run target is looked up on the agent hub's queue.
    m_fakes.knobs->tmuxTargets["r1"] = "lw-r1:0";
    EXPECT_EQ(describe(send(m_ana, CallCase::TerminalOpen{TerminalTargetCase::Run{"r1"}, 80, 24}).reply),
              "channel");
    EXPECT_EQ(hub.lastRunTarget, std::optional<std::string>("lw-r1:0"));
    EXPECT_EQ(m_fakes.recorder->entries("AgentHub::tmuxTarget").size(), 1u);
}

TEST_F(CallDispatcherTest, RunCheckOpensALoginShellInTheRunsFolder)
{
    const Reply reply = send(m_ana, CallCase::RunCheck{"r1", "npm test"}).reply;
    ASSERT_EQ(kindOf(reply), "channel");
    const auto start = m_fakes.lastPtyStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->arguments, std::vector<std::string>{"-l"});
    EXPECT_EQ(start->cwd, std::optional<std::string>((m_temp / "work").string()));
    EXPECT_EQ(start->cols, 100);
    EXPECT_EQ(start->rows, 30);
    EXPECT_EQ(start->environment.at("COLORTERM"), "truecolor");
    EXPECT_EQ(start->environment.at("TERM_PROGRAM"), "Lanternwick");
    EXPECT_FALSE(start->environment.contains("TMUX"));
    EXPECT_EQ(start->executable.front(), '/');

    const auto commands = m_fakes.checkCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, reply);
    EXPECT_EQ(commands[0].second, "npm test");

    // Its output and end go to the connection's hub, on its channel.
    const std::uint32_t channel = std::get<ReplyCase::Channel>(reply)._0;
    const auto pty = std::dynamic_pointer_cast<test::FakePty>(
        dynamic_cast<test::FakeTerminalHub&>(*m_ana->terminals()).pty(channel));
    ASSERT_TRUE(pty && pty->onOutput && pty->onExit);
    pty->onOutput(Data{'o', 'k'});
    pty->onExit(3);
    EXPECT_EQ(m_fakes.recorder->entries("TerminalHub::sendOutput").back().arguments,
              std::to_string(channel) + " ok");
    EXPECT_EQ(m_fakes.recorder->entries("TerminalHub::terminalExited").back().arguments,
              std::to_string(channel) + " 3");
}

TEST_F(CallDispatcherTest, RunCallsForARunThatDoesNotExist)
{
    struct Case
    {
        const char* name;
        Call call;
    };
    std::vector<Case> cases;
    cases.push_back({"commit", CallCase::RunCommit{"gone", "message", true}});
    cases.push_back({"pull request", CallCase::RunOpenPR{"gone", "title", "body"}});
    cases.push_back({"check", CallCase::RunCheck{"gone", "make"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_fakes.recorder->clear();
        const std::size_t before = auditLines().size();
        EXPECT_EQ(describe(send(m_ana, c.call).reply), errorOf("Run not found"));
        EXPECT_EQ(auditLines().size(), before + 1) << "the attempt is on record";
        EXPECT_TRUE(m_fakes.recorder->entries("Git::commit").empty());
        EXPECT_TRUE(m_fakes.recorder->entries("Git::openPullRequest").empty());
        EXPECT_TRUE(m_fakes.recorder->entries("Terminals::startPty").empty());
    }
    EXPECT_EQ(m_fakes.recorder->entries("Git::commit").size(), 0u);

    send(m_ana, CallCase::RunCommit{"r1", "Fix it", true});
    EXPECT_EQ(m_fakes.recorder->entries("Git::commit").back().arguments,
              (m_temp / "work").string() + " Fix it 1");
}

TEST_F(CallDispatcherTest, RunCheckInAFolderThatIsGoneStartsNothing)
{
    std::filesystem::remove_all(m_temp / "work");
    const Reply reply = send(m_ana, CallCase::RunCheck{"r1", "npm test"}).reply;
    EXPECT_EQ(describe(reply), errorOf("That run's folder isn't on this computer anymore."));
    EXPECT_FALSE(m_fakes.lastPtyStart()) << "a check ran outside its run's folder";
}

TEST_F(CallDispatcherTest, RunCheckWhenTheTerminalCannotStart)
{
    m_fakes.knobs->startPtyError = std::make_error_code(std::errc::too_many_files_open);
    const Reply reply = send(m_ana, CallCase::RunCheck{"r1", "npm test"}).reply;
    EXPECT_EQ(describe(reply), errorOf("Couldn't start the terminal: " +
                                       std::make_error_code(std::errc::too_many_files_open).message()));
    // The run was found, so the agent side still hears the answer (and types nothing).
    const auto commands = m_fakes.checkCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].first, reply);
}

TEST_F(CallDispatcherTest, ForwardsOpenAtOnceAndCloseThroughTheServer)
{
    const Reply opened = send(m_ana, CallCase::ForwardOpen{5173}).reply;
    ASSERT_EQ(kindOf(opened), "channel");
    const std::uint32_t channel = std::get<ReplyCase::Channel>(opened)._0;
    EXPECT_GE(channel, firstForwardChannel);
    const auto forwards = m_fakes.forwards();
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(forwards[0]->port, 5173);
    EXPECT_EQ(forwards[0]->channel, channel);
    EXPECT_TRUE(forwards[0]->started);
    EXPECT_EQ(m_ana->forwards().count(channel), 1u);

    // Another connection's channel numbers are its own.
    EXPECT_EQ(describe(send(m_ben, CallCase::ForwardClose{channel}).reply), "ok");
    EXPECT_EQ(m_ana->forwards().count(channel), 1u);

    EXPECT_EQ(describe(send(m_ana, CallCase::ForwardClose{channel}).reply), "ok");
    EXPECT_TRUE(m_ana->forwards().empty());
    EXPECT_EQ(m_ana->closedChannels(), std::vector<std::uint32_t>{channel})
        << "the phone hears the channel closed";
    EXPECT_EQ(describe(send(m_ana, CallCase::ForwardClose{channel}).reply), "ok") << "closed twice";
}

TEST_F(CallDispatcherTest, ForwardChannelTakenOnTheConnectionIsDrawnAgain)
{
    scriptRandom({5, 5, 9});
    EXPECT_EQ(std::get<ReplyCase::Channel>(send(m_ana, CallCase::ForwardOpen{80}).reply)._0, 1'000'005u);
    EXPECT_EQ(std::get<ReplyCase::Channel>(send(m_ana, CallCase::ForwardOpen{81}).reply)._0, 1'000'009u);
    const auto forwards = m_ana->forwards();
    ASSERT_EQ(forwards.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<test::FakePortForward>(forwards.at(1'000'005))->port, 80)
        << "the first forward was replaced";
}

TEST_F(CallDispatcherTest, ForwardOpenWithoutRandomNumbers)
{
    scriptRandom({std::nullopt});
    const Reply reply = send(m_ana, CallCase::ForwardOpen{80}).reply;
    ASSERT_TRUE(errorText(reply).has_value());
    EXPECT_TRUE(m_fakes.forwards().empty());
    EXPECT_TRUE(m_ana->forwards().empty());
}

TEST(ForwardChannel, UniformOverTheNumbersAboveTheTerminals)
{
    struct Case
    {
        const char* name;
        std::vector<std::optional<std::uint32_t>> draws;
        std::optional<std::uint32_t> channel;
    };
    const Case cases[] = {
        {"the lowest", {0}, 1'000'000},
        {"the highest", {0xFFF0BDBF}, 4'294'967'295u},
        // Numbers past the last whole range would make the low channels likelier: drawn again.
        {"past the range, drawn again", {0xFFF0BDC0, 0xFFFFFFFF, 7}, 1'000'007},
        {"the random source fails", {std::nullopt}, std::nullopt},
        {"fails on the second draw", {0xFFFFFFFF, std::nullopt}, std::nullopt},
        {"never in range", std::vector<std::optional<std::uint32_t>>(64, 0xFFFFFFFF), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t next = 0;
        const auto channel = drawForwardChannel([&](std::span<std::uint8_t> out) {
            if (next >= c.draws.size() || !c.draws[next]) {
                return false;
            }
            const std::uint32_t value = *c.draws[next++];
            out[0] = static_cast<std::uint8_t>(value >> 24);
            out[1] = static_cast<std::uint8_t>(value >> 16);
            out[2] = static_cast<std::uint8_t>(value >> 8);
            out[3] = static_cast<std::uint8_t>(value);
            return true;
        });
        EXPECT_EQ(channel, c.channel);
    }
}

TEST_F(CallDispatcherTest, SlowCallDoesNotHoldBackQuickCalls)
{
    m_fakes.recorder->hold("SoftwareUpdates::checkUpdates");
    // Shared with the reply closures, which run on the main queue.
    struct Answers
    {
        std::mutex lock;
        std::condition_variable answered;
        std::vector<std::pair<int, std::string>> list; // call number and reply kind, in answer order
    };
    const auto answers = std::make_shared<Answers>();
    const auto waitFor = [answers](std::size_t count) {
        std::unique_lock guard(answers->lock);
        return answers->answered.wait_for(guard, replyDeadline,
                                          [&] { return answers->list.size() >= count; });
    };
    // The calls use the fixture's store, audit log and services until they answer. When an
    // ASSERT below returns early, the held call is let go and every call sent is waited for
    // before the fixture goes.
    struct Settle
    {
        test::ServiceRecorder& recorder;
        std::function<bool(std::size_t)> waitAnswers;
        std::size_t sent = 0;
        ~Settle()
        {
            recorder.release("SoftwareUpdates::checkUpdates");
            EXPECT_TRUE(waitAnswers(sent)) << "a call sent never answered";
        }
    } settle{*m_fakes.recorder, waitFor};
    const auto sendNumbered = [&](int number, const std::shared_ptr<FakeClient>& from, Call call) {
        ++settle.sent;
        m_dispatcher->dispatch(from, std::move(call), [answers, number](Reply reply) {
            std::lock_guard guard(answers->lock);
            answers->list.emplace_back(number, kindOf(reply));
            answers->answered.notify_all();
        });
    };

    sendNumbered(1, m_ana, CallCase::Updates{});
    ASSERT_TRUE(m_fakes.recorder->waitUntilWaiting("SoftwareUpdates::checkUpdates"));
    sendNumbered(2, m_ana, CallCase::Machine{});
    sendNumbered(3, m_ben, CallCase::Processes{true, 20});
    ASSERT_TRUE(waitFor(2));
    m_fakes.recorder->release("SoftwareUpdates::checkUpdates");
    ASSERT_TRUE(waitFor(3));

    std::lock_guard guard(answers->lock);
    const auto& list = answers->list;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.back(), std::pair(1, std::string("updates")));
    const std::set<std::pair<int, std::string>> quick(list.begin(), list.end() - 1);
    EXPECT_EQ(quick, (std::set<std::pair<int, std::string>>{{2, "machine"}, {3, "processes"}}));
}

TEST_F(CallDispatcherTest, SetupWithoutARequiredPartIsRefused)
{
    CallDispatcher::Setup setup;
    setup.store = m_store.get();
    setup.audit = &m_audit;
    setup.push = m_push.get();
    setup.relayUp = [] { return false; };
    setup.relayUrl = [] { return std::string(); };
    setup.snapshot = [] { return MachineSnapshot(); };
    setup.modelName = [] { return std::string(); };
    EXPECT_THROW(CallDispatcher{setup}, std::invalid_argument) << "no services";
    setup.services = &m_fakes.services;
    EXPECT_NO_THROW(CallDispatcher{setup});
    setup.snapshot = nullptr;
    EXPECT_THROW(CallDispatcher{setup}, std::invalid_argument);
}

// A port listing that waits at a gate until the test opens it, or throws when told to.
class GatedPorts : public PortListing
{
public:
    std::vector<PortRow> listPorts() override
    {
        std::unique_lock lock(m_lock);
        ++m_entered;
        m_changed.notify_all();
        if (m_throw) {
            throw std::runtime_error("the port table is unreadable");
        }
        m_changed.wait(lock, [&] { return m_open; });
        --m_entered;
        return {};
    }
    void open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    void throwFromNowOn()
    {
        std::lock_guard lock(m_lock);
        m_throw = true;
    }
    // Waits until `count` calls are inside; false at the deadline.
    bool waitEntered(int count)
    {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, replyDeadline, [&] { return m_entered >= count; });
    }
    int entered()
    {
        std::lock_guard lock(m_lock);
        return m_entered;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_entered = 0;
    bool m_open = false;
    bool m_throw = false;
};

TEST_F(CallDispatcherTest, OneConnectionsStuckCallsAreBoundedAndHoldNobodyElse)
{
    auto ports = std::make_shared<GatedPorts>();
    HostServices services = m_fakes.services;
    services.ports = ports;
    const auto dispatcher = makeDispatcher(services);

    // Ana's first 64 calls are taken and wait in the service, at most 4 of them inside it at
    // once; her 65th is answered "Busy" at once.
    std::mutex lock;
    std::vector<Reply> answered;
    std::condition_variable changed;
    // However the test ends, the waiting calls finish before what they use goes away.
    const auto finishAll = [&] {
        ports->open();
        std::unique_lock guard(lock);
        return changed.wait_for(guard, replyDeadline,
                                [&] { return answered.size() == std::size_t{CallLane::maxInFlight}; });
    };
    struct Finally
    {
        std::function<bool()> fn;
        ~Finally() { fn(); }
    } finally{finishAll};
    for (int i = 0; i < CallLane::maxInFlight; ++i) {
        dispatcher->dispatch(m_ana, CallCase::Ports{}, [&](Reply reply) {
            std::lock_guard guard(lock);
            answered.push_back(std::move(reply));
            changed.notify_all();
        });
    }
    ASSERT_TRUE(ports->waitEntered(CallLane::maxRunning));
    const Answer busy = send(*dispatcher, m_ana, CallCase::Ports{});
    EXPECT_EQ(busy.reply, Reply(ReplyCase::Error{"Busy"}));

    // Ben is answered while all of Ana's calls still wait.
    const Answer ben = send(*dispatcher, m_ben, CallCase::Devices{});
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(ben.reply));
    EXPECT_EQ(ports->entered(), CallLane::maxRunning) << "one connection runs at most 4 calls at once";
    {
        std::lock_guard guard(lock);
        EXPECT_TRUE(answered.empty());
    }

    ASSERT_TRUE(finishAll());
    {
        std::lock_guard guard(lock);
        for (const Reply& reply : answered) {
            EXPECT_TRUE(std::holds_alternative<ReplyCase::Ports>(reply));
        }
    }
    // Answered calls free their places.
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Ports>(send(*dispatcher, m_ana, CallCase::Ports{}).reply));
}

// A phone that reads its replies slowly keeps the share its large replies took until they are
// sent (here: never, until the test lets go); its next large call waits, its small calls do not,
// and another phone's large call is served from the rest of the budget.
TEST_F(CallDispatcherTest, ASlowPhonesLargeRepliesWaitOnItsOwnShareAndAFastPhoneIsServed)
{
    const Call read = CallCase::FileRead{"/some/file", 1000};
    const std::size_t cost = replyBound(read).charge;
    const auto budget = ReplyBudget::make(2 * cost, cost);
    const auto dispatcher = makeDispatcher(m_fakes.services, budget);

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Reply> slowAnswers;
    std::vector<ReplyBudget::Hold> unsent; // the slow phone's frames, never written
    const auto slowSender = [&](Reply reply, ReplyBudget::Hold hold) {
        std::lock_guard guard(lock);
        slowAnswers.push_back(std::move(reply));
        unsent.push_back(std::move(hold));
        changed.notify_all();
    };
    const auto slowAnswered = [&](std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, replyDeadline, [&] { return slowAnswers.size() >= count; });
    };
    dispatcher->dispatch(m_ana, read, CallDispatcher::ReplySender(slowSender));
    ASSERT_TRUE(slowAnswered(1));
    EXPECT_EQ(budget->held(), cost);
    dispatcher->dispatch(m_ana, read, CallDispatcher::ReplySender(slowSender));
    ASSERT_TRUE(nettest::waitUntil([&] { return budget->waiting() == 1; }, replyDeadline));

    // The slow phone's small call, and the fast phone's large one, are served meanwhile.
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(send(*dispatcher, m_ana, CallCase::Devices{}).reply));
    EXPECT_EQ(kindOf(send(*dispatcher, m_ben, read).reply), kindOf(slowAnswers.front()));
    EXPECT_TRUE(nettest::waitUntil([&] { return budget->held() == cost; }, replyDeadline))
        << "a sent reply gives its share back";
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(slowAnswers.size(), 1u);
        ASSERT_EQ(unsent.size(), 1u);
        EXPECT_NE(unsent.front(), nullptr);
    }

    // Its first reply sent, the slow phone's second call goes on.
    {
        std::lock_guard guard(lock);
        unsent.clear();
    }
    ASSERT_TRUE(slowAnswered(2));
    {
        std::lock_guard guard(lock);
        unsent.clear();
    }
    EXPECT_TRUE(nettest::waitUntil([&] { return budget->held() == 0; }, replyDeadline));
    EXPECT_EQ(budget->waiting(), 0u);
}

// Two connections of one device hold one share between them; a call that gets no room within
// the wait is answered "Busy" and never carried out, while another device is served at once.
TEST_F(CallDispatcherTest, ADevicesConnectionsShareOneShareAndACallWithoutRoomIsAnsweredBusy)
{
    const Call read = CallCase::FileRead{"/some/file", 1000};
    const std::size_t cost = replyBound(read).charge;
    const auto budget = ReplyBudget::make(4 * cost, cost);
    const auto dispatcher = makeDispatcher(m_fakes.services, budget, std::chrono::milliseconds{300});
    ASSERT_EQ(m_ana->device().id(), m_anaReadOnly->device().id()) << "two connections of one device";

    std::promise<ReplyBudget::Hold> kept; // the first reply's frame, never written
    dispatcher->dispatch(m_ana, read, CallDispatcher::ReplySender([&](Reply, ReplyBudget::Hold hold) {
        kept.set_value(std::move(hold));
    }));
    auto hold = kept.get_future().get();
    ASSERT_NE(hold, nullptr);

    const auto reads = m_fakes.recorder->entries("FileAccess::readFile").size();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(send(*dispatcher, m_anaReadOnly, read).reply), "error: Busy");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{300});
    EXPECT_EQ(m_fakes.recorder->entries("FileAccess::readFile").size(), reads)
        << "a call answered Busy is not carried out";
    EXPECT_EQ(budget->waiting(), 0u);

    EXPECT_EQ(kindOf(send(*dispatcher, m_ben, read).reply), "data");
    hold.reset();
    EXPECT_TRUE(nettest::waitUntil([&] { return budget->held() == 0; }, replyDeadline));
}

// Every call whose reply is built from outside data has a bound of its own, and a page of steps
// is not charged as a file read.
TEST(ReplyBound, EachLargeReplyHasItsOwnBoundAndTheSmallOnesChargeNothing)
{
    const auto bound = [](const Call& call) { return replyBound(call); };
    const std::size_t fullRead = bound(CallCase::FileRead{"/f", std::int64_t{1} << 40}).charge;
    EXPECT_LT(bound(CallCase::FileRead{"/f", 100}).charge, 100 * 1024u);
    EXPECT_LT(bound(CallCase::RunSteps{"r1", std::nullopt}).charge, fullRead);
    EXPECT_LT(bound(CallCase::Screenshot{1920}).charge, fullRead);
    for (const Call& listing : std::vector<Call>{CallCase::Files{"/"}, CallCase::Processes{false, 50},
                                                 CallCase::Services{true}, CallCase::Containers{},
                                                 CallCase::Ports{}, CallCase::TmuxList{}, CallCase::Runs{},
                                                 CallCase::RunDiff{"r1"}, CallCase::ContainerLogs{"c", "", 100}}) {
        const auto b = bound(listing);
        EXPECT_GT(b.charge, b.frame) << auditText(listing);
        EXPECT_LE(b.frame, Peer::largestReplyFrame) << auditText(listing);
    }
    for (const Call& small : std::vector<Call>{CallCase::Machine{}, CallCase::Hello{""}, CallCase::Devices{},
                                               CallCase::TerminalClose{1}}) {
        EXPECT_EQ(bound(small).charge, 0u) << auditText(small);
    }
    EXPECT_GT(bound(CallCase::Files{"/"}).frame, LocalFiles::maxListingTextBytes);
}

// A read's or a picture's frame admits the worst bytes the call may return (0xFF: every Base64
// character an escaped "/"), through the real encoder; the calls answered with a service's own
// text, which a hook or a command can make megabytes, are charged.
TEST(ReplyBound, BytesRepliesAdmitTheirWorstTextAndOutsideTextIsCharged)
{
    const auto fits = [](Reply reply, std::size_t frame) {
        const Packet packet{Message{MessageCase::Reply{4'294'967'295u, std::move(reply)}}};
        try {
            return packet.encode(crypto::tagSize, frame).size() <= frame;
        } catch (const lw::json::TooLargeError&) {
            return false;
        }
    };
    for (const std::int64_t maxBytes : {1, 2, 3, 4, 1000, 100'000, 1'048'576, 18'000'000}) {
        const auto bound = replyBound(CallCase::FileRead{"/f", maxBytes});
        const auto size = static_cast<std::size_t>(maxBytes);
        EXPECT_TRUE(fits(ReplyCase::Data{Data(size, 0xFF)}, bound.frame)) << maxBytes;
        EXPECT_GE(bound.charge, size + 2 * bound.frame) << maxBytes;
    }
    EXPECT_EQ(replyBound(CallCase::FileRead{"/f", 37'000'000}).frame, Peer::largestReplyFrame);
    const auto picture = replyBound(CallCase::Screenshot{8000});
    EXPECT_TRUE(fits(ReplyCase::Image{Data(12 * 1024 * 1024, 0xFF)}, picture.frame));

    for (const Call& action : std::vector<Call>{
             CallCase::RunCommit{"r1", "m", true}, CallCase::RunOpenPR{"r1", "t", "b"},
             CallCase::TmuxSendKeys{"t", "k", true}, CallCase::Service{"s", ServiceAction::restart},
             CallCase::Power{PowerAction::sleep}, CallCase::HooksInstall{AgentKind::claude},
             CallCase::Message{"r1", "hi", {}}, CallCase::NewRun{NewRunRequest{}}}) {
        const auto bound = replyBound(action);
        EXPECT_EQ(bound.charge, smallReplyCharge) << auditText(action);
        EXPECT_EQ(bound.frame, Peer::largestReplyFrame) << auditText(action);
    }
}

TEST_F(CallDispatcherTest, AServiceThatThrowsFailsOnlyItsOwnCall)
{
    auto ports = std::make_shared<GatedPorts>();
    ports->throwFromNowOn();
    HostServices services = m_fakes.services;
    services.ports = ports;
    const auto dispatcher = makeDispatcher(services);
    EXPECT_EQ(send(*dispatcher, m_ana, CallCase::Ports{}).reply,
              Reply(ReplyCase::Error{"That didn't work: the port table is unreadable"}));
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(send(*dispatcher, m_ana, CallCase::Devices{}).reply));
}

} // namespace
} // namespace lw

namespace lw {
namespace {

// The picture would show the invite's QR code: a read-only device could pair a new device with
// full rights from it.
TEST_F(CallDispatcherTest, ReadOnlyScreenshotIsRefusedWhileAPairingCodeIsOpen)
{
    const auto picture = [&](const std::shared_ptr<FakeClient>& who) {
        return describe(send(who, CallCase::Screenshot{1280}).reply);
    };
    EXPECT_EQ(picture(m_anaReadOnly), "image");

    Queue::main().sync([&] { m_store->startPairing(); });
    ASSERT_TRUE(Queue::main().sync([&] { return m_store->pairingToken().has_value(); }));
    const auto linesBefore = auditLines().size();
    EXPECT_EQ(picture(m_anaReadOnly), errorOf(screenWhilePairingSentence));
    EXPECT_EQ(picture(m_ana), "image");
    EXPECT_EQ(auditLines().size(), linesBefore); // still a read call: no audit line

    Queue::main().sync([&] { m_store->clearPairing(); });
    EXPECT_EQ(picture(m_anaReadOnly), "image");
}

} // namespace
} // namespace lw
