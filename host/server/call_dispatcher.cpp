#include "host/server/call_dispatcher.h"

#include "host/machine/docker.h"
#include "host/machine/files.h"
#include "host/machine/shell.h"
#include "host/machine/terminal_hub.h"
#include "host/server/audit_log.h"
#include "host/server/host_store.h"
#include "host/server/push_sender.h"
#include "host/server/reply_budget.h"
#include "host/server/services.h"
#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/heap.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <pwd.h>
#include <signal.h>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <unistd.h>
#include <utility>

namespace lw {

namespace {

// The kinds that change the computer. Everything else only looks, or touches nothing but the
// caller's own channels, name and push registration.
template <class T>
constexpr bool changesComputer =
    std::is_same_v<T, CallCase::Signal> || std::is_same_v<T, CallCase::Service> ||
    std::is_same_v<T, CallCase::Container> || std::is_same_v<T, CallCase::Power> ||
    std::is_same_v<T, CallCase::FileWrite> || std::is_same_v<T, CallCase::TerminalOpen> ||
    std::is_same_v<T, CallCase::TmuxNewSession> || std::is_same_v<T, CallCase::TmuxKill> ||
    std::is_same_v<T, CallCase::TmuxSendKeys> || std::is_same_v<T, CallCase::Answer> ||
    std::is_same_v<T, CallCase::Message> || std::is_same_v<T, CallCase::Interrupt> ||
    std::is_same_v<T, CallCase::NewRun> || std::is_same_v<T, CallCase::RunCommit> ||
    std::is_same_v<T, CallCase::RunOpenPR> || std::is_same_v<T, CallCase::RunDiscard> ||
    std::is_same_v<T, CallCase::RunCheck> || std::is_same_v<T, CallCase::ReviewComments> ||
    std::is_same_v<T, CallCase::HooksInstall> || std::is_same_v<T, CallCase::ForwardOpen> ||
    std::is_same_v<T, CallCase::DeviceRevoke>;

// The kinds answered with a service's own reply made of outside text: a command's failure
// (a hook's output when a commit fails), a pull request's address, a run, an agent's answer.
template <class T>
constexpr bool answersWithOutsideText =
    std::is_same_v<T, CallCase::Service> || std::is_same_v<T, CallCase::Container> ||
    std::is_same_v<T, CallCase::Power> || std::is_same_v<T, CallCase::TerminalOpen> ||
    std::is_same_v<T, CallCase::TmuxNewSession> || std::is_same_v<T, CallCase::TmuxKill> ||
    std::is_same_v<T, CallCase::TmuxSendKeys> || std::is_same_v<T, CallCase::Answer> ||
    std::is_same_v<T, CallCase::Message> || std::is_same_v<T, CallCase::Interrupt> ||
    std::is_same_v<T, CallCase::NewRun> || std::is_same_v<T, CallCase::RunCommit> ||
    std::is_same_v<T, CallCase::RunOpenPR> || std::is_same_v<T, CallCase::RunDiscard> ||
    std::is_same_v<T, CallCase::ReviewComments> || std::is_same_v<T, CallCase::HooksInstall>;

constexpr std::string_view runNotFound = "Run not found";
constexpr std::string_view terminalFailed = "Couldn't start the terminal: ";
constexpr std::string_view runFolderGone = "That run's folder isn't on this computer anymore.";
constexpr std::string_view noForwardChannel =
    "Couldn't open the port forward: this computer gave no random numbers to number it.";

// A broken random source that keeps giving taken or rejected numbers must not hold a blocking
// pool thread for ever; with a working one a single retry is already a one-in-thousands event.
constexpr int maxChannelDraws = 64;

Reply error(std::string_view sentence)
{
    return ReplyCase::Error{std::string(sentence)};
}

// Once the budget has held this much and is empty again, the freed memory goes back to the
// system (trimFreedHeapSoon): the heap keeps what a burst of replies used otherwise.
constexpr std::size_t largeRepliesHeld = 32 * 1024 * 1024;

// A service's own failure, followed by its reason.
constexpr std::string_view serviceFailed = "That didn't work: ";

// The pool that carries calls out, apart from the blocking pool the ticker, the snapshots, the
// counts refresh and the relay need: calls that wait on a slow service hold only these threads.
// Each connection runs at most CallLane::maxRunning at once, so 16 connections stuck on a
// service at the same moment are needed to fill it. Never destroyed: at exit its threads may
// still wait in a service.
boost::asio::thread_pool& servicePool()
{
    static auto* pool = new boost::asio::thread_pool(64);
    return *pool;
}

// Runs `work` on the service-call pool once the connection has a free place, in order.
void runOnLane(const std::shared_ptr<CallClient>& client, std::function<void()> work);

void runThenNext(const std::shared_ptr<CallClient>& client, std::function<void()> work)
{
    work();
    std::function<void()> next;
    {
        CallLane& lane = client->callLane();
        std::lock_guard lock(lane.lock);
        if (lane.waiting.empty()) {
            --lane.running;
            return;
        }
        next = std::move(lane.waiting.front());
        lane.waiting.pop_front();
    }
    boost::asio::post(servicePool(), [client, next = std::move(next)] { runThenNext(client, next); });
}

void runOnLane(const std::shared_ptr<CallClient>& client, std::function<void()> work)
{
    {
        CallLane& lane = client->callLane();
        std::lock_guard lock(lane.lock);
        if (lane.running >= CallLane::maxRunning) {
            lane.waiting.push_back(std::move(work));
            return;
        }
        ++lane.running;
    }
    boost::asio::post(servicePool(), [client, work = std::move(work)] { runThenNext(client, work); });
}

// A call of the connection has its answer: its place in the lane is free.
void callAnswered(CallClient& client)
{
    CallLane& lane = client.callLane();
    std::lock_guard lock(lane.lock);
    --lane.inFlight;
}

// The C library's description of an error number, without the number: "No such process".
// strerrordesc_np is thread-safe, unlike strerror.
std::string errorDescription(int number)
{
    if (const char* text = strerrordesc_np(number)) {
        return text;
    }
    return "Unknown error " + std::to_string(number);
}

Reply signalProcess(std::int32_t pid, std::int32_t signal)
{
    // 0 would signal our own process group, 1 is init, and kill() reads a negative pid as a
    // whole process group: none of them is a process the phone chose from its list.
    if (pid < 2) {
        return error(cannotStopSentence);
    }
    // kill() given one of our threads' ids signals the whole process, as our pid does.
    std::error_code ignored;
    if (pid == ::getpid() || std::filesystem::exists("/proc/self/task/" + std::to_string(pid), ignored)) {
        return error(hostItselfSentence);
    }
    if (::kill(pid, signal) == 0) {
        return ReplyCase::Ok{};
    }
    return error(errorDescription(errno));
}

bool systemRandom(std::span<std::uint8_t> out)
{
    try {
        crypto::fillRandom(out);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

CallRule callRule(const Call& call)
{
    return std::visit(
        [](const auto& value) {
            return changesComputer<std::decay_t<decltype(value)>> ? CallRule::change : CallRule::read;
        },
        call);
}

// A folder listing stops short of its frame, so it is cut with its note rather than refused.
static_assert(LocalFiles::maxListingTextBytes + 64 * 1024 < listingReplyFrame);

ReplyBound replyBound(const Call& call)
{
    constexpr std::size_t envelope = 64 * 1024;
    // Bytes carried as Base64: the bytes, then their text twice (the packet's and the frame's).
    // The frame is the most their text can be, every "/" escaped (twice the Base64 for a run of
    // 0xFF), so bytes that fit the link are never refused as too large.
    const auto bytesReply = [](std::size_t content) {
        const std::size_t frame = std::min(json::dataTextBound(content) + replyEnvelopeBytes, Peer::largestReplyFrame);
        return ReplyBound{frame, content + 2 * frame + envelope};
    };
    // Values as text: the values themselves take about as much as their text.
    const auto valuesReply = [](std::size_t frame) { return ReplyBound{frame, 3 * frame + envelope}; };
    constexpr std::size_t mib = 1024 * 1024;
    // Logs keep their newest lines that fit, so they are never refused as too large.
    static_assert(docker::maxLogTextBytes + replyEnvelopeBytes <= 16 * mib);
    return std::visit(
        [&](const auto& value) -> ReplyBound {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, CallCase::FileRead>) {
                return bytesReply(
                    static_cast<std::size_t>(std::clamp<std::int64_t>(value.maxBytes, 1, LocalFiles::maxReadBytes)));
            } else if constexpr (std::is_same_v<T, CallCase::Screenshot>) {
                return bytesReply(12 * mib);
            } else if constexpr (std::is_same_v<T, CallCase::RunDiff>) {
                return valuesReply(24 * mib);
            } else if constexpr (std::is_same_v<T, CallCase::ContainerLogs> || std::is_same_v<T, CallCase::RunSteps>) {
                return valuesReply(16 * mib);
            } else if constexpr (std::is_same_v<T, CallCase::Files>) {
                return valuesReply(listingReplyFrame);
            } else if constexpr (std::is_same_v<T, CallCase::Processes> || std::is_same_v<T, CallCase::Services> ||
                                 std::is_same_v<T, CallCase::Containers> || std::is_same_v<T, CallCase::Ports> ||
                                 std::is_same_v<T, CallCase::TmuxList> || std::is_same_v<T, CallCase::Runs> ||
                                 std::is_same_v<T, CallCase::Repos> || std::is_same_v<T, CallCase::HooksStatus> ||
                                 std::is_same_v<T, CallCase::Updates>) {
                return valuesReply(4 * mib);
            } else if constexpr (answersWithOutsideText<T>) {
                // Small as a rule, but nothing stops a hook, a command or a remote from making
                // it megabytes: it takes a small reply's share first, and what its frame really
                // holds once made.
                return ReplyBound{Peer::largestReplyFrame, smallReplyCharge};
            } else {
                return ReplyBound{Peer::largestReplyFrame, 0};
            }
        },
        call);
}

std::int64_t clampProcessLimit(std::int64_t limit)
{
    return std::clamp(limit, minProcessLimit, maxProcessLimit);
}

std::optional<std::uint32_t> drawForwardChannel(const std::function<bool(std::span<std::uint8_t>)>& random)
{
    constexpr std::uint64_t span = std::uint64_t{1} << 32;
    constexpr std::uint64_t range = span - firstForwardChannel; // 4,293,967,296
    // The largest multiple of the range that 32 bits hold; draws at or above it are drawn again,
    // so every channel is equally likely.
    constexpr std::uint64_t accepted = span / range * range;
    for (int attempt = 0; attempt < maxChannelDraws; ++attempt) {
        std::array<std::uint8_t, 4> bytes{};
        if (!random(bytes)) {
            return std::nullopt;
        }
        const std::uint64_t value = std::uint64_t{bytes[0]} << 24 | std::uint64_t{bytes[1]} << 16 |
                                    std::uint64_t{bytes[2]} << 8 | std::uint64_t{bytes[3]};
        if (value < accepted) {
            return static_cast<std::uint32_t>(firstForwardChannel + value % range);
        }
    }
    return std::nullopt;
}

struct CallDispatcher::Impl
{
    Setup setup;
    std::shared_ptr<ReplyBudget> budget;

    const HostServices& services() const { return *setup.services; }

    // Runs `fn` on the main queue, where the host state lives, and waits for it.
    template <class F>
    auto onMain(F&& fn) const
    {
        return Queue::main().sync(std::forward<F>(fn));
    }

    std::optional<std::string> locate(std::string_view program) const
    {
        return setup.locate ? setup.locate(program) : Shell::locate(program);
    }

    std::vector<std::string> capabilities() const
    {
        std::vector<std::string> found;
        const auto program = [&](std::string_view name) {
            if (locate(name)) {
                found.emplace_back(name);
            }
        };
        program("tmux");
        if (services().docker && !services().docker->engines().empty()) {
            found.emplace_back("docker");
        }
        program("claude");
        program("codex");
        program("gemini");
        program("gh");
        if (services().screen && services().screen->displayAvailable()) {
            found.emplace_back("screen");
        }
        return found;
    }

    Reply hello(const CallClient& client) const
    {
        HostInfo info;
        info.hostId = setup.store->identity().id(); // never changes: any thread may read it
        try {
            info.name = setup.snapshot().hostName;
        } catch (const ListingUnavailable&) {
            // The name alone, when the computer's figures can't be read: the phone still connects.
            info.name = computerName();
        }
        info.model = setup.modelName();
        info.version = setup.version;
        info.readOnly = client.device().readOnly;
        info.capabilities = capabilities();
        if (setup.relayUp()) {
            info.relay = setup.relayUrl();
        }
        return ReplyCase::Hello{std::move(info)};
    }

    // The folder of a run, or the reply that ends the call.
    std::variant<std::string, Reply> runFolder(AgentHub& agents, const std::string& runId) const
    {
        auto run = agents.read([&](AgentHub& hub) { return hub.runByID(runId); });
        if (!run) {
            return error(runNotFound);
        }
        return run->path;
    }

    Reply runCheck(CallClient& client, const CallCase::RunCheck& call) const
    {
        const auto& agents = services().agents;
        const auto& terminals = services().terminals;
        const auto hub = client.terminals();
        if (!agents || !terminals || !hub) {
            return notAvailableReply();
        }
        auto folder = runFolder(*agents, call.id);
        if (auto* reply = std::get_if<Reply>(&folder)) {
            return std::move(*reply);
        }
        // A terminal whose folder is gone starts in the host's own: the check would run there.
        std::error_code missing;
        if (!std::filesystem::is_directory(expandPath(std::get<std::string>(folder)), missing)) {
            return error(runFolderGone);
        }
        const Reply reply = startCheckTerminal(*terminals, hub, std::get<std::string>(folder));
        agents->typeCheckCommand(reply, call.command, hub);
        return reply;
    }

    Reply startCheckTerminal(Terminals& terminals, const std::shared_ptr<TerminalHub>& hub,
                             const std::string& folder) const
    {
        std::string reason;
        const std::string shell = loginShell(reason);
        if (shell.empty()) {
            return error(std::string(terminalFailed) + reason);
        }
        std::shared_ptr<Pty> pty;
        try {
            pty = terminals.startPty(shell, {"-l"}, expandPath(folder), terminalEnvironment(), 100, 30);
        } catch (const std::system_error& e) {
            return error(std::string(terminalFailed) + e.code().message());
        }
        // A hub whose phone left while the terminal started refuses it and has closed it.
        const std::uint32_t channel = hub->registerPty(pty);
        if (channel == 0) {
            return error(std::string(terminalFailed) + "the connection has closed");
        }
        connectPty(*pty, hub, channel);
        return ReplyCase::Channel{channel};
    }

    Reply openForward(const std::shared_ptr<CallClient>& client, std::uint16_t port) const
    {
        const auto& forwarding = services().forwards;
        if (!forwarding) {
            return notAvailableReply();
        }
        const auto& random = setup.random ? setup.random : systemRandom;
        for (int attempt = 0; attempt < maxChannelDraws; ++attempt) {
            const auto channel = drawForwardChannel(random);
            if (!channel) {
                return error(noForwardChannel);
            }
            auto forward = forwarding->makeForward(port, *channel, client->sender());
            // Stored only on a free number: a second forward on a taken one would replace a
            // live forward, whose bytes would then go to the wrong port.
            const auto slot = client->insertForward(*channel, forward);
            if (slot == CallClient::ForwardSlot::full) {
                return error(tooManyForwards);
            }
            if (slot == CallClient::ForwardSlot::taken) {
                continue;
            }
            const std::weak_ptr<CallClient> weakClient = client;
            const std::weak_ptr<PortForward> weakForward = forward;
            forward->start([weakClient, weakForward, channel = *channel] {
                if (auto c = weakClient.lock()) {
                    c->forwardClosed(channel, weakForward);
                }
            });
            // Answered at once, before the connection is ready: bytes for it wait in its backlog.
            return ReplyCase::Channel{*channel};
        }
        return error(noForwardChannel);
    }

    // Carries the call out on the calling (blocking pool) thread.
    Reply carryOut(const std::shared_ptr<CallClient>& client, const Call& call) const;

    struct Carrier;
};

// One overload per kind; each carries its call out and returns the reply.
struct CallDispatcher::Impl::Carrier
{
    const CallDispatcher::Impl& impl;
    const std::shared_ptr<CallClient>& client;

    const HostServices& s() const { return impl.services(); }

    Reply operator()(const CallCase::Hello&) const { return impl.hello(*client); }
    Reply operator()(const CallCase::Machine&) const { return ReplyCase::Machine{impl.setup.snapshot()}; }
    Reply operator()(const CallCase::Processes& c) const
    {
        return ask(s().processes, [&](ProcessSampler& sampler) {
            return ReplyCase::Processes{sampler.sample(c.sortByMemory, clampProcessLimit(c.limit))};
        });
    }
    Reply operator()(const CallCase::Signal& c) const { return signalProcess(c.pid, c.signal); }
    Reply operator()(const CallCase::Services& c) const
    {
        return ask(s().services,
                   [&](ServiceControl& x) { return ReplyCase::Services{x.listServices(c.includeSystem)}; });
    }
    Reply operator()(const CallCase::Service& c) const
    {
        return ask(s().services, [&](ServiceControl& x) { return x.serviceControl(c.label, c.action); });
    }
    Reply operator()(const CallCase::Containers&) const
    {
        return ask(s().docker, [&](Docker& x) { return ReplyCase::Containers{x.containers()}; });
    }
    Reply operator()(const CallCase::Container& c) const
    {
        return ask(s().docker, [&](Docker& x) { return x.perform(c.id, c.context, c.action); });
    }
    Reply operator()(const CallCase::ContainerLogs& c) const
    {
        return ask(s().docker, [&](Docker& x) { return x.logs(c.id, c.context, c.lines); });
    }
    Reply operator()(const CallCase::Ports&) const
    {
        return ask(s().ports, [&](PortListing& x) { return ReplyCase::Ports{x.listPorts()}; });
    }
    Reply operator()(const CallCase::Power& c) const
    {
        return ask(s().power, [&](PowerControl& x) { return x.powerAction(c._0); });
    }
    Reply operator()(const CallCase::Files& c) const
    {
        return ask(s().files, [&](FileAccess& x) { return x.listFiles(c.path); });
    }
    Reply operator()(const CallCase::FileRead& c) const
    {
        return ask(s().files, [&](FileAccess& x) { return x.readFile(c.path, c.maxBytes); });
    }
    Reply operator()(const CallCase::FileWrite& c) const
    {
        return ask(s().files, [&](FileAccess& x) { return x.writeFile(c.path, c.data); });
    }
    Reply operator()(const CallCase::Updates&) const
    {
        return ask(s().updates, [&](SoftwareUpdates& x) { return ReplyCase::Updates{x.checkUpdates()}; });
    }
    Reply operator()(const CallCase::Screenshot& c) const
    {
        if (client->device().readOnly &&
            impl.onMain([&] { return impl.setup.store->pairingToken().has_value(); })) {
            return error(screenWhilePairingSentence);
        }
        return ask(s().screen, [&](ScreenCapture& x) { return x.captureScreen(c.maxWidth); });
    }
    Reply operator()(const CallCase::TmuxList&) const
    {
        return ask(s().tmux, [&](TmuxSessions& x) { return ReplyCase::Tmux{x.listSessions()}; });
    }
    Reply operator()(const CallCase::TerminalOpen& c) const
    {
        const auto hub = client->terminals();
        if (!hub) {
            return notAvailableReply();
        }
        const std::shared_ptr<AgentHub> agents = s().agents;
        return hub->open(c._0, c.cols, c.rows,
                         [agents](const std::string& runId) -> std::optional<std::string> {
                             if (!agents) {
                                 return std::nullopt;
                             }
                             return agents->read([&](AgentHub& h) { return h.tmuxTarget(runId); });
                         });
    }
    Reply operator()(const CallCase::TerminalResize& c) const
    {
        if (const auto hub = client->terminals()) {
            hub->resize(c.channel, c.cols, c.rows);
        }
        return ReplyCase::Ok{};
    }
    Reply operator()(const CallCase::TerminalClose& c) const
    {
        // Taken out of the hub first, closed after: with its entry gone, its end sends no
        // channelClosed, since the phone closed it itself. Unknown channels are fine.
        if (const auto hub = client->terminals()) {
            if (const auto pty = hub->takePty(c.channel)) {
                pty->close();
            }
        }
        return ReplyCase::Ok{};
    }
    Reply operator()(const CallCase::TmuxNewSession& c) const
    {
        return ask(s().tmux, [&](TmuxSessions& x) { return x.newSession(c.name, c.path); });
    }
    Reply operator()(const CallCase::TmuxKill& c) const
    {
        return ask(s().tmux, [&](TmuxSessions& x) { return x.killSession(c.name); });
    }
    Reply operator()(const CallCase::TmuxSendKeys& c) const
    {
        return ask(s().tmux, [&](TmuxSessions& x) { return x.sendKeys(c.target, c.keys, c.enter); });
    }
    Reply operator()(const CallCase::Runs&) const
    {
        return ask(s().agents, [&](AgentHub& x) {
            return x.read([](AgentHub& hub) -> Reply {
                if (const auto why = hub.runsUnreadable()) {
                    return error(std::string(runsUnreadableSentence) + *why);
                }
                return ReplyCase::Runs{hub.sortedRuns()};
            });
        });
    }
    Reply operator()(const CallCase::RunSteps& c) const
    {
        return ask(s().agents, [&](AgentHub& x) {
            return ReplyCase::Steps{x.read([&](AgentHub& hub) { return hub.steps(c.id, c.after); })};
        });
    }
    Reply operator()(const CallCase::Answer& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.answer(c.runId, c.pendingId, c.decision); });
    }
    Reply operator()(const CallCase::Message& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.message(c.runId, c.text, c.attachments); });
    }
    Reply operator()(const CallCase::Interrupt& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.interrupt(c.runId); });
    }
    Reply operator()(const CallCase::Repos&) const
    {
        return ask(s().agents, [&](AgentHub& x) { return ReplyCase::Repos{x.repos()}; });
    }
    Reply operator()(const CallCase::NewRun& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.newRun(c._0); });
    }
    Reply operator()(const CallCase::RunDiff& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.runDiff(c.id); });
    }
    Reply operator()(const CallCase::RunCommit& c) const
    {
        return withRunFolder(
            c.id, [&](Git& git, const std::string& folder) { return git.commit(folder, c.message, c.push); });
    }
    Reply operator()(const CallCase::RunOpenPR& c) const
    {
        return withRunFolder(c.id, [&](Git& git, const std::string& folder) {
            return git.openPullRequest(folder, c.title, c.body);
        });
    }
    Reply operator()(const CallCase::RunDiscard& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.discard(c.id); });
    }
    Reply operator()(const CallCase::RunCheck& c) const { return impl.runCheck(*client, c); }
    Reply operator()(const CallCase::ReviewComments& c) const
    {
        return ask(s().agents, [&](AgentHub& x) { return x.reviewComments(c.id, c.comments); });
    }
    Reply operator()(const CallCase::HooksStatus&) const
    {
        return ask(s().hooks, [&](AgentHooks& x) { return ReplyCase::Hooks{x.hookStatus()}; });
    }
    Reply operator()(const CallCase::HooksInstall& c) const
    {
        return ask(s().hooks, [&](AgentHooks& x) { return x.installHooks(c._0); });
    }
    Reply operator()(const CallCase::ForwardOpen& c) const { return impl.openForward(client, c.port); }
    Reply operator()(const CallCase::ForwardClose& c) const
    {
        // The forward's end then runs its onClose, which tells the phone the channel closed.
        if (const auto forward = client->takeForward(c.channel)) {
            forward->close();
        }
        return ReplyCase::Ok{};
    }
    Reply operator()(const CallCase::Devices&) const
    {
        return ReplyCase::Devices{impl.onMain([&] { return impl.setup.store->devices(); })};
    }
    // Carried out by changeDevice before the call gets here; never reached.
    Reply operator()(const CallCase::DeviceRevoke&) const { return error(replySentence::disconnected); }
    Reply operator()(const CallCase::DeviceRename&) const { return error(replySentence::disconnected); }
    Reply operator()(const CallCase::RegisterPush& c) const
    {
        if (c.token.size() > maxPushTokenBytes || c.environment.size() > maxPushEnvironmentBytes) {
            return error(pushTargetTooLargeSentence);
        }
        impl.setup.push->setTarget(client->device().id(), PushTarget{c.token, c.environment, c.liveActivity});
        return ReplyCase::Ok{};
    }

    // Both services, then the run's folder ("Run not found"), then `fn(git, folder)`.
    template <class F>
    Reply withRunFolder(const std::string& runId, F&& fn) const
    {
        const auto& agents = s().agents;
        const auto& git = s().git;
        if (!agents || !git) {
            return notAvailableReply();
        }
        auto folder = impl.runFolder(*agents, runId);
        if (auto* reply = std::get_if<Reply>(&folder)) {
            return std::move(*reply);
        }
        return fn(*git, std::get<std::string>(folder));
    }
};

