#include "host/server/relay_client.h"
#include "kit/link/link.h"
#include "platform/defaults.h"
#include "platform/keychain_store.h"
#include "tests/support/fake_relay.h"
#include "tests/support/io_threads.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_values.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::FakeRelay;
using Seen = FakeRelay::Seen;

using test::hostId;
constexpr auto waitLimit = 10s;

// What the client reported through its callbacks.
class RelayRecorder : public std::enable_shared_from_this<RelayRecorder>
{
public:
    struct Accepted
    {
        std::shared_ptr<Link> link;
        bool askAllowed = true;
        // Kept while the test plays the host whose handshake with the link has not ended.
        std::shared_ptr<HandshakeSlots::Ticket> handshakeHold;
    };

    void accepted(std::shared_ptr<Link> link, bool askAllowed, std::shared_ptr<HandshakeSlots::Ticket> handshakeHold)
    {
        // The host server starts the link; here the test does, and collects its frames.
        link->setOnFrame([weak = weak_from_this()](std::vector<std::uint8_t> frame) {
            if (auto self = weak.lock()) {
                self->change([&] { self->m_frames.emplace_back(frame.begin(), frame.end()); });
            }
        });
        link->setOnClose([weak = weak_from_this()](std::error_code) {
            if (auto self = weak.lock()) {
                self->change([&] { ++self->m_closed; });
            }
        });
        change([&] { m_accepted.push_back({link, askAllowed, std::move(handshakeHold)}); });
        link->start();
    }
    void state(bool up)
    {
        change([&] { m_states.push_back(up); });
    }
    void error(std::string sentence)
    {
        change([&] { m_errors.push_back(std::move(sentence)); });
    }
    void log(std::string sentence)
    {
        change([&] { m_logged.push_back(std::move(sentence)); });
    }
    // The host's handshake with the accepted link `index` has ended.
    void endHandshake(std::size_t index)
    {
        std::shared_ptr<HandshakeSlots::Ticket> hold;
        change([&] { hold = std::move(m_accepted.at(index).handshakeHold); });
    }
    // The phone of the accepted link `index` has sent its hello.
    void hearFrom(std::size_t index)
    {
        std::shared_ptr<HandshakeSlots::Ticket> hold;
        change([&] { hold = m_accepted.at(index).handshakeHold; });
        hold->heard();
    }

