// What phones can make the host hold, for bench/memory_bounds.sh.
//
//   lw_memory_bounds replies [--connections 16] [--pipelined 4]
//   lw_memory_bounds terminal [--mib 256]
//   lw_memory_bounds diff [--mib 400] [--calls 3]
//   lw_memory_bounds updates [--connections 16] [--pipelined 4] [--seconds 10]
//   lw_memory_bounds listings [--connections 16] [--calls 8] [--entries 19000]
//   lw_memory_bounds budget-held
//   lw_memory_bounds devices-during-listings [--entries 19000]
//   lw_memory_bounds one-byte-packets [--bytes 2900000]
//
// A whole host in this process (the tests' fixture with the real files, terminals and port
// forwards) and its phones in a child process of their own, forked before any thread starts, so
// what the phones hold is not counted as the host's.
//
// replies: each of `connections` phones sends `pipelined` fileRead calls at once for a 10 GB
// sparse file (each cut to the largest read a reply carries), and waits for all of them; another
// phone, in a process of its own so the readers' decoding never delays it, meanwhile asks for
// `machine` every 100 ms. A read that finds no room in the reply budget in time is answered
// "Busy" and counts as answered. The host's peak resident size is the kernel's high-water mark of
// this process. The last line reads:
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
//
// listings, budget-held, devices-during-listings, one-byte-packets: one phone that misbehaves
// (many connections, never reading, one byte per packet) and what the host and the other phones
// see meanwhile; each function below says what it does and what its last line reads.

#include "bench/pipe_messages.h"
#include "host/agents/git/git.h"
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
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <malloc.h>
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

// Reads what the host tells its phones: its key, a path, its port.
bool readSetup(int in, ReplySetup& setup)
{
    const auto hostKey = readData(in);
    const auto path = readData(in);
    if (!hostKey || !path || !readAll(in, &setup.port, sizeof setup.port)) {
        return false;
    }
    setup.hostKey = *hostKey;
    setup.path.assign(path->begin(), path->end());
    return true;
}

// Reads the setup, connects `identities` as known devices, answers 1 and waits to be told to go.
std::optional<std::vector<std::shared_ptr<Peer>>> connectPhones(std::vector<Identity> identities,
                                                              std::vector<std::unique_ptr<test::HostPhone>>& phones,
                                                              ReplySetup& setup, int in, int out)
{
    if (!readSetup(in, setup)) {
        return std::nullopt;
    }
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
    std::uint64_t busy = 0;
    const std::uint64_t expected = static_cast<std::uint64_t>(peers.size()) * static_cast<std::uint64_t>(pipelined);
    const Call read = CallCase::FileRead{setup.path, std::int64_t{1} << 40};
    for (std::size_t i = 0; i < peers.size(); ++i) {
        for (int j = 0; j < pipelined; ++j) {
            peers[i]->call(read, 300s, [&](std::error_code error, Reply reply) {
                std::lock_guard guard(lock);
                ++answered;
                data += !error && std::holds_alternative<ReplyCase::Data>(reply) ? 1 : 0;
                busy += !error && errorText(reply) == replySentence::busy ? 1 : 0;
                if (const auto sentence = errorText(reply); error || (sentence && *sentence != replySentence::busy)) {
                    std::cerr << "a read failed: " << (error ? error.message() : *sentence) << '\n';
                }
                changed.notify_all();
            });
        }
    }
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return answered == expected; });
    }
    const std::uint64_t results[3] = {answered, data, busy};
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
    host.context().store->waitForDeviceWrites();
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
    std::uint64_t results[4] = {};
    if (!writeAll(other->out, &go, 1) || !writeAll(out, &go, 1) || !readAll(in, results, 3 * sizeof results[0]) ||
        !writeAll(other->out, &go, 1) || !readAll(other->in, &results[3], sizeof results[3])) {
        std::cerr << "the phones went away\n";
        return 1;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double peak = static_cast<double>(peakResidentBytes()) / mib;
    const auto expected = static_cast<std::uint64_t>(connections) * static_cast<std::uint64_t>(pipelined);
    std::printf("%d connections x %d reads of %.1f MiB each in %.1f s; resident before %.1f MiB; "
                "%llu data replies, %llu answered Busy (no room in the reply budget in time: ask again)\n",
                connections, pipelined, static_cast<double>(LocalFiles::maxReadBytes) / mib, seconds,
                static_cast<double>(before) / mib, static_cast<unsigned long long>(results[1]),
                static_cast<unsigned long long>(results[2]));
    std::printf("replies: peak_rss_mib=%.1f bound_mib=1024 answered=%llu/%llu machine_max_ms=%llu bound_ms=1000\n",
                peak, static_cast<unsigned long long>(results[1] + results[2]), static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(results[3]));
    std::fflush(stdout);
    for (const pid_t process : {child, other->pid}) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    // Every read is answered: with its data, or "Busy" when it found no room in time.
    return results[0] == expected && results[1] + results[2] == expected && results[1] > 0 && peak < 1024 &&
                   results[3] < 1000
               ? 0
               : 1;
}