Reply CallDispatcher::Impl::carryOut(const std::shared_ptr<CallClient>& client, const Call& call) const
{
    return std::visit(Carrier{*this, client}, call);
}

CallDispatcher::CallDispatcher(Setup setup)
{
    const auto require = [](bool present, const char* what) {
        if (!present) {
            throw std::invalid_argument(std::string("CallDispatcher needs ") + what);
        }
    };
    require(setup.store != nullptr, "the host store");
    require(setup.audit != nullptr, "the audit log");
    require(setup.services != nullptr, "the services");
    require(setup.push != nullptr, "the push sender");
    require(static_cast<bool>(setup.relayUp), "the relay state");
    require(static_cast<bool>(setup.relayUrl), "the relay URL");
    require(static_cast<bool>(setup.snapshot), "the snapshot");
    require(static_cast<bool>(setup.modelName), "the model name");
    auto budget = setup.replyBudget ? setup.replyBudget
                                    : ReplyBudget::make(replyBudgetBytes, replyBudgetPerDevice, trimFreedHeapSoon,
                                                        largeRepliesHeld);
    m_impl = std::make_shared<const Impl>(Impl{std::move(setup), std::move(budget)});
}

void CallDispatcher::handle(std::shared_ptr<CallClient> client, Call call,
                            std::function<void(Reply)> done) const
{
    const PairedDevice& device = client->device();
    if (callRule(call) == CallRule::change) {
        if (device.readOnly) {
            done(error(replySentence::readOnly));
            return;
        }
        // Written before the call is carried out, so a call that then fails, or never returns,
        // still has its line. A line that cannot be written does not stop the call.
        m_impl->setup.audit->audit(auditText(call), device.name);
    }
    // Every phone asking for the updates while a check runs shares it: those who join it wait
    // without holding a thread of the service pool, which every phone's calls need.
    if (const auto& updates = m_impl->services().updates;
        updates && std::holds_alternative<CallCase::Updates>(call)) {
        try {
            updates->checkUpdatesThen(
                [done](UpdatesInfo info) { done(ReplyCase::Updates{std::move(info)}); });
        } catch (const std::exception& failure) {
            done(error(std::string(serviceFailed) + failure.what()));
        }
        return;
    }
    if (changeDevice(client, call, done)) {
        return;
    }
    Reply reply;
    try {
        reply = m_impl->carryOut(client, call);
    } catch (const std::future_error&) {
        // A queue the call waited on (the main queue, the agent hub's) stopped: the host is
        // shutting down.
        reply = error(replySentence::disconnected);
    } catch (const ListingUnavailable& failure) {
        // Its own sentence: the listing could not be read, which an empty list would hide.
        reply = error(failure.what());
    } catch (const std::exception& failure) {
        // A service that throws fails this call only; the phone hears why and stays connected.
        reply = error(std::string(serviceFailed) + failure.what());
    } catch (...) {
        reply = error(std::string(serviceFailed) + "an unknown error.");
    }
    done(std::move(reply));
}