    template <class P>
    bool waitFor(P predicate, std::chrono::milliseconds timeout = waitLimit)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return predicate(*this); });
    }

    std::vector<Accepted> acceptedLinks()
    {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    // Lets go of the accepted links, so none outlives a test's own I/O threads.
    void forgetLinks()
    {
        change([&] { m_accepted.clear(); });
    }
    std::vector<std::string> errors()
    {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

    // Read only inside waitFor's predicate (the lock is held there).
    std::vector<Accepted> m_accepted;
    std::vector<bool> m_states;
    std::vector<std::string> m_errors;
    std::vector<std::string> m_logged;
    std::vector<std::string> m_frames;
    int m_closed = 0; // accepted links that closed

private:
    template <class F>
    void change(F&& fn)
    {
        std::lock_guard lock(m_mutex);
        fn();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// A FIFO at a path the client reads: whoever opens it waits for a writer, then in read()
// until the writer closes. The test decides how long reading the file takes.
class HeldFile
{
public:
    explicit HeldFile(std::filesystem::path path) : m_path(std::move(path))
    {
        std::filesystem::remove(m_path);
        if (::mkfifo(m_path.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        }
    }
    ~HeldFile() { release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Waits until someone opens the file for reading, then keeps it from ending.
    bool waitForReader(std::chrono::milliseconds timeout = waitLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            // Without a reader, opening a FIFO to write without blocking fails with ENXIO.
            m_writer = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_writer >= 0) {
                return true;
            }
            if (errno != ENXIO) {
                return false;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // The reader sees the end of an empty file.
    void release()
    {
        if (m_writer >= 0) {
            ::close(m_writer);
            m_writer = -1;
        }
    }

private:
    std::filesystem::path m_path;
    int m_writer = -1;
};

// True when work posted to `executor` runs within `timeout`: its thread is not held up.
bool runsPromptly(const boost::asio::any_io_executor& executor, std::chrono::milliseconds timeout = 2s)
{
    auto ran = std::make_shared<std::promise<void>>();
    auto future = ran->get_future();
    boost::asio::post(executor, [ran] { ran->set_value(); });
    return future.wait_for(timeout) == std::future_status::ready;
}

class RelayClientTest : public ::testing::Test
{
protected:
    RelayClientTest() { useRelay(std::make_unique<FakeRelay>()); }

    ~RelayClientTest() override
    {
        // Clients first: the relay they talk to outlives them.
        releaseClients();
    }

    // Drops the clients and waits until nothing holds them any more: work of theirs still under
    // way on the blocking pool ends by posting to their strand, which must still be running then.
    void releaseClients()
    {
        const std::vector<std::weak_ptr<RelayClient>> clients(m_clients.begin(), m_clients.end());
        m_clients.clear();
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        for (const auto& client : clients) {
            while (!client.expired() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(client.expired()) << "a relay client outlived its test";
        }
    }

    // Declared right after a test's own I/O threads, so its clients are gone before they stop,
    // also when an assertion ends the test early.
    struct ReleaseClientsFirst
    {
        RelayClientTest& test;
        ~ReleaseClientsFirst() { test.releaseClients(); }
    };

    void useRelay(std::unique_ptr<FakeRelay> relay)
    {
        m_relay = std::move(relay);
        m_defaults->setString("relayURL", m_relay->baseUrl());
    }

    std::shared_ptr<RelayClient> makeClient(std::chrono::milliseconds backOffSecond = 20ms,
                                            std::string caFile = {},
                                            decltype(RelayClient::Setup::scheduleRetry) scheduleRetry = {},
                                            std::optional<boost::asio::any_io_executor> executor = {},
                                            std::size_t maxHandshaking = RelayClient::defaultMaxHandshaking)
    {
        auto client = RelayClient::make(RelayClient::Setup{
            m_defaults, m_keychain, [] { return std::string(hostId); },
            // The client's callbacks hold the recorder, so a late one never finds it gone.
            [r = m_recorder](std::shared_ptr<Link> link, bool askAllowed,
                             std::shared_ptr<HandshakeSlots::Ticket> hold) {
                r->accepted(std::move(link), askAllowed, std::move(hold));
            },
            [r = m_recorder](std::string sentence) { r->error(std::move(sentence)); },
            [r = m_recorder](bool up) { r->state(up); }, executor ? *executor : m_io.executor(),
            backOffSecond, std::move(scheduleRetry), std::move(caFile), maxHandshaking,
            [r = m_recorder](std::string sentence) { r->log(std::move(sentence)); }});
        m_clients.push_back(client);
        return client;
    }

    std::shared_ptr<RelayClient> startClient(std::chrono::milliseconds backOffSecond = 20ms)
    {
        auto client = makeClient(backOffSecond);
        client->start();
        return client;
    }

    // Up on both sides: the client saw the upgrade, and the relay can reach the socket.
    bool waitUntilUp(const RelayClient& client)
    {
        return m_recorder->waitFor([&](RelayRecorder&) { return client.isUp(); }) &&
               m_relay->waitFor([](const Seen& s) { return !s.controls.empty() && s.controls.back().open; });
    }

    bool waitForControls(std::size_t count, std::chrono::milliseconds timeout = waitLimit)
    {
        return m_relay->waitFor([&](const Seen& s) { return s.controls.size() >= count; }, timeout);
    }

    // Nothing more within a while: long enough for a client that was going to connect
    // at once to have done so.
    void expectNoMoreControlsThan(std::size_t count, std::chrono::milliseconds wait = 300ms)
    {
        EXPECT_FALSE(m_relay->waitFor([&](const Seen& s) { return s.controls.size() > count; }, wait));
    }

    // Sends a text message on the control socket and waits until the client has handled
    // it and everything sent before it: a marker session's link is accepted.
    void sendAndSettle(const std::vector<std::string>& messages)
    {
        const std::size_t before = m_recorder->acceptedLinks().size();
        for (const auto& text : messages) {
            ASSERT_TRUE(m_relay->sendToHost({false, text}));
        }
        ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"marker"})"}));
        ASSERT_TRUE(m_recorder->waitFor([&](RelayRecorder& r) { return r.m_accepted.size() > before; }));
        ASSERT_NE(m_relay->waitForDataSocket("marker"), nullptr);
    }

    // Declared first, so it stops last: every socket and link of the test runs on it.
    nettest::IoThreads m_io;
    test::TempFolder m_folder;
    std::shared_ptr<Defaults> m_defaults = std::make_shared<Defaults>(m_folder / "defaults.json");
    std::shared_ptr<const KeychainStore> m_keychain =
        std::make_shared<KeychainStore>(m_folder / "keychain", "com.marrowby.lanternwick.host");
    std::unique_ptr<FakeRelay> m_relay;
    std::shared_ptr<RelayRecorder> m_recorder = std::make_shared<RelayRecorder>();
    std::vector<std::shared_ptr<RelayClient>> m_clients;
};

TEST_F(RelayClientTest, ControlSocketCarriesHostIdAndToken)
{
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    const auto token = client->relayToken();
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token, std::regex("[A-Za-z0-9_-]{43}")));
    const auto seen = m_relay->seen();
    ASSERT_EQ(seen.controls.size(), 1u);
    EXPECT_EQ(seen.controls[0].target, "/h/" + std::string(hostId) + "?t=" + *token);
    // The token is the keychain item's text.
    const auto item = m_keychain->read(RelayClient::tokenAccount);
    ASSERT_TRUE(item);
    EXPECT_EQ(std::string(item->begin(), item->end()), *token);
    // The host sends nothing on the control socket.
    EXPECT_TRUE(seen.controls[0].received.empty());
}

TEST_F(RelayClientTest, AnOpenMessageOpensOneDataLinkWithoutAsking)
{
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"s1"})"}));
    auto data = m_relay->waitForDataSocket("s1");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->target(), "/a/" + std::string(hostId) + "/s1?t=" + *client->relayToken());

    const auto accepted = m_recorder->acceptedLinks();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_FALSE(accepted[0].askAllowed);
    EXPECT_EQ(accepted[0].link->framing(), Link::Framing::websocket);

    // The link is a working frame pipe through the relay, both ways.
    data->send("frame from the phone");
    ASSERT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return !r.m_frames.empty(); }));
    EXPECT_EQ(m_recorder->m_frames.front(), "frame from the phone");
    accepted[0].link->send({'o', 'k'});
    const auto reply = data->receive(waitLimit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (FakeRelay::Message{true, "ok"}));

    // Losing the control socket leaves the phone's link open.
    ASSERT_TRUE(m_relay->dropControl());
    ASSERT_TRUE(waitForControls(2));
    EXPECT_FALSE(accepted[0].link->closed());
    accepted[0].link->send({'s', 't', 'i', 'l', 'l'});
    const auto later = data->receive(waitLimit);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->bytes, "still");
}

