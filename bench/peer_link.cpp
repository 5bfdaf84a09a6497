// Measurements of the encrypted link, for bench/connect_latency.sh and bench/link_vs_ssh.sh.
//
//   lw_peer_link connect [--count 2000] [--by endpoint|name] [--phone sleep|poll]
//       a known phone connects to a host in this process over 127.0.0.1, again and again:
//       TCP connect, handshake and the first call (hello) answered; prints p50 and p99. By
//       endpoint (the default) it connects to a numeric address as to a browsed service; by
//       name it passes "127.0.0.1" as a host name, through the resolver. The phone's event
//       loop runs on the measuring thread and sleeps until its next message (the default), or
//       polls between messages
//   lw_peer_link stream [--bytes 1073741824] [--chunk 65536] [--window 4194304]
//       a paired phone sends that many bytes of stream packets to the host in this process
//       over 127.0.0.1, with at most `window` bytes sent and not yet received; prints MiB/s
//       from the first byte received to the last
//   lw_peer_link sink --port-file <file>
//       accepts one TCP connection on 127.0.0.1, reads to its end; prints MiB/s the same way
//   lw_peer_link source --port <p> [--bytes 1073741824] [--chunk 65536]
//       connects to 127.0.0.1:<p> and writes that many bytes
//   lw_peer_link free-port
//       prints a TCP port on 127.0.0.1 that nothing listens on

#include "kit/link/peer.h"
#include "platform/dispatch.h"
#include "platform/heap.h"
#include "platform/mdns.h"
#include "tests/support/test_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using asio::ip::tcp;

using Options = std::map<std::string, std::string>;

std::uint64_t number(const Options& options, const std::string& key, std::uint64_t fallback)
{
    const auto it = options.find(key);
    return it == options.end() ? fallback : std::stoull(it->second);
}

double mibPerSecond(std::uint64_t bytes, Clock::duration elapsed)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

int connectLatency(const Options& options)
{
    const auto count = number(options, "count", 2000);
    const bool byName = options.contains("by") && options.at("by") == "name";
    const bool phoneSleeps = !(options.contains("phone") && options.at("phone") == "poll");
    const auto warmUp = std::min<std::uint64_t>(50, count);
    test::TestHost host(ioContext().get_executor());
    const Identity phone = Identity::generate();
    host.addKnown(phone.publicKey());

    // The phone is another device: its event loop is not the host's. It runs on this thread,
    // which measures, so no hand-over between threads is timed that a phone would not make.
    asio::io_context phoneContext(1);
    auto phoneWork = asio::make_work_guard(phoneContext);

    std::vector<double> micros;
    micros.reserve(count);
    for (std::uint64_t i = 0; i < warmUp + count; ++i) {
        const auto started = Clock::now();
        std::shared_ptr<Link> link;
        if (byName) {
            link = Link::connect(phoneContext.get_executor(), "127.0.0.1", host.port());
        } else {
            mdns::ServiceEndpoint endpoint;
            endpoint.address = "127.0.0.1";
            endpoint.port = host.port();
            link = Link::connect(phoneContext.get_executor(), endpoint);
        }
        std::optional<Peer::ConnectResult> result;
        Peer::connect(std::move(link), phone, {host.hostKey(), std::nullopt}, "Bench", "bench", 10s, nullptr,
                      [&result](Peer::ConnectResult outcome) { result = std::move(outcome); });
        while (!result) {
            if (phoneSleeps) {
                phoneContext.run_one();
            } else {
                phoneContext.poll();
            }
        }
        const auto elapsed = Clock::now() - started;
        if (!*result) {
            std::cerr << "connection " << i << " failed: " << result->errorText << '\n';
            return 1;
        }
        if (i >= warmUp) {
            micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        }
        result->peer->close();
    }
    phoneWork.reset();
    phoneContext.run(); // the last connection's close

    std::sort(micros.begin(), micros.end());
    const auto at = [&](double fraction) {
        return micros[std::min(micros.size() - 1,
                               static_cast<std::size_t>(fraction * static_cast<double>(micros.size())))];
    };
    std::printf("%zu connections by %s, phone %s: min %.0f us, p50 %.0f us, p90 %.0f us, p99 %.0f us, "
                "max %.0f us\n",
                micros.size(), byName ? "host name" : "endpoint", phoneSleeps ? "sleeping" : "polling",
                micros.front(), at(0.5), at(0.9), at(0.99), micros.back());
    std::printf("connect+first call: p50_us=%.0f p99_us=%.0f\n", at(0.5), at(0.99));
    return 0;
}