bool CallDispatcher::changeDevice(const std::shared_ptr<CallClient>& client, const Call& call,
                                  const std::function<void(Reply)>& done) const
{
    // Answered once the device list is on disk, and by then the change has taken effect; until
    // then neither the main queue nor a thread of the service pool waits for the disk. A change
    // that did not last is an error.
    const auto answer = [done](const std::optional<std::string>& failure) {
        done(failure ? error(*failure) : Reply(ReplyCase::Ok{}));
    };
    HostStore* store = m_impl->setup.store;
    if (const auto* revoke = std::get_if<CallCase::DeviceRevoke>(&call)) {
        // Revoking the caller's own id closes its own connection too; the reply then finds the
        // link gone, as the phone expects after removing itself.
        Queue::main().async([store, id = revoke->id, answer] { store->removeDevice(id, answer); });
        return true;
    }
    if (const auto* rename = std::get_if<CallCase::DeviceRename>(&call)) {
        if (rename->name.size() > maxDeviceNameBytes) {
            done(error(deviceNameTooLongSentence));
            return true;
        }
        // Only the caller's own record: the key is the connection's, never one the phone names.
        Queue::main().async([store, key = client->device().key, name = rename->name, answer] {
            store->renameDevice(key, name, answer);
        });
        return true;
    }
    return false;
}