TEST_F(RelayClientTest, APhoneReachesTheHostThroughTheRelay)
{
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    // The phone's side: a link to the relay's phone address, which makes the relay
    // announce the session to the host and join the two sockets.
    auto phoneSide = std::make_shared<RelayRecorder>();
    auto phone = Link::connect(m_io.executor(), m_relay->phoneUrl(hostId, "p1"));
    phoneSide->accepted(phone, false, nullptr);
    phone->send({'h', 'i'}); // may leave before the host's socket exists: the relay holds it

    ASSERT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return !r.m_frames.empty(); }));
    EXPECT_EQ(m_recorder->m_frames.front(), "hi");
    const auto accepted = m_recorder->acceptedLinks();
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_FALSE(accepted[0].askAllowed);
    EXPECT_EQ(m_relay->seen().data.at(0).session, "p1");

    accepted[0].link->send({'y', 'o'});
    ASSERT_TRUE(phoneSide->waitFor([](RelayRecorder& r) { return !r.m_frames.empty(); }));
    EXPECT_EQ(phoneSide->m_frames.front(), "yo");

    phone->close();
    EXPECT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return r.m_closed == 1; }));
}

TEST_F(RelayClientTest, PastTheHandshakeCapTheOldestSilentLinksAreClosedNeverTheNewest)
{
    // A relay that sends "open" after "open" (anyone who knows the host id can make it): each
    // would hold a socket until the host's hello limit. No more than the cap are in their
    // handshake at once, and room is made by closing the oldest whose phone has said nothing,
    // so the newest (perhaps the real phone) always gets its link.
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    constexpr std::size_t cap = RelayClient::defaultMaxHandshaking;
    for (std::size_t i = 0; i < cap; ++i) {
        ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"s)" + std::to_string(i) + R"("})"}));
    }
    ASSERT_TRUE(m_recorder->waitFor([&](RelayRecorder& r) { return r.m_accepted.size() == cap; }));
    const auto first = m_recorder->acceptedLinks();
    // The oldest has sent its hello: it is passed over.
    m_recorder->hearFrom(0);
    for (std::size_t i = cap; i < 2 * cap; ++i) {
        ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"s)" + std::to_string(i) + R"("})"}));
    }
    ASSERT_NE(m_relay->waitForDataSocket("s" + std::to_string(2 * cap - 1)), nullptr);
    ASSERT_TRUE(m_recorder->waitFor([&](RelayRecorder&) {
        return std::all_of(first.begin() + 1, first.end(), [](const auto& a) { return a.link->closed(); });
    }));
    EXPECT_FALSE(first[0].link->closed());
    ASSERT_TRUE(m_recorder->waitFor([&](RelayRecorder& r) {
        return r.m_accepted.size() >= 2 * cap - 1 && !r.m_accepted.back().link->closed();
    }));
    EXPECT_EQ(m_recorder->acceptedLinks().back().link->framing(), Link::Framing::websocket);
    // Said once for the whole burst.
    EXPECT_TRUE(m_recorder->waitFor(
        [](RelayRecorder& r) {
            return r.m_logged == std::vector<std::string>{std::string(RelayClient::tooManySessions)};
        },
        0ms));
    m_recorder->forgetLinks();
}

