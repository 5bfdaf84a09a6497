// What phones can make the host hold, for bench/memory_bounds.sh.
//
//   lw_memory_bounds replies [--connections 16] [--pipelined 4]
//   lw_memory_bounds terminal [--mib 256]
//   lw_memory_bounds diff [--mib 400] [--calls 3]
//   lw_memory_bounds updates [--connections 16] [--pipelined 4] [--seconds 10]
//
// A whole host in this process (the tests' fixture with the real files, terminals and port
// forwards) and its phones in a child process of their own, forked before any thread starts, so
// what the phones hold is not counted as the host's.
//
// replies: each of `connections` phones sends `pipelined` fileRead calls at once for a 10 GB
// sparse file (each cut to the largest read a reply carries), and waits for all of them; another
// phone, in a process of its own so the readers' decoding never delays it, meanwhile asks for
// `machine` every 100 ms. The host's peak resident size is the kernel's high-water mark of this
// process. The last line reads:
//   replies: peak_rss_mib=<x> bound_mib=1024 answered=<n>/<n> machine_max_ms=<y> bound_ms=1000
//
// terminal: one phone opens a terminal running `sleep 600` and types `mib` MiB into it as fast
// as its link takes them. The host's resident size is read before and every 20 ms until the
// phone has sent everything and the host has answered a call after it. The last line reads:
//   terminal input: growth_mib=<x> bound_mib=64 closed=<yes|no>
//
// diff: a repository whose only change is an untracked text file of `mib` MiB; `calls` diffs of
// it at once, as the run-changes call makes them (the host's git operations, in this process).
// The host's resident size is read before and every 10 ms until all have answered. The last line
// reads:
//   run diff: growth_mib=<x> bound_mib=256 calls=<n> too_large_named=<yes|no>
//
// updates: `connections` phones each keep `pipelined` updates calls going for `seconds`, against
// a fake apt (in a fixture folder the command runner searches) that takes 3 s; another phone asks
// for machine every 100 ms meanwhile. The apt processes running are counted every 20 ms. The last
// line reads:
//   updates: apt_max=<n> bound=5 apt_runs=<n> answered=<n> machine_max_ms=<y> bound_ms=2000

#include "bench/pipe_messages.h"
#include "host/agents/git.h"
#include "host/machine/files.h"
#include "host/machine/shell.h"
#include "host/machine/updates.h"
#include "host/server/host_store.h"
#include "kit/link/identity.h"
#include "kit/wire/call.h"
#include "platform/dispatch.h"
#include "platform/heap.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/phone_crowd.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::readAll;
using bench::readData;
using bench::writeAll;
using bench::writeData;

constexpr double mib = 1024.0 * 1024.0;

// The kernel's high-water mark of this process's resident size, in bytes.
std::size_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    for (std::string key; status >> key;) {
        std::size_t kib = 0;
        if (key == "VmHWM:" && status >> kib) {
            return kib * 1024;
        }
    }
    return 0;
}

// The host's resident size from its making until stop(), read every `interval`: the largest
// reading and the first.
class ResidentPeak
{
public:
    explicit ResidentPeak(std::chrono::milliseconds interval)
        : m_before(test::residentBytes()), m_peak(m_before), m_sampler([this, interval] {
              while (!m_done.load()) {
                  m_peak = std::max(m_peak.load(), test::residentBytes());
                  std::this_thread::sleep_for(interval);
              }
          })
    {
    }
    ~ResidentPeak() { stop(); }
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;

    void stop()
    {
        if (m_sampler.joinable()) {
            m_done = true;
            m_sampler.join();
            m_peak = std::max(m_peak.load(), test::residentBytes());
        }
    }
    std::size_t before() const { return m_before; }
    std::size_t peak() const { return m_peak.load(); }

private:
    std::size_t m_before;
    std::atomic<std::size_t> m_peak;
    std::atomic<bool> m_done = false;
    std::thread m_sampler;
};

// The phones' process, forked while this one has a single thread: `body` runs there with the
// ends of the pipes from and to the host, and its result ends the process.
struct Phones
{
    pid_t pid;
    int in;  // from the phones
    int out; // to the phones
};

