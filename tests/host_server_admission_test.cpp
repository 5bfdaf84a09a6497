// Nobody who can reach the computer locks the paired phones out. A table of connection faults,
// each against a paired phone's connect time: silent sockets by the hundred (more than the host
// has descriptors for, reopened as fast as the host closes them), hellos that name a paired
// phone's public key (which every hello carries in clear) without ever proving it, and phone
// sessions at the relay that never send a hello. With each going on, the phone connects and
// makes its first call well within the hello limit a queued phone would otherwise wait out.

#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/relay_client.h"
#include "kit/link/handshake.h"
#include "kit/wire/json_coding.h"
#include "platform/descriptors.h"
#include "platform/dispatch.h"
#include "tests/support/fake_relay.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using test::HostFixture;
using test::HostPhone;
using Clock = std::chrono::steady_clock;

// The host's hello limit: a phone that waited behind the fault would take about this long.
constexpr auto admissionHelloLimit = 8s;

// A child process that keeps `count` silent connections open to 127.0.0.1:port, opening a new
// one whenever the host closes one, until the parent lets it go. A process of its own, so its
// sockets do not count against the host's descriptor limit, which the test lowers. Between fork
// and exit the child makes system calls only, on memory set aside before the fork.
class SilentFlood
{
public:
    SilentFlood(std::uint16_t port, int count) : m_fds(static_cast<std::size_t>(count), -1)
    {
        int control[2];
        if (::pipe2(control, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(control[1]);
            run(port, control[0]);
        }
        ::close(control[0]);
        m_control = control[1];
    }
    ~SilentFlood()
    {
        ::close(m_control);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

private:
    [[noreturn]] void run(std::uint16_t port, int control)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto connectOne = [&]() {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        };
        // The parent may have lowered its own descriptor limit, which the child inherits: with
        // fewer descriptors than it polls, poll fails and would never see the parent let go.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Nothing of the parent's is kept: a copy of one of its sockets would keep it open.
        for (int fd = 3; fd < 65536; ++fd) {
            if (fd != control) {
                ::close(fd);
            }
        }
        std::vector<pollfd>& polls = m_polls;
        while (true) {
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] < 0) {
                    m_fds[i] = connectOne();
                }
                polls[i] = pollfd{m_fds[i], POLLIN | POLLRDHUP, 0};
            }
            polls.back() = pollfd{control, POLLIN, 0};
            if (::poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) {
                ::_exit(1);
            }
            if (polls.back().revents != 0) {
                ::_exit(0); // the parent closed its end
            }
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] >= 0 && polls[i].revents != 0) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                }
            }
        }
    }

    std::vector<int> m_fds;
    std::vector<pollfd> m_polls = std::vector<pollfd>(m_fds.size() + 1);
    pid_t m_pid = -1;
    int m_control = -1;
};

// Lowers this process's soft descriptor limit to what it has open now plus `room`, and puts the
// old limit back at the end.
class DescriptorRoom
{
public:
    explicit DescriptorRoom(std::size_t room)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(openDescriptors().value_or(0) + room);
        m_set = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorRoom(const DescriptorRoom&) = delete;
    DescriptorRoom& operator=(const DescriptorRoom&) = delete;
    bool set() const { return m_set; }

private:
    struct rlimit m_saved{};
    bool m_set = false;
};

// Hellos naming the paired phone's key, each answered `ok`, after which the sender never proves
// it holds the key: it sends no sealed frame.
class UnprovedHellos
{
public:
    UnprovedHellos(std::uint16_t port, const Identity& pairedPhone, const Data& hostKey, int count)
    {
        for (int i = 0; i < count; ++i) {
            auto connection = nettest::connectLoopback(port);
            if (!connection) {
                continue;
            }
            const auto hello = Handshake::hello(pairedPhone, "Not the phone", "iOS", hostKey, std::nullopt, false);
            const std::string text = lw::json::encode(hello.hello);
            connection->write(nettest::lengthPrefixed(nettest::bytesOf(text)));
            m_connections.push_back(std::move(*connection));
        }
    }

    std::size_t size() const { return m_connections.size(); }

    // Every one was answered `ok`, then closed by the host within `limit` of its answer.
    void expectAnsweredThenClosedWithin(Clock::duration limit)
    {
        ASSERT_FALSE(m_connections.empty());
        for (std::size_t i = 0; i < m_connections.size(); ++i) {
            SCOPED_TRACE("unproved hello " + std::to_string(i));
            const auto answer = m_connections[i].readFrame();
            ASSERT_TRUE(answer) << "no answer";
            const auto serverHello = lw::json::decode<Handshake::ServerHello>(*answer);
            EXPECT_EQ(serverHello.status, ServerHelloStatus::ok);
        }
        const auto started = Clock::now();
        const auto ends =
            nettest::waitForEnds(m_connections, std::chrono::duration_cast<std::chrono::milliseconds>(limit + 5s));
        for (std::size_t i = 0; i < ends.size(); ++i) {
            SCOPED_TRACE("unproved hello " + std::to_string(i));
            ASSERT_TRUE(ends[i].endedAt) << "still open";
            EXPECT_LT(*ends[i].endedAt - started, limit);
        }
    }

private:
    std::vector<nettest::Connection> m_connections;
};

struct AdmissionScene
{
    FakeRelay relay;
    std::unique_ptr<HostFixture> host;
    HostPhone phone{"Paired phone"};
    std::shared_ptr<void> fault;

    std::string hostId() { return host->context().store->identity().id(); }
};