TEST_F(RelayClientTest, OnlyATextObjectOfStringsWithOpenOpensASession)
{
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    const std::vector<std::string> ignored = {
        R"({"open":"s1","n":1})", // a number beside "open": ignored as a whole
        R"({"open":5})",
        R"({"close":"s1"})",
        R"(["open","s1"])",
        R"("open")",
        "not JSON at all",
        R"({"open":"s1")", // cut short
        "",
    };
    sendAndSettle(ignored);
    // A binary message is never parsed.
    ASSERT_TRUE(m_relay->sendToHost({true, R"({"open":"s2"})"}));
    sendAndSettle({});
    const auto accepted = m_recorder->acceptedLinks();
    EXPECT_EQ(accepted.size(), 2u); // the two markers
    const auto seen = m_relay->seen();
    for (const auto& data : seen.data) {
        EXPECT_EQ(data.session, "marker");
    }
    // Whatever arrives, the relay counts as up.
    EXPECT_TRUE(client->isUp());
}

TEST_F(RelayClientTest, SessionIdsArePercentEncodedInTheDataUrl)
{
    struct Case
    {
        const char* name;
        std::string session;
        std::string encoded;
    };
    const Case cases[] = {
        {"plain", "s1", "s1"},
        {"path and query characters", "a/b?c", "a%2Fb%3Fc"},
        {"space, hash, percent, ampersand", "x y#z%&t=1", "x%20y%23z%25%26t%3D1"},
        {"non-ASCII", "\xC3\xA9", "%C3%A9"},
        {"unreserved punctuation", "A-z.0_9~", "A-z.0_9~"},
    };
    auto client = startClient();
    ASSERT_TRUE(waitUntilUp(*client));
    const auto token = *client->relayToken();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentEncode(c.session), c.encoded);
        nlohmann::json open = {{"open", c.session}};
        ASSERT_TRUE(m_relay->sendToHost({false, open.dump()}));
        auto data = m_relay->waitForDataSocket(c.session);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->target(), "/a/" + std::string(hostId) + "/" + c.encoded + "?t=" + token);
    }
}