std::optional<Phones> forkPhones(const std::function<int(int fromHost, int toHost)>& body)
{
    int toPhones[2];
    int fromPhones[2];
    if (::pipe2(toPhones, O_CLOEXEC) != 0 || ::pipe2(fromPhones, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("fork");
        return std::nullopt;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::_Exit(body(toPhones[0], fromPhones[1]));
    }
    return Phones{child, fromPhones[0], toPhones[1]};
}

// What both phone processes of `replies` are told: the host's key, the file to read, the port.
struct ReplySetup
{
    Data hostKey;
    std::string path;
    std::uint16_t port = 0;
};

// Reads the setup, connects `identities` as known devices, answers 1 and waits to be told to go.
std::optional<std::vector<std::shared_ptr<Peer>>> connectPhones(std::vector<Identity> identities,
                                                              std::vector<std::unique_ptr<test::HostPhone>>& phones,
                                                              ReplySetup& setup, int in, int out)
{
    const auto hostKey = readData(in);
    const auto path = readData(in);
    if (!hostKey || !path || !readAll(in, &setup.port, sizeof setup.port)) {
        return std::nullopt;
    }
    setup.hostKey = *hostKey;
    setup.path.assign(path->begin(), path->end());
    std::vector<std::shared_ptr<Peer>> peers;
    for (auto& identity : identities) {
        phones.push_back(std::make_unique<test::HostPhone>("Phone", "iOS", std::move(identity)));
        auto result = phones.back()->start(setup.port, {setup.hostKey, {}}).get();
        if (!result) {
            std::cerr << "a phone could not connect: " << result.errorText << '\n';
            return std::nullopt;
        }
        result.peer->install({});
        peers.push_back(result.peer);
    }
    std::uint8_t answer = 1;
    writeAll(out, &answer, 1);
    if (!readAll(in, &answer, 1)) {
        return std::nullopt;
    }
    return peers;
}

// The readers' process for `replies`: sends the file reads when told and answers the number of
// answered reads and the number of data replies.
int readingPhones(std::vector<Identity> identities, int pipelined, int in, int out)
{
    std::vector<std::unique_ptr<test::HostPhone>> phones;
    ReplySetup setup;
    const auto connected = connectPhones(std::move(identities), phones, setup, in, out);
    if (!connected) {
        return 1;
    }
    const auto& peers = *connected;

    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t answered = 0;
    std::uint64_t data = 0;
    const std::uint64_t expected = static_cast<std::uint64_t>(peers.size()) * static_cast<std::uint64_t>(pipelined);
    const Call read = CallCase::FileRead{setup.path, std::int64_t{1} << 40};
    for (std::size_t i = 0; i < peers.size(); ++i) {
        for (int j = 0; j < pipelined; ++j) {
            peers[i]->call(read, 300s, [&](std::error_code error, Reply reply) {
                std::lock_guard guard(lock);
                ++answered;
                data += !error && std::holds_alternative<ReplyCase::Data>(reply) ? 1 : 0;
                changed.notify_all();
            });
        }
    }
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return answered == expected; });
    }
    const std::uint64_t results[2] = {answered, data};
    writeAll(out, results, sizeof results);
    return 0;
}