int stream(const Options& options)
{
    const auto total = number(options, "bytes", 1ULL << 30);
    const auto chunk = static_cast<std::size_t>(number(options, "chunk", 64 * 1024));
    // Bytes in flight at most, like the largest send buffer Linux gives a socket by default
    // (the link itself has no flow control and closes a connection whose queue passes twice
    // its largest frame).
    const std::uint64_t window = number(options, "window", 4ULL << 20);

    test::TestHost host(ioContext().get_executor());
    const Identity phone = Identity::generate();
    host.addKnown(phone.publicKey());
    auto result = Peer::connectAndWait(Link::connect(ioContext().get_executor(), "127.0.0.1", host.port()),
                                       phone, {host.hostKey(), std::nullopt}, "Bench", "bench", 10s);
    if (!result) {
        std::cerr << "the connection failed: " << result.errorText << '\n';
        return 1;
    }
    std::vector<std::shared_ptr<Peer>> clients;
    for (int i = 0; i < 1000 && clients.empty(); ++i) {
        clients = host.clients();
        std::this_thread::sleep_for(1ms);
    }
    if (clients.empty()) {
        std::cerr << "the host has no client\n";
        return 1;
    }

    struct Progress
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t sent = 0; // written by the sender only, read under the lock
        std::uint64_t received = 0;
        Clock::time_point first;
        Clock::time_point last;
        bool closed = false;
    };
    auto progress = std::make_shared<Progress>();
    Peer::Handlers handlers;
    handlers.onStream = [progress, window](std::uint32_t, Data bytes) {
        bool wake = false;
        {
            std::lock_guard lock(progress->mutex);
            if (progress->received == 0) {
                progress->first = Clock::now();
            }
            progress->received += bytes.size();
            progress->last = Clock::now();
            // The sender waits for half the window to drain, or for the end.
            wake = progress->sent - progress->received <= window / 2;
        }
        if (wake) {
            progress->changed.notify_all();
        }
    };
    handlers.onClose = [progress](std::error_code) {
        {
            std::lock_guard lock(progress->mutex);
            progress->closed = true;
        }
        progress->changed.notify_all();
    };
    clients[0]->install(std::move(handlers));

    const Data block(chunk, 0x5A);
    std::uint64_t sent = 0;
    while (sent < total) {
        if (std::unique_lock lock(progress->mutex); sent - progress->received >= window) {
            // A full window is refilled once half of it has drained, as a socket's sender is
            // woken at its low-water mark rather than for every packet that leaves.
            progress->changed.wait(
                lock, [&] { return progress->closed || sent - progress->received <= window / 2; });
            if (progress->closed) {
                std::cerr << "the connection closed after " << progress->received << " bytes\n";
                return 1;
            }
        }
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
        result.peer->sendStream(
            1, size == chunk ? block : Data(block.begin(), block.begin() + static_cast<long>(size)));
        sent += size;
        std::lock_guard lock(progress->mutex);
        progress->sent = sent;
    }
    std::unique_lock lock(progress->mutex);
    progress->changed.wait(lock, [&] { return progress->closed || progress->received >= total; });
    if (progress->received < total) {
        std::cerr << "the connection closed after " << progress->received << " bytes\n";
        return 1;
    }
    const double rate = mibPerSecond(total, progress->last - progress->first);
    std::printf("stream: %llu bytes in %zu-byte packets, %.1f MiB/s\n",
                static_cast<unsigned long long>(total), chunk, rate);
    std::printf("MiB/s=%.1f\n", rate);
    lock.unlock();
    result.peer->close();
    return 0;
}

int sink(const Options& options)
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    {
        std::ofstream portFile(options.at("port-file") + ".tmp");
        portFile << acceptor.local_endpoint().port() << '\n';
    }
    std::rename((options.at("port-file") + ".tmp").c_str(), options.at("port-file").c_str());
    tcp::socket socket = acceptor.accept();
    std::vector<char> buffer(256 * 1024);
    std::uint64_t received = 0;
    Clock::time_point first;
    Clock::time_point last;
    for (;;) {
        boost::system::error_code ec;
        const auto n = socket.read_some(asio::buffer(buffer), ec);
        if (n > 0) {
            if (received == 0) {
                first = Clock::now();
            }
            received += n;
            last = Clock::now();
        }
        if (ec) {
            break;
        }
    }
    const double rate = received > 0 ? mibPerSecond(received, last - first) : 0.0;
    std::printf("sink: %llu bytes, %.1f MiB/s\n", static_cast<unsigned long long>(received), rate);
    std::printf("MiB/s=%.1f\n", rate);
    return 0;
}

int source(const Options& options)
{
    const auto total = number(options, "bytes", 1ULL << 30);
    const auto chunk = static_cast<std::size_t>(number(options, "chunk", 64 * 1024));
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<std::uint16_t>(number(options, "port", 0))));
    const std::vector<char> block(chunk, 0x5A);
    std::uint64_t sent = 0;
    while (sent < total) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - sent));
        asio::write(socket, asio::buffer(block.data(), size));
        sent += size;
    }
    socket.shutdown(tcp::socket::shutdown_send);
    // Wait for the far end to close, so everything written has been taken.
    std::array<char, 64> rest{};
    boost::system::error_code ec;
    while (socket.read_some(asio::buffer(rest), ec) > 0 && !ec) {
    }
    return 0;
}

int freePort()
{
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    return 0;
}

} // namespace
} // namespace lw

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: lw_peer_link connect|stream|sink|source|free-port [--option value]...\n";
        return 2;
    }
    // The heap as the host program sets it up, so the figures are the host's own.
    lw::keepFreedHeapForReuse();
    lw::Options options;
    for (int i = 2; i + 1 < argc; i += 2) {
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    }
    const std::string mode = argv[1];
    try {
        if (mode == "connect") {
            return lw::connectLatency(options);
        }
        if (mode == "stream") {
            return lw::stream(options);
        }
        if (mode == "sink") {
            return lw::sink(options);
        }
        if (mode == "source") {
            return lw::source(options);
        }
        if (mode == "free-port") {
            return lw::freePort();
        }
    } catch (const std::exception& error) {
        std::cerr << mode << ": " << error.what() << '\n';
        return 1;
    }
    std::cerr << "unknown mode " << mode << '\n';
    return 2;
}