TEST(RelayBackOff, DelayTable)
{
    const std::pair<int, int> table[] = {{1, 2},  {2, 4},  {3, 8},  {4, 16}, {5, 32},
                                         {6, 60}, {7, 60}, {8, 60}, {50, 60}};
    for (const auto& [retry, seconds] : table) {
        SCOPED_TRACE(retry);
        EXPECT_EQ(RelayClient::backOffDelay(retry), std::chrono::seconds{seconds});
    }
}

// Records each reconnection delay the client asks for and lets it pass at once. The
// client keeps the scheduler past the end of a test body (the fixture ends it later),
// so what the scheduler writes to is shared with it rather than left on the stack.
class InstantRetries
{
public:
    auto scheduler()
    {
        return [state = m_state](std::chrono::steady_clock::duration delay, std::function<void()> fire) {
            {
                std::lock_guard lock(state->mutex);
                state->delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
            }
            fire();
        };
    }
    std::vector<long> delays()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->delays;
    }

private:
    struct State
    {
        std::mutex mutex;
        std::vector<long> delays;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

TEST_F(RelayClientTest, ReconnectionsFollowTheBackOffScheduleAndRestartOnceUp)
{
    InstantRetries retries;
    m_relay->setRefuseControl(true);
    auto client = makeClient(1s, {}, retries.scheduler());
    client->start();
    ASSERT_TRUE(waitForControls(8));
    m_relay->setRefuseControl(false);
    ASSERT_TRUE(waitUntilUp(*client));
    const auto refused = retries.delays();
    ASSERT_GE(refused.size(), 8u);
    EXPECT_EQ(std::vector<long>(refused.begin(), refused.begin() + 8),
              (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));

    // Up resets the count: the next loss waits 2 s again, then 4 s.
    const auto before = retries.delays().size();
    m_relay->setRefuseControl(true);
    ASSERT_TRUE(m_relay->dropControl());
    const auto controls = m_relay->seen().controls.size();
    ASSERT_TRUE(waitForControls(controls + 2));
    const auto after = retries.delays();
    ASSERT_GE(after.size(), before + 2);
    EXPECT_EQ(after[before], 2);
    EXPECT_EQ(after[before + 1], 4);
}

TEST_F(RelayClientTest, ScaledTimersWaitTheWholeDelay)
{
    m_relay->setRefuseControl(true);
    constexpr auto unit = 20ms;
    auto client = startClient(unit);
    // Attempts at 0, 2, 6, 14, 30 and 62 back-off seconds; a timer never fires early,
    // and a late one only adds to the wait (the exact delays are checked above).
    ASSERT_TRUE(waitForControls(6, 62 * unit + waitLimit));
    const auto seen = m_relay->seen();
    const int expected[] = {0, 2, 6, 14, 30, 62};
    for (std::size_t i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(seen.controls[i].at - seen.controls[0].at, expected[i] * unit);
    }
    EXPECT_LT(seen.controls[5].at - seen.controls[0].at, 62 * unit + 3s);
    EXPECT_FALSE(client->isUp());
}

TEST_F(RelayClientTest, AwayAccessOffClosesWithGoingAwayAndNeverReopens)
{
    auto client = startClient(10ms);
    ASSERT_TRUE(waitUntilUp(*client));
    m_defaults->setBool("awayAccess", false);
    client->refresh();
    ASSERT_TRUE(m_relay->waitFor([](const Seen& s) { return s.controls[0].ended; }));
    EXPECT_EQ(m_relay->seen().controls[0].closeCode, 1001);
    EXPECT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return !r.m_states.empty() && !r.m_states.back(); }));
    EXPECT_FALSE(client->isUp());
    expectNoMoreControlsThan(1); // 30 back-off seconds and more
}