// The other phone's process for `replies`: asks for machine every 100 ms from the go until told to
// stop, then answers the longest wait in milliseconds.
int machinePhone(Identity identity, int in, int out)
{
    std::vector<std::unique_ptr<test::HostPhone>> phones;
    ReplySetup setup;
    std::vector<Identity> identities;
    identities.push_back(std::move(identity));
    const auto connected = connectPhones(std::move(identities), phones, setup, in, out);
    if (!connected) {
        return 1;
    }
    const auto& machine = connected->front();
    std::uint64_t longest = 0;
    for (;;) {
        pollfd stop{in, POLLIN, 0};
        if (::poll(&stop, 1, 100) != 0) {
            break; // told to stop, or the host went away
        }
        const auto asked = Clock::now();
        try {
            (void)machine->callAndWait(CallCase::Machine{}, 30s);
        } catch (const std::exception& failure) {
            std::cerr << "machine failed: " << failure.what() << '\n';
            longest = 30000;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        longest = std::max<std::uint64_t>(longest, static_cast<std::uint64_t>(waited));
    }
    writeAll(out, &longest, sizeof longest);
    return 0;
}

int replies(int connections, int pipelined)
{
    // The phones' keys are made before the fork, so both processes know them.
    std::vector<Identity> identities;
    for (int i = 0; i <= connections; ++i) {
        identities.push_back(Identity::generate());
    }
    Identity machineIdentity = identities.back();
    std::vector<Identity> readers(identities.begin(), identities.end() - 1);
    const auto phones = forkPhones(
        [&](int fromHost, int toHost) { return readingPhones(std::move(readers), pipelined, fromHost, toHost); });
    const auto other = forkPhones(
        [&](int fromHost, int toHost) { return machinePhone(std::move(machineIdentity), fromHost, toHost); });
    if (!phones || !other) {
        return 1;
    }
    const auto [child, in, out] = *phones;

    test::TempFolder folder;
    const auto file = folder / "sparse.bin";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, std::int64_t{10} * 1000 * 1000 * 1000) != 0) {
            std::perror("sparse file");
            return 1;
        }
        ::close(fd);
    }
    test::HostFixture::Config config;
    config.realTerminals = true;
    config.realFiles = true;
    config.tickInterval = 2s;
    test::HostFixture host(config);
    test::HostFixture::onMain([&] {
        for (const auto& identity : identities) {
            host.context().store->addDevice(identity.publicKey(), "Phone", "iOS");
        }
    });
    const std::string path = file.string();
    const std::uint16_t port = host.port();
    for (const auto& process : {*phones, *other}) {
        std::uint8_t answer = 0;
        if (!writeData(process.out, host.hostKey()) || !writeData(process.out, Data(path.begin(), path.end())) ||
            !writeAll(process.out, &port, sizeof port) || !readAll(process.in, &answer, 1) || answer != 1) {
            std::cerr << "the phones could not connect\n";
            return 1;
        }
    }
    std::this_thread::sleep_for(1s);
    const std::size_t before = test::residentBytes();
    const auto started = Clock::now();
    const std::uint8_t go = 1;
    std::uint64_t results[3] = {};
    if (!writeAll(other->out, &go, 1) || !writeAll(out, &go, 1) || !readAll(in, results, 2 * sizeof results[0]) ||
        !writeAll(other->out, &go, 1) || !readAll(other->in, &results[2], sizeof results[2])) {
        std::cerr << "the phones went away\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double peak = static_cast<double>(peakResidentBytes()) / mib;
    const auto expected = static_cast<std::uint64_t>(connections) * static_cast<std::uint64_t>(pipelined);
    std::printf("%d connections x %d reads of %.1f MiB each in %.1f s; resident before %.1f MiB; "
                "%llu data replies\n",
                connections, pipelined, static_cast<double>(LocalFiles::maxReadBytes) / mib, seconds,
                static_cast<double>(before) / mib, static_cast<unsigned long long>(results[1]));
    std::printf("replies: peak_rss_mib=%.1f bound_mib=1024 answered=%llu/%llu machine_max_ms=%llu bound_ms=1000\n",
                peak, static_cast<unsigned long long>(results[0]), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(results[2]));
    std::fflush(stdout);
    for (const pid_t process : {child, other->pid}) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    return results[1] == expected && peak < 1024 && results[2] < 1000 ? 0 : 1;
}

