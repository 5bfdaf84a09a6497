// A phone that reads slowly behind a local server that floods, for bench/slow_consumer.sh.
//
//   lw_slow_consumer [--seconds 20] [--rate 10485760]
//
// A whole host in this process (the tests' fixture with the real port forwards), a local server
// on 127.0.0.1 that writes as fast as it can, and a phone whose link passes the host's bytes on
// at `rate` bytes a second (a relay between them reads that much from the host and no more).
// The phone opens a forward to the server and counts what arrives. The process's resident
// memory is read before the forward opens and every 100 ms while it runs; the phone and the
// relay keep nothing they receive, so the growth is the host's. The last line reads:
//   slow consumer: growth_mib=<x> bound_mib=4 ratio=<x/4>

#include "kit/wire/call.h"
#include "platform/heap.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/phone_crowd.h"
#include "tests/support/slow_relay.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double mib = 1024.0 * 1024.0;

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
            const std::vector<char> zeros(256 * 1024);
            while (!m_stop.load() && ::send(fd, zeros.data(), zeros.size(), MSG_NOSIGNAL) > 0) {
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
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
};

int run(std::chrono::seconds duration, std::size_t rate)
{
    test::HostFixture::Config config;
    config.realTerminals = true;
    config.tickInterval = 2s;
    test::HostFixture host(config);
    test::SlowRelay relay(host.port());
    relay.setPace(rate);
    test::HostPhone phone;
    auto result = phone.start(relay.port(), {host.hostKey(), host.startPairing()}).get();
    if (!result) {
        std::cerr << "the phone could not connect: " << result.errorText << '\n';
        return 1;
    }
    const auto peer = result.peer;
    auto received = std::make_shared<std::atomic<std::size_t>>(0);
    Peer::Handlers handlers;
    handlers.onStream = [received](std::uint32_t, Data bytes) { *received += bytes.size(); };
    peer->install(std::move(handlers));

    Flood flood;
    // Settled after connecting, before the flood starts.
    std::this_thread::sleep_for(1s);
    const std::size_t before = test::residentBytes();
    const auto reply = peer->callAndWait(CallCase::ForwardOpen{flood.port}, 10s);
    if (!std::holds_alternative<ReplyCase::Channel>(reply)) {
        std::cerr << "the forward did not open\n";
        return 1;
    }
    std::size_t peak = before;
    const auto started = Clock::now();
    while (Clock::now() - started < duration) {
        std::this_thread::sleep_for(100ms);
        peak = std::max(peak, test::residentBytes());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double growth = static_cast<double>(peak - before) / mib;
    std::printf("phone read %.1f MiB in %.1f s (%.1f MB/s); resident before %.1f MiB, peak %.1f MiB\n",
                static_cast<double>(received->load()) / mib, seconds,
                static_cast<double>(received->load()) / seconds / 1e6, static_cast<double>(before) / mib,
                static_cast<double>(peak) / mib);
    std::printf("slow consumer: growth_mib=%.1f bound_mib=4 ratio=%.2f\n", growth, growth / 4.0);
    std::fflush(stdout);
    // Nothing to tidy: the flood and the phone would only wait on each other.
    std::_Exit(0);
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
    return lw::run(std::chrono::seconds{seconds}, rate);
}