TEST_F(RelayClientTest, AwayAccessOffStopsARetryAlreadyScheduled)
{
    m_relay->setRefuseControl(true);
    auto client = startClient(50ms);
    ASSERT_TRUE(waitForControls(1)); // the next attempt is due 100 ms later
    m_defaults->setBool("awayAccess", false);
    client->refresh();
    m_relay->setRefuseControl(false);
    expectNoMoreControlsThan(1, 500ms);
}

TEST_F(RelayClientTest, AwayAccessOffAtALossStopsThere)
{
    auto client = startClient(10ms);
    ASSERT_TRUE(waitUntilUp(*client));
    m_defaults->setBool("awayAccess", false); // read again only at the loss
    ASSERT_TRUE(m_relay->dropControl());
    EXPECT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return !r.m_states.empty() && !r.m_states.back(); }));
    expectNoMoreControlsThan(1);
}

TEST_F(RelayClientTest, AwayAccessBackOnOpensOneNewSocket)
{
    auto client = startClient(10ms);
    ASSERT_TRUE(waitUntilUp(*client));
    m_defaults->setBool("awayAccess", false);
    client->refresh();
    ASSERT_TRUE(m_relay->waitFor([](const Seen& s) { return s.controls[0].ended; }));
    m_defaults->setBool("awayAccess", true);
    client->refresh();
    ASSERT_TRUE(waitUntilUp(*client));
    // The first socket's end is old news: no loss, no retry.
    expectNoMoreControlsThan(2);
    EXPECT_TRUE(client->isUp());
    EXPECT_FALSE(m_relay->seen().controls[1].ended);
}