// The phone's process for `terminal`: connects as a known device, opens a shell, starts `sleep
// 600` in it, types `mib` MiB (lines of 1 KiB) as fast as its link takes them, then makes one
// call, and answers whether the channel was closed.
int terminalPhone(Identity identity, int mibToSend, int in, int out)
{
    std::uint16_t port = 0;
    const auto hostKey = readData(in);
    if (!hostKey || !readAll(in, &port, sizeof port)) {
        return 1;
    }
    test::HostPhone phone("Phone", "iOS", std::move(identity));
    auto result = phone.start(port, {*hostKey, {}}).get();
    if (!result) {
        std::cerr << "the phone could not connect: " << result.errorText << '\n';
        return 1;
    }
    auto closed = std::make_shared<std::atomic<bool>>(false);
    Peer::Handlers handlers;
    handlers.onEvent = [closed](Event event) {
        if (std::holds_alternative<EventCase::ChannelClosed>(event)) {
            *closed = true;
        }
    };
    const auto peer = result.peer;
    peer->install(std::move(handlers));
    const auto opened = peer->callAndWait(CallCase::TerminalOpen{TerminalTargetCase::Shell{}, 80, 24}, 10s);
    const auto* channel = std::get_if<ReplyCase::Channel>(&opened);
    if (!channel) {
        std::cerr << "no terminal\n";
        return 1;
    }
    const std::string start = "exec sleep 600\n";
    peer->sendStream(channel->_0, Data(start.begin(), start.end()));
    std::this_thread::sleep_for(1s);
    std::uint8_t answer = 1;
    writeAll(out, &answer, 1);
    if (!readAll(in, &answer, 1)) {
        return 1;
    }
    std::string line(1023, 'x');
    line += '\n';
    Data chunk;
    while (chunk.size() < 256 * 1024) {
        chunk.insert(chunk.end(), line.begin(), line.end());
    }
    const std::size_t total = static_cast<std::size_t>(mibToSend) * 1024 * 1024;
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        // The phone's own queue stays short: the host, not the phone, is measured.
        if (peer->sendStream(channel->_0, chunk) > 8 * 1024 * 1024) {
            std::promise<void> drained;
            peer->whenStreamDrained(channel->_0, 1024 * 1024, [&] { drained.set_value(); });
            drained.get_future().wait();
        }
    }
    (void)peer->callAndWait(CallCase::Machine{}, 30s);
    answer = closed->load() ? 1 : 0;
    writeAll(out, &answer, 1);
    return 0;
}

int terminal(int mibToSend)
{
    Identity identity = Identity::generate();
    const Data key = identity.publicKey();
    const auto phones = forkPhones(
        [&](int fromHost, int toHost) { return terminalPhone(std::move(identity), mibToSend, fromHost, toHost); });
    if (!phones) {
        return 1;
    }
    const auto [child, in, out] = *phones;
    test::HostFixture::Config config;
    config.realTerminals = true;
    config.tickInterval = 2s;
    test::HostFixture host(config);
    test::HostFixture::onMain([&] { host.context().store->addDevice(key, "Phone", "iOS"); });
    const std::uint16_t port = host.port();
    std::uint8_t answer = 0;
    if (!writeData(out, host.hostKey()) || !writeAll(out, &port, sizeof port) || !readAll(in, &answer, 1) ||
        answer != 1) {
        std::cerr << "the phone could not connect\n";
        return 1;
    }
    std::this_thread::sleep_for(500ms);
    ResidentPeak resident(20ms);
    const auto started = Clock::now();
    const bool ok = writeAll(out, &answer, 1) && readAll(in, &answer, 1);
    resident.stop();
    const std::size_t before = resident.before();
    const std::size_t peak = resident.peak();
    if (!ok) {
        std::cerr << "the phone went away\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double growth = static_cast<double>(peak - before) / mib;
    std::printf("%d MiB typed into `sleep 600` in %.1f s; resident before %.1f MiB, peak %.1f MiB\n", mibToSend,
                seconds, static_cast<double>(before) / mib, static_cast<double>(peak) / mib);
    std::printf("terminal input: growth_mib=%.1f bound_mib=64 closed=%s\n", growth, answer == 1 ? "yes" : "no");
    std::fflush(stdout);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return growth < 64 && answer == 1 ? 0 : 1;
}

// ---- runDiff over a large untracked file ----

int runDiff(int mibToWrite, int calls)
{
    test::TempFolder folder;
    const std::string repo = (folder / "repo").string();
    std::filesystem::create_directories(repo);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"init", "-q", "-b", "main"},
          std::vector<std::string>{"-c", "user.name=Bench", "-c", "user.email=bench@example.com", "commit",
                                   "-q", "--allow-empty", "-m", "start"}}) {
        Shell::Options options;
        options.cwd = repo;
        const Shell::Result made = Shell::run("git", arguments, 30s, options);
        if (made.status != 0) {
            std::cerr << "git: " << made.err << '\n';
            return 1;
        }
    }
    {
        std::ofstream big(folder / "repo" / "big.txt", std::ios::binary);
        std::string line(99, 'b');
        line += '\n';
        std::string block;
        while (block.size() < 1024 * 1024) {
            block += line;
        }
        const std::size_t total = static_cast<std::size_t>(mibToWrite) * 1024 * 1024;
        for (std::size_t written = 0; written < total; written += block.size()) {
            big.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!big) {
            std::cerr << "could not write the large file\n";
            return 1;
        }
    }
    std::this_thread::sleep_for(500ms);
    ResidentPeak resident(10ms);
    const auto started = Clock::now();
    std::vector<std::vector<FileDiff>> diffs(static_cast<std::size_t>(calls));
    {
        std::vector<std::jthread> callers;
        for (auto& diff : diffs) {
            callers.emplace_back([&diff, &repo] { diff = LocalGit().diff(repo); });
        }
    }
    resident.stop();
    const std::size_t before = resident.before();
    const std::size_t peak = resident.peak();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const std::string named = "big.txt" + std::string(gitSentence::tooLargeToShow);
    const bool allNamed = std::all_of(diffs.begin(), diffs.end(), [&](const std::vector<FileDiff>& diff) {
        return diff.size() == 1 && diff.front().path == "big.txt" && diff.front().patch == named;
    });
    const double growth = static_cast<double>(peak - before) / mib;
    std::printf(
        "%d diffs at once of a repository with an untracked %d MiB text file in %.1f s; resident before "
        "%.1f MiB, peak %.1f MiB\n",
        calls, mibToWrite, seconds, static_cast<double>(before) / mib, static_cast<double>(peak) / mib);
    std::printf("run diff: growth_mib=%.1f bound_mib=256 calls=%d too_large_named=%s\n", growth, calls,
                allNamed ? "yes" : "no");
    std::fflush(stdout);
    return growth < 256 && allNamed ? 0 : 1;
}

