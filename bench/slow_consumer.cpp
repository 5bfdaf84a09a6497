// A phone that reads slowly behind a local server that floods, for bench/slow_consumer.sh.
//
//   lw_slow_consumer [--seconds 20] [--rate 10000000]
//
// A whole host in this process (the tests' fixture with the real port forwards), a local server
// on 127.0.0.1 that writes as fast as it can, and a phone whose link passes the host's bytes on
// at `rate` bytes a second (a relay between them reads that much from the host and no more).
// The phone runs in a child process of its own, forked before any thread starts: its link holds
// the frame it is reading (a quarter of a MiB), which is the phone's memory, not the host's. It
// opens a forward to the server and counts what arrives. The bytes this process holds in
// allocated blocks (the C library's count, over every arena) are read before the forward opens
// and every 100 ms while it runs; the relay keeps nothing it passes on and the server's buffer is
// made before the first reading, so the growth is the host's. The resident size is printed
// beside it, but it also holds freed memory the heap keeps for reuse. The last line reads:
//   slow consumer: growth_mib=<x> bound_mib=4 ratio=<x/4>

#include "bench/pipe_messages.h"
#include "kit/wire/call.h"
#include "platform/heap.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/phone_crowd.h"
#include "tests/support/slow_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <malloc.h>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double mib = 1024.0 * 1024.0;

// Bytes in allocated blocks, mapped ones included.
std::size_t heapInUse()
{
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A server on 127.0.0.1 that writes zeros to its one connection until it goes.
class Flood
{
public:
    Flood()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            while (!m_stop.load() && ::send(fd, m_zeros.data(), m_zeros.size(), MSG_NOSIGNAL) > 0) {
            }
            ::close(fd);
        });
    }
    ~Flood()
    {
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    std::uint16_t port = 0;

private:
    int m_listener = -1;
    // What it writes, made before the host's memory is first read: the server's own buffer is no
    // part of what the channel costs the host.
    const std::vector<char> m_zeros = std::vector<char>(256 * 1024);
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

using bench::readAll;
using bench::readData;
using bench::writeAll;
using bench::writeData;

// The phone's process: told the relay's port, the host's key, an invite and the server's port;
// answers 1 once connected, opens the forward when asked and answers 1 again, then answers the
// bytes received whenever asked, until the pipe closes.
int phoneProcess(int in, int out)
{
    std::uint16_t relayPort = 0;
    std::uint16_t serverPort = 0;
    const auto hostKey = readData(in);
    const auto token = readData(in);
    if (!hostKey || !token || !readAll(in, &relayPort, sizeof relayPort) ||
        !readAll(in, &serverPort, sizeof serverPort)) {
        return 1;
    }
    test::HostPhone phone;
    auto result = phone.start(relayPort, {*hostKey, *token}).get();
    std::uint8_t answer = result ? 1 : 0;
    writeAll(out, &answer, 1);
    if (!result) {
        std::cerr << "the phone could not connect: " << result.errorText << '\n';
        return 1;
    }
    const auto peer = result.peer;
    auto received = std::make_shared<std::atomic<std::uint64_t>>(0);
    Peer::Handlers handlers;
    handlers.onStream = [received](std::uint32_t, Data bytes) { *received += bytes.size(); };
    peer->install(std::move(handlers));

    std::uint8_t ask = 0;
    if (!readAll(in, &ask, 1)) {
        return 1;
    }
    const auto reply = peer->callAndWait(CallCase::ForwardOpen{serverPort}, 10s);
    answer = std::holds_alternative<ReplyCase::Channel>(reply) ? 1 : 0;
    writeAll(out, &answer, 1);
    while (readAll(in, &ask, 1)) {
        const std::uint64_t count = received->load();
        writeAll(out, &count, sizeof count);
    }
    return 0;
}

int run(std::chrono::seconds duration, std::size_t rate, int toPhone, int fromPhone)
{
    test::HostFixture::Config config;
    config.realTerminals = true;
    config.tickInterval = 2s;
    test::HostFixture host(config);
    test::SlowRelay relay(host.port());
    relay.setPace(rate);
    Flood flood;
    const std::uint16_t relayPort = relay.port();
    std::uint8_t answer = 0;
    if (!writeData(toPhone, host.hostKey()) || !writeData(toPhone, host.startPairing()) ||
        !writeAll(toPhone, &relayPort, sizeof relayPort) ||
        !writeAll(toPhone, &flood.port, sizeof flood.port) || !readAll(fromPhone, &answer, 1) ||
        answer != 1) {
        std::cerr << "the phone could not connect\n";
        return 1;
    }

    // Settled after connecting, before the flood starts.
    std::this_thread::sleep_for(1s);
    const std::size_t before = test::residentBytes();
    const std::size_t heapBefore = heapInUse();
    const std::uint8_t ask = 1;
    if (!writeAll(toPhone, &ask, 1) || !readAll(fromPhone, &answer, 1) || answer != 1) {
        std::cerr << "the forward did not open\n";
        return 1;
    }
    std::size_t peak = before;
    std::size_t heapPeak = heapBefore;
    const auto started = Clock::now();
    while (Clock::now() - started < duration) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, test::residentBytes());
        heapPeak = std::max(heapPeak, heapInUse());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::uint64_t received = 0;
    if (!writeAll(toPhone, &ask, 1) || !readAll(fromPhone, &received, sizeof received)) {
        std::cerr << "the phone went away\n";
        return 1;
    }
    const double growth = static_cast<double>(heapPeak - heapBefore) / mib;
    std::printf("phone read %.1f MiB in %.1f s (%.1f MB/s); resident before %.1f MiB, peak %.1f MiB; "
                "allocated before %.1f MiB, peak %.1f MiB\n",
                static_cast<double>(received) / mib, seconds, static_cast<double>(received) / seconds / 1e6,
                static_cast<double>(before) / mib, static_cast<double>(peak) / mib,
                static_cast<double>(heapBefore) / mib, static_cast<double>(heapPeak) / mib);
    std::printf("slow consumer: growth_mib=%.1f bound_mib=4 ratio=%.2f\n", growth, growth / 4.0);
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    lw::keepFreedHeapForReuse();
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    const auto seconds = options.contains("seconds") ? std::stoi(options["seconds"]) : 20;
    const auto rate = options.contains("rate") ? std::stoul(options["rate"]) : 10'000'000UL;

    // The phone's process, forked while this one has a single thread.
    int toPhone[2];
    int fromPhone[2];
    if (::pipe2(toPhone, O_CLOEXEC) != 0 || ::pipe2(fromPhone, O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    const pid_t phone = ::fork();
    if (phone < 0) {
        std::perror("fork");
        return 1;
    }
    if (phone == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(toPhone[1]);
        ::close(fromPhone[0]);
        std::_Exit(lw::phoneProcess(toPhone[0], fromPhone[1]));
    }
    ::close(toPhone[0]);
    ::close(fromPhone[1]);
    const int status = lw::run(std::chrono::seconds{seconds}, rate, toPhone[1], fromPhone[0]);
    // Nothing else to tidy: the flood and the host would only wait on each other. The phone sees
    // its pipe close and ends; it is collected so no process outlives the benchmark.
    ::close(toPhone[1]);
    ::kill(phone, SIGKILL);
    ::waitpid(phone, nullptr, 0);
    std::_Exit(status);
}