TEST_F(RelayClientTest, NothingIsOpenedWhenItCannotOrMustNot)
{
    struct Case
    {
        const char* name;
        std::function<void()> arrange;
        std::string error; // the start of the sentence reported, if any
    };
    const Case cases[] = {
        {"away access off", [this] { m_defaults->setBool("awayAccess", false); }, ""},
        {"invalid relay URL", [this] { m_defaults->setString("relayURL", "relay please"); }, ""},
        {"unreadable token",
         [this] {
             // A folder where the item should be: there, but not readable as an item.
             std::filesystem::create_directories(m_keychain->folder() / "relay.token");
         },
         "Couldn't read the relay token: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_clients.clear();
        m_defaults->remove("awayAccess");
        m_defaults->setString("relayURL", m_relay->baseUrl());
        std::filesystem::remove_all(m_keychain->folder());
        const std::size_t errorsBefore = m_recorder->errors().size();
        const std::size_t controlsBefore = m_relay->seen().controls.size();

        c.arrange();
        auto client = startClient(10ms);
        expectNoMoreControlsThan(controlsBefore);
        EXPECT_FALSE(client->isUp());
        const auto errors = m_recorder->errors();
        if (c.error.empty()) {
            EXPECT_EQ(errors.size(), errorsBefore);
        } else {
            ASSERT_GT(errors.size(), errorsBefore);
            EXPECT_EQ(errors.back().rfind(c.error, 0), 0u) << errors.back();
        }
    }
}

TEST_F(RelayClientTest, TheTrustStoreOfTheControlSocketIsReadOffTheNetworkThread)
{
    // One thread: a wait on it stops every socket and timer it carries.
    nettest::IoThreads io(1);
    const ReleaseClientsFirst release{*this};
    HeldFile ca(m_folder / "ca.pem");
    m_defaults->setString("relayURL", "wss://127.0.0.1:1");
    auto retried = std::make_shared<std::promise<void>>();
    auto retriedFuture = retried->get_future();
    auto retriedOnce = std::make_shared<std::once_flag>();
    auto client = makeClient(
        20ms, (m_folder / "ca.pem").string(),
        [retried, retriedOnce](auto, auto) { std::call_once(*retriedOnce, [&] { retried->set_value(); }); },
        io.executor());
    client->start();
    ASSERT_TRUE(ca.waitForReader());
    EXPECT_TRUE(runsPromptly(io.executor()));
    ca.release();
    // An empty trust store ends the attempt, which is then retried on the schedule.
    EXPECT_EQ(retriedFuture.wait_for(waitLimit), std::future_status::ready);
}

TEST_F(RelayClientTest, TheTokenIsMadeOnceAndShared)
{
    auto first = makeClient();
    auto second = makeClient(); // another instance over the same keychain folder
    const auto token = first->relayToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(second->relayToken(), token);
    m_clients.clear();
    EXPECT_EQ(makeClient()->relayToken(), token); // the next run
}

TEST_F(RelayClientTest, AnUnreadableTokenIsNeverReplaced)
{
    const auto item = m_keychain->folder() / "relay.token";
    std::filesystem::create_directories(item / "inside");
    auto client = makeClient();
    EXPECT_EQ(client->relayToken(), std::nullopt);
    EXPECT_EQ(client->relayToken(), std::nullopt); // asked again: still not made
    EXPECT_TRUE(std::filesystem::is_directory(item / "inside"));
    ASSERT_EQ(m_recorder->errors().size(), 2u);
}

TEST_F(RelayClientTest, AnUnreadableTokenIsTriedAgainAfterTheBackOff)
{
    // Each reconnection the client asks for is held until the test lets it go.
    struct Held
    {
        std::mutex mutex;
        std::vector<long> delays;
        std::vector<std::function<void()>> fires;
    };
    auto held = std::make_shared<Held>();
    auto scheduler = [held](std::chrono::steady_clock::duration delay, std::function<void()> fire) {
        std::lock_guard lock(held->mutex);
        held->delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
        held->fires.push_back(std::move(fire));
    };
    const auto waitForRetries = [held](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + waitLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(held->mutex);
                if (held->fires.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };
    const auto fireLast = [held] {
        std::function<void()> fire;
        {
            std::lock_guard lock(held->mutex);
            fire = held->fires.back();
        }
        fire();
    };

    const auto item = m_keychain->folder() / "relay.token";
    std::filesystem::create_directories(item / "inside");
    auto client = makeClient(1s, {}, scheduler);
    client->start();
    ASSERT_TRUE(waitForRetries(1));
    fireLast(); // still unreadable: the next wait is longer
    ASSERT_TRUE(waitForRetries(2));
    {
        std::lock_guard lock(held->mutex);
        EXPECT_EQ(held->delays, (std::vector<long>{2, 4}));
    }
    EXPECT_TRUE(m_relay->seen().controls.empty());
    EXPECT_TRUE(std::filesystem::is_directory(item / "inside")); // never minted over
    EXPECT_EQ(m_recorder->errors().size(), 2u);

    // The keychain reads again: the next attempt connects with the stored token.
    std::filesystem::remove_all(item);
    const std::string stored(43, 'k');
    m_keychain->write(std::vector<std::uint8_t>(stored.begin(), stored.end()), RelayClient::tokenAccount);
    fireLast();
    ASSERT_TRUE(waitUntilUp(*client));
    EXPECT_EQ(client->relayToken(), stored);
}

TEST_F(RelayClientTest, ATokenThatIsNotTextIsKeptAsideAndReplaced)
{
    const std::vector<std::uint8_t> garbage{0xff, 0xfe, 0x00, 0x80};
    m_keychain->write(garbage, RelayClient::tokenAccount);
    auto client = makeClient();
    const auto token = client->relayToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 43u);
    EXPECT_EQ(m_keychain->read("relay.token.bad"), garbage);
}

class RelayClientTlsTest : public RelayClientTest
{
protected:
    nettest::TestCa m_ca;
};

TEST_F(RelayClientTlsTest, AVerifiedRelayCarriesTheControlAndDataSockets)
{
    const auto certificate = m_ca.issue("relay", {"IP:127.0.0.1"});
    useRelay(std::make_unique<FakeRelay>(FakeRelay::Tls{certificate.certificate, certificate.key}));
    auto client = makeClient(20ms, m_ca.certificate().string());
    client->start();
    ASSERT_TRUE(waitUntilUp(*client));
    ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"s1"})"}));
    auto data = m_relay->waitForDataSocket("s1");
    ASSERT_NE(data, nullptr);
    data->send("hello");
    EXPECT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return !r.m_frames.empty(); }));
}