// ---- updates from many connections ----

// The updaters' process: from the go, each connection keeps `pipelined` updates calls going until
// `seconds` have passed, then answers the number of calls answered and of updates replies.
int updatingPhones(std::vector<Identity> identities, int pipelined, int seconds, int in, int out)
{
    std::vector<std::unique_ptr<test::HostPhone>> phones;
    ReplySetup setup;
    const auto connected = connectPhones(std::move(identities), phones, setup, in, out);
    if (!connected) {
        return 1;
    }
    std::atomic<std::uint64_t> answered = 0;
    std::atomic<std::uint64_t> updateReplies = 0;
    const auto until = Clock::now() + std::chrono::seconds{seconds};
    {
        std::vector<std::jthread> askers;
        for (const auto& peer : *connected) {
            for (int i = 0; i < pipelined; ++i) {
                askers.emplace_back([&, peer] {
                    while (Clock::now() < until) {
                        try {
                            const Reply reply = peer->callAndWait(CallCase::Updates{}, 120s);
                            updateReplies += std::holds_alternative<ReplyCase::Updates>(reply) ? 1 : 0;
                        } catch (const std::exception& failure) {
                            std::cerr << "updates failed: " << failure.what() << '\n';
                            return;
                        }
                        ++answered;
                    }
                });
            }
        }
    }
    const std::uint64_t results[2] = {answered.load(), updateReplies.load()};
    writeAll(out, results, sizeof results);
    return 0;
}

// The processes of this machine whose name is `name`.
int processesNamed(const std::string& name)
{
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
            continue;
        }
        std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) {
            ++count;
        }
    }
    ::closedir(proc);
    return count;
}

