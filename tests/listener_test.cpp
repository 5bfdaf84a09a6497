// The LAN listener on 127.0.0.1: it reports its port once ready, hands each connection over
// as an unstarted length-prefixed link on a strand of its own, fails at construction when the
// port is taken, stops for good, and keeps accepting when no Bonjour daemon can be reached.

#include "kit/link/identity.h"
#include "kit/link/listener.h"
#include "platform/dispatch.h"
#include "tests/support/avahi_sandbox.h"
#include "tests/support/io_threads.h"
#include "tests/support/link_probe.h"
#include "tests/support/loopback.h"
#include "tests/support/no_descriptors.h"
#include "tests/support/process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lw {
namespace {

using namespace nettest;

// Records what a listener reports. What the callbacks write to is shared with them: a handler
// may still be running on the listener's strand (it holds the listener while it runs) when the
// test drops its listener and then its probe, in whichever order they were declared.
class ListenerProbe
{
public:
    void attach(Listener& listener)
    {
        listener.setOnLink([state = m_state](std::shared_ptr<Link> link, const Listener::Accepted& from) {
            std::lock_guard lock(state->mutex);
            state->links.push_back(std::move(link));
            state->from.push_back(from);
            state->changed.notify_all();
        });
        listener.setOnShortOfDescriptors([state = m_state] {
            std::lock_guard lock(state->mutex);
            ++state->short_;
            state->changed.notify_all();
        });
        listener.setOnState([state = m_state](const Listener::State& reported) {
            std::lock_guard lock(state->mutex);
            state->states.push_back(reported);
            state->changed.notify_all();
        });
    }

    bool waitLinks(std::size_t count)
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds{10},
                                         [&] { return m_state->links.size() >= count; });
    }

    template <class Predicate>
    bool waitState(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{10})
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(
            lock, timeout, [&] { return !m_state->states.empty() && predicate(m_state->states.back()); });
    }

    std::vector<std::shared_ptr<Link>> links()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->links;
    }

    std::vector<Listener::State> states()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->states;
    }

    std::vector<Listener::Accepted> from()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->from;
    }

    bool waitShort()
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::seconds{10}, [&] { return m_state->short_ > 0; });
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::shared_ptr<Link>> links;
        std::vector<Listener::Accepted> from;
        int short_ = 0;
        std::vector<Listener::State> states;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

Listener::Options loopbackOnly()
{
    Listener::Options options;
    options.address = "127.0.0.1";
    options.mdnsRetryDelay = std::chrono::milliseconds{100};
    return options;
}

bool isReady(const Listener::State& state)
{
    return state.phase == Listener::Phase::ready;
}

TEST(Listener, OnAnyFreePortReportsThePortAndHandsOverUnstartedLinks)
{
    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    EXPECT_EQ(listener->port(), std::nullopt);
    listener->start();
    ASSERT_TRUE(probe.waitState(isReady));
    ASSERT_TRUE(listener->port().has_value());
    EXPECT_NE(*listener->port(), 0);
    // Without a name nothing is advertised.
    EXPECT_EQ(probe.states().back().advertisement, std::nullopt);

    auto client = connectLoopback(*listener->port());
    ASSERT_TRUE(client.has_value());
    client->write(lengthPrefixed(bytesOf("hello")));
    ASSERT_TRUE(probe.waitLinks(1));
    auto link = probe.links()[0];
    EXPECT_EQ(link->framing(), Link::Framing::lengthPrefixed);
    EXPECT_EQ(link->label(), Link::acceptedLabel);

    // Unstarted: nothing is read until the owner starts it, then the frame arrives whole.
    LinkProbe linkProbe;
    linkProbe.attach(link);
    link->start();
    ASSERT_TRUE(linkProbe.waitFrames(1));
    EXPECT_EQ(linkProbe.seen().frames[0], bytesOf("hello"));
    EXPECT_EQ(linkProbe.seen().ready, 1);
    link->send(bytesOf("welcome"));
    EXPECT_EQ(client->readFrame(), bytesOf("welcome"));
    EXPECT_FALSE(linkProbe.seen().callbackOffStrand);

    // Accepted connections keep alive too, with the first probe within 15 s of idle time.
    if (haveProgram("ss")) {
        const auto keepAlive = keepAliveSeconds(*listener->port(), true);
        ASSERT_TRUE(keepAlive.has_value());
        EXPECT_LE(*keepAlive, 15);
    }
}