// The phone's process for `terminal`: connects as a known device, opens a shell, starts `sleep
// 600` in it, types `total` bytes in packets of `packet` bytes (lines of 1 KiB, or single bytes)
// as fast as its link takes them, then makes one call, and answers whether the channel was
// closed.
int terminalPhone(Identity identity, std::size_t total, std::size_t packet, int in, int out)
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
    while (chunk.size() < packet) {
        chunk.insert(chunk.end(), line.begin(), line.end());
    }
    chunk.resize(packet);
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

// `label` names the case on the last line: "terminal input" (whole chunks, which must close the
// terminal) or "one-byte packets".
int terminal(std::size_t total, std::size_t packet, const char* label)
{
    Identity identity = Identity::generate();
    const Data key = identity.publicKey();
    const auto phones = forkPhones([&](int fromHost, int toHost) {
        return terminalPhone(std::move(identity), total, packet, fromHost, toHost);
    });
    if (!phones) {
        return 1;
    }
    const auto [child, in, out] = *phones;
    test::HostFixture::Config config;
    config.realTerminals = true;
    config.tickInterval = 2s;
    test::HostFixture host(config);
    test::HostFixture::onMain([&] { host.context().store->addDevice(key, "Phone", "iOS"); });
    host.context().store->waitForDeviceWrites();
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
    std::printf("%.1f MiB typed into `sleep 600` in packets of %zu bytes in %.1f s; resident before %.1f MiB, peak "
                "%.1f MiB\n",
                static_cast<double>(total) / mib, packet, seconds, static_cast<double>(before) / mib,
                static_cast<double>(peak) / mib);
    std::printf("%s: growth_mib=%.1f bound_mib=64 closed=%s\n", label, growth, answer == 1 ? "yes" : "no");
    std::fflush(stdout);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Whole chunks past the input bound must close the terminal; single bytes are refused by
    // the same bound sooner, but only the growth is this case's figure.
    return growth < 64 && (packet == 1 || answer == 1) ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Cases of one phone that misbehaves and the phones beside it. Each forks its phones first, then
// makes the host.

// Reads the host's key, a path and the port, and connects `connections` times as `identity`;
// the host refuses those past its caps. Answers the peers that got in.
std::vector<std::shared_ptr<Peer>> connectAs(const Identity& identity, int connections, ReplySetup& setup,
                                             std::vector<std::unique_ptr<test::HostPhone>>& phones, int in,
                                             int& refused)
{
    std::vector<std::shared_ptr<Peer>> peers;
    if (!readSetup(in, setup)) {
        return peers;
    }
    for (int i = 0; i < connections; ++i) {
        phones.push_back(std::make_unique<test::HostPhone>("Phone", "iOS", identity));
        auto result = phones.back()->start(setup.port, {setup.hostKey, {}}).get();
        if (!result) {
            ++refused;
            continue;
        }
        result.peer->install({});
        peers.push_back(result.peer);
    }
    return peers;
}

// Tells a phone process the host's key, the path and the port.
bool tellPhones(const Phones& phones, const Data& hostKey, const std::string& path, std::uint16_t port)
{
    return writeData(phones.out, hostKey) && writeData(phones.out, Data(path.begin(), path.end())) &&
           writeAll(phones.out, &port, sizeof port);
}

// A host that reads this computer's files, ticking every 2 s.
test::HostFixture::Config realFilesHost()
{
    test::HostFixture::Config config;
    config.realFiles = true;
    config.tickInterval = 2s;
    return config;
}

// A folder of `entries` empty files, and a ~4 KB path to it ("/." over and over), so every
// entry's path in a listing is that long.
std::string largeFolderUnderLongPath(const test::TempFolder& folder, int entries)
{
    const auto big = folder / "big";
    std::filesystem::create_directories(big);
    for (int i = 0; i < entries; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%06d.txt", i);
        const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::string path = big.string();
    while (path.size() < 3900) {
        path += "/.";
    }
    return path;
}

// listings: one read-only device opens `connections` connections (the host refuses those past
// its cap), each asks `calls` times at once for a folder of `entries` entries under a ~4 KB path,
// and then the phone stops reading for good (its process stops itself). 20 s later it leaves (is
// killed); 30 s after that the host's resident size is read again.
//   listings: peak_growth_mib=<x> bound_mib=1024 after_leaving_mib=<y> bound_mib=256 connected=<n> refused=<m>
int listings(int connections, int calls, int entries)
{
    const Identity identity = Identity::generate();
    const auto phones = forkPhones([&](int in, int out) {
        std::vector<std::unique_ptr<test::HostPhone>> held;
        ReplySetup setup;
        int refused = 0;
        const auto peers = connectAs(identity, connections, setup, held, in, refused);
        const Call list = CallCase::Files{setup.path};
        for (const auto& peer : peers) {
            for (int i = 0; i < calls; ++i) {
                peer->call(list, 300s, [](std::error_code, Reply) {});
            }
        }
        std::this_thread::sleep_for(300ms); // the calls leave
        const std::uint32_t counts[2] = {static_cast<std::uint32_t>(peers.size()), static_cast<std::uint32_t>(refused)};
        writeAll(out, counts, sizeof counts);
        ::raise(SIGSTOP); // reads nothing more, ever
        return 0;
    });
    if (!phones) {
        return 1;
    }
    test::TempFolder folder;
    const std::string path = largeFolderUnderLongPath(folder, entries);
    test::HostFixture host(realFilesHost());
    test::HostFixture::onMain([&] {
        host.context().store->addDevice(identity.publicKey(), "Phone", "iOS");
        host.context().store->setReadOnly(identity.id(), true);
    });
    host.context().store->waitForDeviceWrites();
    ::malloc_trim(0);
    std::this_thread::sleep_for(500ms);
    const std::size_t before = test::residentBytes();
    ResidentPeak sampler(20ms);
    std::uint32_t counts[2] = {};
    if (!tellPhones(*phones, host.hostKey(), path, host.port()) || !readAll(phones->in, counts, sizeof counts)) {
        sampler.stop();
        std::cerr << "the phone went away\n";
        return 1;
    }
    std::this_thread::sleep_for(20s);
    ::kill(phones->pid, SIGKILL);
    ::waitpid(phones->pid, nullptr, 0);
    sampler.stop();
    const std::size_t peak = sampler.peak();
    std::this_thread::sleep_for(30s);
    const std::size_t after = test::residentBytes();
    const double growth = static_cast<double>(peak - before) / mib;
    const double left = (static_cast<double>(after) - static_cast<double>(before)) / mib;
    std::printf("%u connections of one read-only device (%u refused) x %d listings of %d entries under a "
                "%zu-byte path; resident before %.1f MiB, peak %.1f MiB, 30 s after it left %.1f MiB\n",
                counts[0], counts[1], calls, entries, path.size(), static_cast<double>(before) / mib,
                static_cast<double>(peak) / mib, static_cast<double>(after) / mib);
    std::printf("listings: peak_growth_mib=%.1f bound_mib=1024 after_leaving_mib=%.1f bound_mib=256 connected=%u "
                "refused=%u\n",
                growth, left, counts[0], counts[1]);
    std::fflush(stdout);
    return growth < 1024 && left < 256 ? 0 : 1;
}

// Connects once as `identity`, answers 1 and waits to be told to go; null when it could not.
std::shared_ptr<Peer> connectOnceForTheGo(const Identity& identity, ReplySetup& setup,
                                          std::vector<std::unique_ptr<test::HostPhone>>& held, int in, int out)
{
    int refused = 0;
    const auto peers = connectAs(identity, 1, setup, held, in, refused);
    std::uint8_t go = 1;
    if (peers.empty() || !writeAll(out, &go, 1) || !readAll(in, &go, 1)) {
        return nullptr;
    }
    return peers.front();
}

// A phone process that connects once as `identity`, waits for the go, then makes `call` every
// 100 ms until told to stop (or once, when `once`), and answers the longest wait in ms.
int timingPhone(const Identity& identity, const std::function<Call(const std::string& path)>& makeCall, bool once,
                int in, int out)
{
    std::vector<std::unique_ptr<test::HostPhone>> held;
    ReplySetup setup;
    const auto peer = connectOnceForTheGo(identity, setup, held, in, out);
    if (!peer) {
        return 1;
    }
    std::uint64_t longest = 0;
    const Call call = makeCall(setup.path);
    for (;;) {
        const auto asked = Clock::now();
        try {
            const Reply reply = peer->callAndWait(call, 60s);
            if (const auto* failed = std::get_if<ReplyCase::Error>(&reply)) {
                std::cerr << "answered: " << failed->_0 << '\n';
                longest = 60000;
            }
        } catch (const std::exception& failure) {
            std::cerr << "the call failed: " << failure.what() << '\n';
            longest = 60000;
        }
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        longest = std::max<std::uint64_t>(longest, static_cast<std::uint64_t>(waited));
        pollfd stop{in, POLLIN, 0};
        if (once || ::poll(&stop, 1, 100) != 0) {
            break;
        }
    }
    writeAll(out, &longest, sizeof longest);
    return 0;
}

// budget held: a device that never reads opens 3 connections, each with 2 fileRead calls of a
// 32 MB file; once they wait on it, another phone reads a 100-byte file (asking for up to
// 1 MiB) and times the answer.
//   budget held: small_read_ms=<x> bound_ms=3000
int budgetHeld()
{
    const Identity stuck = Identity::generate();
    const Identity other = Identity::generate();
    const auto stuckPhones = forkPhones([&](int in, int out) {
        std::vector<std::unique_ptr<test::HostPhone>> held;
        ReplySetup setup;
        int refused = 0;
        const auto peers = connectAs(stuck, 3, setup, held, in, refused);
        const Call read = CallCase::FileRead{setup.path + "/large.bin", 32 * 1000 * 1000};
        for (const auto& peer : peers) {
            for (int i = 0; i < 2; ++i) {
                peer->call(read, 300s, [](std::error_code, Reply) {});
            }
        }
        std::this_thread::sleep_for(300ms);
        std::uint8_t sent = static_cast<std::uint8_t>(peers.size());
        writeAll(out, &sent, 1);
        ::raise(SIGSTOP);
        return 0;
    });
    const auto otherPhone = forkPhones([&](int in, int out) {
        return timingPhone(
            other, [](const std::string& path) { return Call(CallCase::FileRead{path + "/small.txt", 1024 * 1024}); },
            true, in, out);
    });
    if (!stuckPhones || !otherPhone) {
        return 1;
    }
    test::TempFolder folder;
    {
        const int fd = ::open((folder / "large.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, 32 * 1000 * 1000) != 0) {
            std::perror("large file");
            return 1;
        }
        ::close(fd);
        folder.write("small.txt", std::string(100, 's'));
    }
    test::HostFixture host(realFilesHost());
    test::HostFixture::onMain([&] {
        host.context().store->addDevice(stuck.publicKey(), "Stuck phone", "iOS");
        host.context().store->setReadOnly(stuck.id(), true);
        host.context().store->addDevice(other.publicKey(), "Other phone", "iOS");
    });
    host.context().store->waitForDeviceWrites();
    const std::string path = folder.path().string();
    std::uint8_t answer = 0;
    std::uint64_t waited = 0;
    if (!tellPhones(*otherPhone, host.hostKey(), path, host.port()) || !readAll(otherPhone->in, &answer, 1) ||
        !tellPhones(*stuckPhones, host.hostKey(), path, host.port()) || !readAll(stuckPhones->in, &answer, 1)) {
        std::cerr << "the phones went away\n";
        return 1;
    }
    std::this_thread::sleep_for(2s); // the stuck device's replies are made and wait for it
    const std::uint8_t go = 1;
    if (!writeAll(otherPhone->out, &go, 1) || !readAll(otherPhone->in, &waited, sizeof waited)) {
        std::cerr << "the other phone went away\n";
        return 1;
    }
    std::printf("a read-only device holding %d connections x 2 reads of 32 MB it never reads; another phone's "
                "100-byte read\n",
                static_cast<int>(answer));
    std::printf("budget held: small_read_ms=%llu bound_ms=3000\n", static_cast<unsigned long long>(waited));
    std::fflush(stdout);
    for (const pid_t process : {stuckPhones->pid, otherPhone->pid}) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    return waited < 3000 ? 0 : 1;
}

// devices during listings: one phone asks, 8 at a time and again as soon as they are answered,
// for the large folder under the long path for 10 s; another phone asks for `devices` every
// 100 ms meanwhile and answers its longest wait.
//   devices during listings: devices_max_ms=<x> bound_ms=1000 listings=<n>
int devicesDuringListings(int entries)
{
    const Identity lister = Identity::generate();
    const Identity other = Identity::generate();
    const auto listing = forkPhones([&](int in, int out) {
        std::vector<std::unique_ptr<test::HostPhone>> held;
        ReplySetup setup;
        const auto peer = connectOnceForTheGo(lister, setup, held, in, out);
        if (!peer) {
            return 1;
        }
        std::uint64_t answered = 0;
        const auto until = Clock::now() + 10s;
        while (Clock::now() < until) {
            std::vector<std::future<Reply>> burst;
            for (int i = 0; i < 8; ++i) {
                auto promise = std::make_shared<std::promise<Reply>>();
                burst.push_back(promise->get_future());
                peer->call(CallCase::Files{setup.path}, 60s,
                                    [promise](std::error_code, Reply reply) { promise->set_value(std::move(reply)); });
            }
            for (auto& reply : burst) {
                answered += std::holds_alternative<ReplyCase::Files>(reply.get()) ? 1 : 0;
            }
        }
        writeAll(out, &answered, sizeof answered);
        return 0;
    });
    const auto devicesPhone = forkPhones([&](int in, int out) {
        return timingPhone(
            other, [](const std::string&) { return Call(CallCase::Devices{}); }, false, in, out);
    });
    if (!listing || !devicesPhone) {
        return 1;
    }
    test::TempFolder folder;
    const std::string path = largeFolderUnderLongPath(folder, entries);
    test::HostFixture host(realFilesHost());
    test::HostFixture::onMain([&] {
        host.context().store->addDevice(lister.publicKey(), "Listing phone", "iOS");
        host.context().store->addDevice(other.publicKey(), "Other phone", "iOS");
    });
    host.context().store->waitForDeviceWrites();
    std::uint8_t answer = 0;
    for (const auto& process : {*listing, *devicesPhone}) {
        if (!tellPhones(process, host.hostKey(), path, host.port()) || !readAll(process.in, &answer, 1)) {
            std::cerr << "the phones went away\n";
            return 1;
        }
    }
    const std::uint8_t go = 1;
    std::uint64_t listed = 0;
    std::uint64_t longest = 0;
    if (!writeAll(devicesPhone->out, &go, 1) || !writeAll(listing->out, &go, 1) ||
        !readAll(listing->in, &listed, sizeof listed) || !writeAll(devicesPhone->out, &go, 1) ||
        !readAll(devicesPhone->in, &longest, sizeof longest)) {
        std::cerr << "the phones went away\n";
        return 1;
    }
    std::printf("one phone listing %d entries under a %zu-byte path 8 at a time for 10 s; another asking for "
                "devices every 100 ms\n",
                entries, path.size());
    std::printf("devices during listings: devices_max_ms=%llu bound_ms=1000 listings=%llu\n",
                static_cast<unsigned long long>(longest), static_cast<unsigned long long>(listed));
    std::fflush(stdout);
    for (const pid_t process : {listing->pid, devicesPhone->pid}) {
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
    }
    return longest < 1000 && listed > 0 ? 0 : 1;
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
    host.context().store->waitForDeviceWrites();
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
        std::cerr << "usage: lw_memory_bounds replies|terminal|diff|updates|listings|budget-held|"
                     "devices-during-listings|one-byte-packets [--option value]...\n";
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
        status = lw::terminal(static_cast<std::size_t>(option("mib", 256)) * 1024 * 1024, 256 * 1024, "terminal input");
    } else if (mode == "diff") {
        status = lw::runDiff(option("mib", 400), option("calls", 3));
    } else if (mode == "updates") {
        status = lw::manyUpdates(option("connections", 16), option("pipelined", 4), option("seconds", 10));
    } else if (mode == "listings") {
        status = lw::listings(option("connections", 16), option("calls", 8), option("entries", 19000));
    } else if (mode == "budget-held") {
        status = lw::budgetHeld();
    } else if (mode == "devices-during-listings") {
        status = lw::devicesDuringListings(option("entries", 19000));
    } else if (mode == "one-byte-packets") {
        status = lw::terminal(static_cast<std::size_t>(option("bytes", 2'900'000)), 1, "one-byte packets");
    } else {
        std::cerr << "unknown case " << mode << '\n';
    }
    std::_Exit(status);
}