struct ConnectionFault
{
    const char* name;
    std::function<void(HostFixture::Config&, AdmissionScene&)> configure;
    // Starts the fault; what it returns is kept until the phone has connected.
    std::function<std::shared_ptr<void>(AdmissionScene&)> start;
    // The paired phone's connection.
    std::function<std::future<Peer::ConnectResult>(AdmissionScene&)> connect;
    // Checks after the phone's call, with the fault still going on.
    std::function<void(AdmissionScene&)> check;
};

std::future<Peer::ConnectResult> overTheLan(AdmissionScene& scene)
{
    return scene.phone.start(scene.host->port(), {scene.host->hostKey(), std::nullopt});
}

const ConnectionFault connectionFaults[] = {
    {
        "silent sockets past the descriptor limit, reopened as they are closed",
        [](HostFixture::Config& config, AdmissionScene&) { config.descriptorReserve = 64; },
        [](AdmissionScene& scene) -> std::shared_ptr<void> {
            // Room for the phone and the host's own work, far less than the flood.
            auto room = std::make_shared<DescriptorRoom>(200);
            EXPECT_TRUE(room->set());
            auto flood = std::make_shared<SilentFlood>(scene.host->port(), 600);
            // At full strength: every place for connections from this address is taken.
            const auto& slots = scene.host->server().handshakes();
            EXPECT_TRUE(nettest::waitUntil([&] { return slots.size() >= slots.limits().perSource; }, 10s));
            return std::make_shared<std::pair<std::shared_ptr<DescriptorRoom>, std::shared_ptr<SilentFlood>>>(
                room, flood);
        },
        overTheLan,
        [](AdmissionScene& scene) {
            const auto& slots = scene.host->server().handshakes();
            EXPECT_LE(slots.size(), slots.limits().total);
        },
    },
    {
        "hellos that name the paired phone's key and never prove it",
        [](HostFixture::Config& config, AdmissionScene&) { config.acceptTiming.proofTimeout = 1s; },
        [](AdmissionScene& scene) -> std::shared_ptr<void> {
            // Fewer than one address may have in their handshake: each is closed by its own deadline.
            const auto count = static_cast<int>(HostServerOptions{}.handshakes.perSource) - 4;
            return std::make_shared<UnprovedHellos>(scene.host->port(), scene.phone.identity(),
                                                    scene.host->hostKey(), count);
        },
        overTheLan,
        [](AdmissionScene& scene) {
            static_cast<UnprovedHellos*>(scene.fault.get())->expectAnsweredThenClosedWithin(3s);
        },
    },
    {
        "phone sessions at the relay that never send a hello",
        [](HostFixture::Config& config, AdmissionScene& scene) { config.relayUrl = scene.relay.baseUrl(); },
        [](AdmissionScene& scene) -> std::shared_ptr<void> {
            EXPECT_TRUE(nettest::waitUntil([&] { return scene.host->context().relay->isUp(); }, 10s));
            auto silent = std::make_shared<std::vector<std::shared_ptr<Link>>>();
            for (int i = 0; i < 3 * static_cast<int>(RelayClient::defaultMaxHandshaking); ++i) {
                auto link = Link::connect(ioContext().get_executor(),
                                          scene.relay.phoneUrl(scene.hostId(), "silent" + std::to_string(i)));
                link->start();
                silent->push_back(std::move(link));
            }
            EXPECT_TRUE(scene.relay.waitFor([](const FakeRelay::Seen& seen) {
                return seen.data.size() >= RelayClient::defaultMaxHandshaking;
            }));
            return std::shared_ptr<void>(silent.get(), [silent](void*) {
                for (const auto& link : *silent) {
                    link->close();
                }
            });
        },
        [](AdmissionScene& scene) {
            auto link = Link::connect(ioContext().get_executor(), scene.relay.phoneUrl(scene.hostId(), "real"));
            return scene.phone.start(link, {scene.host->hostKey(), std::nullopt});
        },
        [](AdmissionScene&) {},
    },
};

TEST(HostAdmission, APairedPhoneConnectsPromptlyWhateverElseIsConnecting)
{
    for (const auto& fault : connectionFaults) {
        SCOPED_TRACE(fault.name);
        AdmissionScene scene;
        HostFixture::Config config;
        config.helloTimeout = admissionHelloLimit;
        fault.configure(config, scene);
        scene.host = std::make_unique<HostFixture>(config);
        HostFixture::onMain([&] {
            scene.host->context().store->addDevice(scene.phone.deviceKey(), scene.phone.name(), "iOS");
        });
        // A pairing takes effect once it is on disk; hellos naming the phone before then are refused.
        ASSERT_TRUE(scene.host->waitForStore([](HostStore& store) { return !store.devices().empty(); }));
        ASSERT_NE(scene.host->port(), 0);

        scene.fault = fault.start(scene);
        const auto started = Clock::now();
        auto result = fault.connect(scene).get();
        ASSERT_TRUE(result) << result.errorText;
        test::PhoneConnection connection(result.peer);
        EXPECT_TRUE(std::holds_alternative<ReplyCase::Devices>(connection.call(CallCase::Devices{})));
        const auto took = Clock::now() - started;
        EXPECT_LT(took, admissionHelloLimit / 2)
            << "connected and answered in " << std::chrono::duration<double>(took).count() << " s";
        fault.check(scene);
        connection.close();
        scene.fault.reset();
        scene.host.reset();
    }
}

} // namespace
} // namespace lw