// Starts `listener`, connects to it twice and returns the two links it handed over (fewer when
// something failed on the way).
std::vector<std::shared_ptr<Link>> twoAcceptedLinks(Listener& listener, ListenerProbe& probe)
{
    listener.start();
    if (!probe.waitState(isReady)) {
        return {};
    }
    auto first = connectLoopback(*listener.port());
    auto second = connectLoopback(*listener.port());
    if (!first || !second || !probe.waitLinks(2)) {
        return {};
    }
    return probe.links();
}

const boost::asio::execution_context* contextOf(const std::shared_ptr<Link>& link)
{
    return &boost::asio::query(link->executor(), boost::asio::execution::context);
}

TEST(Listener, EachConnectionGetsAStrandOfItsOwn)
{
    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    const auto links = twoAcceptedLinks(*listener, probe);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_NE(links[0]->executor(), links[1]->executor());
    EXPECT_NE(links[0]->executor(), listener->executor());
    EXPECT_EQ(links[0]->label(), links[1]->label());
    // A listener on a context of its caller's keeps every connection there.
    for (const auto& link : links) {
        EXPECT_EQ(contextOf(link), &boost::asio::query(io.executor(), boost::asio::execution::context));
    }
}

TEST(Listener, OnTheIoPoolConnectionsTakeItsThreadsInTurn)
{
    auto listener =
        Listener::make(ioContext().get_executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    // The pool outlives the test: the listener's last report must reach the probe before it goes.
    struct StopFirst
    {
        Listener& listener;
        ListenerProbe& probe;
        ~StopFirst()
        {
            listener.stop();
            EXPECT_TRUE(probe.waitState(
                [](const Listener::State& state) { return state.phase == Listener::Phase::cancelled; }));
        }
    } stopFirst{*listener, probe};
    const auto links = twoAcceptedLinks(*listener, probe);
    ASSERT_EQ(links.size(), 2u);
    // Consecutive connections land on two different contexts of the pool, so two phones never
    // wait on one thread.
    EXPECT_NE(contextOf(links[0]), contextOf(links[1]));
    EXPECT_TRUE(isIoPoolContext(*contextOf(links[0])));
    EXPECT_TRUE(isIoPoolContext(*contextOf(links[1])));
}

// Each link comes with where it came from and whether its first bytes were already waiting:
// the host counts connections in their handshake per address and closes silent ones first.
TEST(Listener, SaysWhereAConnectionComesFromAndWhetherItHadSpoken)
{
    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    listener->start();
    ASSERT_TRUE(probe.waitState(isReady));

    auto silent = connectLoopback(*listener->port());
    ASSERT_TRUE(silent.has_value());
    ASSERT_TRUE(probe.waitLinks(1));

    // The listener's strand is held while the second connection writes, so its bytes are in
    // the socket by the time it is handed over.
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(listener->executor(), [&] {
        holding.set_value();
        release.get_future().wait();
    });
    holding.get_future().wait();
    auto talker = connectLoopback(*listener->port());
    ASSERT_TRUE(talker.has_value());
    talker->write(lengthPrefixed(bytesOf("hello")));
    release.set_value();
    ASSERT_TRUE(probe.waitLinks(2));

    const auto from = probe.from();
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(from[0].address, "127.0.0.1");
    EXPECT_FALSE(from[0].spoke);
    EXPECT_EQ(from[1].address, "127.0.0.1");
    EXPECT_TRUE(from[1].spoke);
}

// Out of descriptors, the listener tells its owner (who can close something to make room) and
// goes on accepting once there is room again, instead of failing for good.
TEST(Listener, OutOfDescriptorsItAsksForRoomAndGoesOnAccepting)
{
    IoThreads io;
    Listener::Options options = loopbackOnly();
    options.acceptPause = std::chrono::milliseconds{20};
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, options);
    ListenerProbe probe;
    probe.attach(*listener);
    listener->start();
    ASSERT_TRUE(probe.waitState(isReady));

    // The client's socket is made while descriptors remain and connects once none do, so the
    // listener has none to accept it with.
    Connection client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(client.fd(), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(*listener->port());
    // The sanitizers check a type they have not met yet through a pipe, which can't be opened
    // while no descriptor is left: the type of the listener's handlers is met here first.
    {
        const auto seen = std::make_shared<const std::function<void()>>([] {});
        const auto copy = seen;
    }
    {
        test::NoDescriptorsLeft exhausted;
        ASSERT_TRUE(test::NoDescriptorsLeft::inEffect());
        ASSERT_EQ(::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(probe.waitShort());
        EXPECT_TRUE(probe.links().empty());
        EXPECT_TRUE(isReady(probe.states().back()));
    }
    ASSERT_TRUE(probe.waitLinks(1));
}

TEST(Listener, APortAlreadyTakenFailsAtConstruction)
{
    IoThreads io;
    LoopbackServer taken;
    try {
        Listener::make(io.executor(), taken.port(), std::nullopt, "id", std::nullopt, loopbackOnly());
        FAIL() << "a second listener on the same port was made";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::address_in_use) << error.what();
    }
    // The fallback the host uses: any free port.
    EXPECT_NO_THROW(Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly()));
}