TEST_F(RelayClientTlsTest, TheTrustStoreOfADataLinkIsReadOffTheNetworkThread)
{
    nettest::IoThreads io(1);
    const ReleaseClientsFirst release{*this};
    const auto certificate = m_ca.issue("relay", {"IP:127.0.0.1"});
    useRelay(std::make_unique<FakeRelay>(FakeRelay::Tls{certificate.certificate, certificate.key}));
    const auto caFile = m_folder / "ca.pem";
    std::filesystem::copy_file(m_ca.certificate(), caFile);
    auto client = makeClient(20ms, caFile.string(), {}, io.executor());
    client->start();
    ASSERT_TRUE(waitUntilUp(*client));
    // The relay announces a session; the link to it reads the trust store again.
    HeldFile held(caFile);
    ASSERT_TRUE(m_relay->sendToHost({false, R"({"open":"s1"})"}));
    ASSERT_TRUE(held.waitForReader());
    EXPECT_TRUE(runsPromptly(io.executor()));
    held.release();
    // Without a trust store the link ends at once.
    EXPECT_TRUE(m_recorder->waitFor([](RelayRecorder& r) { return r.m_closed >= 1; }));
    // The client's work queue may still hold it for a moment: it must be gone before this
    // test's I/O threads stop, or its relay socket outlives the context it was made on.
    client.reset();
    releaseClients();
    m_recorder->forgetLinks();
}

TEST_F(RelayClientTlsTest, ARelayWhoseCertificateNamesAnotherHostIsRefused)
{
    struct Case
    {
        const char* name;
        bool trustedIssuer;
    };
    const Case cases[] = {{"another name", true}, {"untrusted issuer", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_clients.clear();
        const auto certificate = c.trustedIssuer ? m_ca.issue("relay", {"DNS:relay.example.net"})
                                                 : m_ca.selfSigned("relay", {"IP:127.0.0.1"});
        useRelay(std::make_unique<FakeRelay>(FakeRelay::Tls{certificate.certificate, certificate.key}));
        auto client = makeClient(20ms, m_ca.certificate().string());
        client->start();
        // The client hangs up during the handshake, and keeps trying on its schedule.
        ASSERT_TRUE(m_relay->waitFor([](const Seen& s) { return s.tlsFailures >= 2; }));
        const auto seen = m_relay->seen();
        EXPECT_TRUE(seen.controls.empty()); // the request, and its token, never arrived
        EXPECT_FALSE(client->isUp());
    }
}

} // namespace
} // namespace lw