void CallDispatcher::dispatch(std::shared_ptr<CallClient> client, Call call,
                              std::function<void(Reply)> reply) const
{
    dispatch(std::move(client), std::move(call),
             ReplySender([reply = std::move(reply)](Reply answer, ReplyBudget::Hold) { reply(std::move(answer)); }));
}

void CallDispatcher::dispatch(std::shared_ptr<CallClient> client, Call call, ReplySender reply) const
{
    // The dispatcher may be gone by the time the task runs; the task holds a copy of `this`'s
    // state instead (everything it points to outlives the calls, as the header requires).
    const CallDispatcher self = *this;
    CallLane& lane = client->callLane();
    {
        std::lock_guard lock(lane.lock);
        if (lane.inFlight >= CallLane::maxInFlight) {
            Queue::main().async([reply = std::move(reply)] { reply(error(replySentence::busy), nullptr); });
            return;
        }
        ++lane.inFlight;
    }
    Queue::main().async([self, client = std::move(client), call = std::move(call),
                         reply = std::move(reply)]() mutable {
        const std::size_t cost = replyBound(call).charge;
        const auto shared = std::make_shared<std::pair<Call, ReplySender>>(std::move(call), std::move(reply));
        const auto finished = [client] { callAnswered(*client); };
        auto start = [self, client, shared, finished](ReplyBudget::Hold hold) {
            runOnLane(client, [self, client, shared, finished, hold = std::move(hold)] {
                self.handle(client, std::move(shared->first),
                            [reply = std::move(shared->second), hold, finished](Reply answer) {
                                finished();
                                Queue::main().async([reply, answer = std::move(answer), hold]() mutable {
                                    reply(std::move(answer), hold);
                                });
                            });
            });
        };
        if (cost == 0) {
            start(nullptr);
            return;
        }
        // Every connection of a device shares one share: more connections buy no more room.
        const auto& budget = self.m_impl->budget;
        const auto ticket = budget->take(client->device().id(), cost, std::move(start));
        // Waiting has an end: a call still without room then is answered "Busy" and never runs.
        // Held weakly: a call answered long before must not keep its connection or the server.
        Queue::main().after(self.m_impl->setup.budgetWait,
                            [budget, ticket, weak = std::weak_ptr(shared), weakClient = std::weak_ptr(client)] {
                                // Still waiting means the waiter still holds both.
                                const auto waiter = weak.lock();
                                const auto waiting = weakClient.lock();
                                if (waiter && waiting && budget->withdraw(ticket)) {
                                    callAnswered(*waiting);
                                    waiter->second(error(replySentence::busy), nullptr);
                                }
                            });
    });
}

std::vector<std::string> CallDispatcher::capabilities() const
{
    return m_impl->capabilities();
}

} // namespace lw