int manyUpdates(int connections, int pipelined, int seconds)
{
    std::vector<Identity> identities;
    for (int i = 0; i <= connections; ++i) {
        identities.push_back(Identity::generate());
    }
    Identity machineIdentity = identities.back();
    std::vector<Identity> askers(identities.begin(), identities.end() - 1);
    const auto phones = forkPhones([&](int fromHost, int toHost) {
        return updatingPhones(std::move(askers), pipelined, seconds, fromHost, toHost);
    });
    const auto other = forkPhones(
        [&](int fromHost, int toHost) { return machinePhone(std::move(machineIdentity), fromHost, toHost); });
    if (!phones || !other) {
        return 1;
    }
    const auto [child, in, out] = *phones;

    // apt as the host finds it: a program that takes 3 s and logs each run; brew and
    // softwareupdate are missing.
    test::TempFolder fakes;
    const auto runs = fakes / "runs";
    const auto apt = fakes / "apt";
    {
        std::ofstream script(apt);
        script << "#!/bin/sh\necho run >> '" << runs.string()
               << "'\n/bin/sleep 3\necho Listing...\necho 'bash/stable 5.2.15-2+b8 amd64 [upgradable from: "
                  "5.2.15-2+b7]'\n";
    }
    std::filesystem::permissions(apt, std::filesystem::perms::owner_all);
    Shell::SearchPathOverride searched(fakes.path().string());

    test::HostFixture::Config config;
    config.tickInterval = 2s;
    config.updates = std::make_shared<CommandUpdates>();
    test::HostFixture host(config);
    test::HostFixture::onMain([&] {
        for (const auto& identity : identities) {
            host.context().store->addDevice(identity.publicKey(), "Phone", "iOS");
        }
    });
    const std::uint16_t port = host.port();
    for (const auto& process : {*phones, *other}) {
        std::uint8_t answer = 0;
        if (!writeData(process.out, host.hostKey()) || !writeData(process.out, Data()) ||
            !writeAll(process.out, &port, sizeof port) || !readAll(process.in, &answer, 1) || answer != 1) {
            std::cerr << "the phones could not connect\n";
            return 1;
        }
    }
    std::this_thread::sleep_for(1s);
    int aptMax = 0;
    std::atomic<bool> done = false;
    std::thread sampler([&] {
        while (!done.load()) {
            aptMax = std::max(aptMax, processesNamed("apt"));
            std::this_thread::sleep_for(20ms);
        }
    });
    const std::uint8_t go = 1;
    std::uint64_t results[3] = {};
    const bool ok = writeAll(other->out, &go, 1) && writeAll(out, &go, 1) &&
                    readAll(in, results, 2 * sizeof results[0]) && writeAll(other->out, &go, 1) &&
                    readAll(other->in, &results[2], sizeof results[2]);
    done = true;
    sampler.join();
    if (!ok) {
        std::cerr << "the phones went away\n";
        return 1;
    }
    int aptRuns = 0;
    {
        std::ifstream log(runs);
        for (std::string line; std::getline(log, line);) {
            ++aptRuns;
        }
    }
    std::printf("%d connections x %d updates calls kept going for %d s against an apt that takes 3 s; %llu "
                "updates replies\n",
                connections, pipelined, seconds, static_cast<unsigned long long>(results[1]));
    std::printf("updates: apt_max=%d bound=5 apt_runs=%d answered=%llu machine_max_ms=%llu bound_ms=2000\n",
                aptMax, aptRuns, static_cast<unsigned long long>(results[0]),
                static_cast<unsigned long long>(results[2]));
    std::fflush(stdout);
    for (const pid_t process : {child, other->pid}) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    return aptMax <= 5 && results[1] == results[0] && results[0] > 0 && results[2] < 2000 ? 0 : 1;
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    lw::keepFreedHeapForReuse();
    if (argc < 2) {
        std::cerr << "usage: lw_memory_bounds replies|terminal|diff|updates [--option value]...\n";
        return 2;
    }
    const std::string mode = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    const auto option = [&](const std::string& name, int fallback) {
        return options.contains(name) ? std::stoi(options[name]) : fallback;
    };
    // The child processes are forked before the host starts any thread.
    int status = 2;
    if (mode == "replies") {
        status = lw::replies(option("connections", 16), option("pipelined", 4));
    } else if (mode == "terminal") {
        status = lw::terminal(option("mib", 256));
    } else if (mode == "diff") {
        status = lw::runDiff(option("mib", 400), option("calls", 3));
    } else if (mode == "updates") {
        status = lw::manyUpdates(option("connections", 16), option("pipelined", 4), option("seconds", 10));
    } else {
        std::cerr << "unknown mode " << mode << '\n';
    }
    std::_Exit(status);
}