TEST(Listener, StopCancelsForGood)
{
    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    listener->start();
    ASSERT_TRUE(probe.waitState(isReady));
    const auto port = *listener->port();
    listener->stop();
    ASSERT_TRUE(
        probe.waitState([](const Listener::State& s) { return s.phase == Listener::Phase::cancelled; }));
    EXPECT_FALSE(connectLoopback(port).has_value());
    listener->start(); // no restart
    EXPECT_FALSE(connectLoopback(port).has_value());
    EXPECT_TRUE(probe.links().empty());
}

TEST(Listener, AListenerNobodyHoldsStopsAccepting)
{
    IoThreads io;
    ListenerProbe probe;
    std::uint16_t port = 0;
    boost::asio::any_io_executor strand;
    {
        auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
        probe.attach(*listener);
        listener->start();
        ASSERT_TRUE(probe.waitState(isReady));
        port = *listener->port();
        strand = listener->executor();
    }
    // A handler still running on the listener's strand may hold it a moment longer.
    std::promise<void> drained;
    boost::asio::post(strand, [&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(connectLoopback(port).has_value());
    EXPECT_TRUE(probe.links().empty());
}

TEST(Listener, WithoutOnLinkAConnectionIsLetGo)
{
    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::nullopt, "id", std::nullopt, loopbackOnly());
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    listener->setOnState([&](const Listener::State& state) {
        std::lock_guard lock(mutex);
        ready = ready || state.phase == Listener::Phase::ready;
        changed.notify_all();
    });
    listener->start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds{10}, [&] { return ready; }));
    }
    auto client = connectLoopback(*listener->port());
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE(client->waitForEnd());
}

TEST(Listener, AcceptsWhenNoBonjourDaemonCanBeReachedAndSaysSo)
{
    // Point this process's system bus at a socket nothing listens on.
    const std::string bus = AvahiSandbox::hostBusAddress();
    const char* inUse = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_EQ(std::string(inUse != nullptr ? inUse : ""), bus);

    IoThreads io;
    auto listener = Listener::make(io.executor(), 0, std::string("Test Host"), "0123456789abcdef0123",
                                   std::vector<std::uint8_t>(32, 1), loopbackOnly());
    ListenerProbe probe;
    probe.attach(*listener);
    listener->start();
    ASSERT_TRUE(probe.waitState([](const Listener::State& s) {
        return isReady(s) && s.advertisement &&
               s.advertisement->state == mdns::AdvertisementState::waitingForDaemon;
    }));
    const auto state = probe.states().back();
    EXPECT_FALSE(state.error);
    EXPECT_EQ(state.advertisement->name, "Test Host");
    EXPECT_FALSE(state.advertisement->problem.empty());

    auto client = connectLoopback(*listener->port());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(probe.waitLinks(1));
    // Still ready: the missing advertisement never fails the listener.
    EXPECT_TRUE(isReady(probe.states().back()));
    for (const auto& each : probe.states()) {
        EXPECT_NE(each.phase, Listener::Phase::failed);
    }
}

TEST(Listener, TxtRecordHoldsIdVersionAndTheKeyOnlyWhenGiven)
{
    using Txt = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Listener::txtRecord("abc", std::nullopt), (Txt{{"id", "abc"}, {"v", "1"}}));

    // Bytes whose Base64 holds "+" and "/" and needs padding: none of it may show.
    std::vector<std::uint8_t> key(32, 0xFB);
    key[31] = 0xFF;
    const auto txt = Listener::txtRecord("abc", key);
    ASSERT_EQ(txt.size(), 3u);
    EXPECT_EQ(txt[2].first, "k");
    const std::string& k = txt[2].second;
    EXPECT_EQ(k.size(), 43u);
    EXPECT_EQ(k.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64urlDecode(k), key);
}

} // namespace
} // namespace lw
