// A real host on 127.0.0.1 with a man in the middle on one paired phone's connection: a clean
// session is recorded first, then the same session runs again with one frame spoiled on its
// way, in either direction: a byte flipped in a length prefix, a ciphertext or a tag, a frame
// sent twice, dropped, swapped with the next, replayed from the earlier connection, reflected
// back to its sender, or cut short. Every row must end that connection on the side that
// received the spoiled frame, in the way the row names (the frame does not open, or its
// framing is refused), with nothing of the spoiled frame or after it handled; and all the
// while another paired phone keeps being served.

#include "host/server/host_server.h"
#include "platform/dispatch.h"
#include "tests/support/faulty_transport.h"
#include "tests/support/frame_proxy.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"
#include "tests/support/link_acceptor.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace lw {
namespace {

using namespace std::chrono_literals;
using test::FaultPlan;
using test::FaultRecord;
using test::FrameProxy;
using test::FrameTamper;
using test::HostFixture;
using test::HostPhone;
using test::ProxyDirection;
using Kind = FrameTamper::Kind;

// The session, frame by frame. Phone to host: 0 the hello, 1 the `hello` call, 2 a stream
// chunk typed into terminal channel 7, 3 a `forwardOpen` call. Host to phone: 0 the answer to
// the hello, 1 the reply to `hello`, 2 the reply to `forwardOpen`. Each run types its own
// bytes and opens its own port, all of one width, so every run's frames have the same sizes.
constexpr std::uint32_t terminalChannel = 7;
constexpr std::size_t helloCall = 1;
constexpr std::size_t streamChunk = 2;
constexpr std::size_t forwardCall = 3;
constexpr std::size_t helloReply = 1;
constexpr std::size_t forwardReply = 2;

Data typed(int run)
{
    char text[16];
    std::snprintf(text, sizeof text, "typed-%03d", run);
    return Data(text, text + 9);
}

std::uint16_t forwardPort(int run)
{
    return static_cast<std::uint16_t>(41000 + run);
}

// How the side that received the spoiled frame ended its connection.
enum class End
{
    auth,        // it closed the connection itself right after taking in the frame that did not open
    badMessage,  // its link refused a length prefix above its limit
    endOfStream, // the stream ended in the middle of a frame, which was never delivered
};

struct Ending
{
    enum class Cause
    {
        closedByOwner,
        badMessage,
        endOfStream,
        otherError
    };
    Cause cause;
    std::size_t frames = 0; // closedByOwner: the frames taken in by then
    std::chrono::steady_clock::time_point at;
};

bool ended(const FaultRecord& tap)
{
    return tap.endedWith() || tap.closedByOwner.load();
}

// Waits until the connection behind `tap` has ended, and tells how.
std::optional<Ending> endingOf(const FaultRecord& tap, std::chrono::milliseconds timeout = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ended(tap)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(2ms);
    }
    Ending ending{Ending::Cause::otherError, 0, std::chrono::steady_clock::now()};
    if (tap.closedByOwner.load()) {
        ending.cause = Ending::Cause::closedByOwner;
        ending.frames = tap.framesReadAtClose.load();
    } else if (const auto error = *tap.endedWith(); error == make_error_code(LinkError::badMessage)) {
        ending.cause = Ending::Cause::badMessage;
    } else if (!error) {
        ending.cause = Ending::Cause::endOfStream;
    } else {
        ADD_FAILURE() << "the connection ended with " << error.message();
    }
    return ending;
}

Ending::Cause causeOf(End end)
{
    switch (end) {
    case End::auth:
        return Ending::Cause::closedByOwner;
    case End::badMessage:
        return Ending::Cause::badMessage;
    case End::endOfStream:
        return Ending::Cause::endOfStream;
    }
    return Ending::Cause::otherError;
}

class HostTamperTest : public ::testing::Test
{
protected:
    explicit HostTamperTest(HostFixture::Config config = {}) : host(std::move(config)) {}

    void SetUp() override
    {
        // Both phones are paired by invite over the host's own listener.
        for (auto* phone : {&attacked, &steady}) {
            auto first = phone->connect(host.port(), {host.hostKey(), host.startPairing()});
            ASSERT_TRUE(first) << phone->error.message();
            first->close();
        }
        steadyConnection = steady.connect(host.port(), {host.hostKey(), std::nullopt});
        ASSERT_TRUE(steadyConnection) << steady.error.message();
        ASSERT_TRUE(host.waitForStore([&](HostStore&) { return host.server().clientCount() == 1; }));
    }

    struct Run
    {
        bool connected = false;
        bool answered = false;     // the forwardOpen reply reached the phone
        std::error_code callError; // why it did not
        std::shared_ptr<FaultRecord> phoneTap = std::make_shared<FaultRecord>();
        std::shared_ptr<FaultRecord> hostTap;
        std::chrono::steady_clock::time_point started;
    };

    // One session of the attacked phone through the proxy, with whatever the proxy's plan is.
    Run runSession(int run, std::chrono::milliseconds callTimeout = 5s)
    {
        Run result;
        result.started = std::chrono::steady_clock::now();
        const std::size_t index = hostTapCount();
        auto transport =
            test::withFault(makeTcpTransport(boost::asio::make_strand(ioContext().get_executor()),
                                             "127.0.0.1", proxy.port(), 6s),
                            {FaultPlan::never}, result.phoneTap);
        auto link =
            std::make_shared<Link>(std::move(transport), Link::Framing::lengthPrefixed, Link::connectedLabel);
        auto connected = attacked.start(std::move(link), {host.hostKey(), std::nullopt}).get();
        result.hostTap = waitHostTap(index);
        if (!connected) {
            return result;
        }
        result.connected = true;
        const auto peer = connected.peer;
        peer->sendStream(terminalChannel, typed(run));
        try {
            const Reply reply = peer->callAndWait(CallCase::ForwardOpen{forwardPort(run)}, callTimeout);
            result.answered = std::holds_alternative<ReplyCase::Channel>(reply);
        } catch (const std::system_error& error) {
            result.callError = error.code();
        }
        // A frame spoiled behind the reply (a second copy) still has to reach the phone's
        // peer before the phone hangs up by itself.
        for (int i = 0; i < 100 && !ended(*result.phoneTap); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        peer->close();
        return result;
    }

    std::size_t hostTapCount()
    {
        std::lock_guard lock(tapsMutex);
        return hostTaps.size();
    }

    std::shared_ptr<FaultRecord> waitHostTap(std::size_t index)
    {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(tapsMutex);
                if (hostTaps.size() > index) {
                    return hostTaps[index];
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return nullptr;
    }

    bool streamArrived(int run) const
    {
        const auto written = host.terminals->seen().written;
        return std::any_of(written.begin(), written.end(), [&](const auto& w) {
            return w.first == terminalChannel && w.second == typed(run);
        });
    }

    static bool forwardOpened(const std::vector<test::FakeForwarding::Forward>& forwards, int run)
    {
        return std::any_of(forwards.begin(), forwards.end(),
                           [&](const auto& f) { return f.port == forwardPort(run); });
    }
    bool forwardOpened(int run) const { return forwardOpened(host.forwarding->forwards(), run); }

    // A clean session through the proxy; its frames, each way.
    FrameProxy::Session record()
    {
        proxy.plan({});
        const auto index = proxy.sessions().size();
        const auto run = runSession(0);
        EXPECT_TRUE(run.connected && run.answered) << run.callError.message();
        EXPECT_TRUE(proxy.waitFrames(index, forwardCall + 1, forwardReply + 1));
        auto session = proxy.sessions().at(index);
        EXPECT_EQ(session.phoneToHost.size(), forwardCall + 1) << "the session's frames, phone to host";
        EXPECT_EQ(session.hostToPhone.size(), forwardReply + 1) << "the session's frames, host to phone";
        return session;
    }

    struct Row
    {
        std::string name;
        FrameTamper tamper;
        End end;                 // how the receiving side ends
        std::size_t framesAtEnd; // for auth: the frames it took in, the spoiled one last
        bool connects;           // the phone's connect (handshake and `hello`) succeeds
        bool streamArrives;      // the typed bytes reach the host's terminal
        bool forwardOpens;       // the forwardOpen call reaches the host
        bool answered;           // its reply reaches the phone
    };

    // Runs each row as its own session and checks it; the steady phone is called all along.
    void runTable(const std::vector<Row>& rows, int firstRun)
    {
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0};
        std::atomic<int> failed{0};
        std::thread caller([&] {
            while (!stop.load()) {
                try {
                    (void)steadyConnection->call(CallCase::TmuxList{}, 10s);
                    ++answered;
                } catch (const std::system_error&) {
                    ++failed;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        // A row's ASSERT returns from here early: the caller must still be stopped and joined
        // before the counters it uses go (a thread left joinable would end the whole run).
        struct JoinCaller
        {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~JoinCaller()
            {
                stop.store(true);
                if (thread.joinable()) {
                    thread.join();
                }
            }
        } joinCaller{stop, caller};

        int run = firstRun;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            ++run;
            proxy.plan(row.tamper);
            const auto index = proxy.sessions().size();
            const auto result = runSession(run);
            ASSERT_TRUE(result.hostTap) << "the host never took the connection";
            const auto& receiver =
                row.tamper.direction == ProxyDirection::phoneToHost ? *result.hostTap : *result.phoneTap;
            const auto ending = endingOf(receiver);
            ASSERT_TRUE(ending) << "the receiving side never ended the connection";
            EXPECT_EQ(static_cast<int>(ending->cause), static_cast<int>(causeOf(row.end)))
                << "0 closed by itself, 1 badMessage, 2 end of stream, 3 another error";
            if (row.end == End::auth) {
                EXPECT_EQ(ending->frames, row.framesAtEnd) << "the spoiled frame is the last one taken in";
            }
            EXPECT_TRUE(proxy.sessions().at(index).tamperDone) << "the planned change was made";
            EXPECT_EQ(result.connected, row.connects) << result.callError.message();
            EXPECT_EQ(result.answered, row.answered) << result.callError.message();
            // The host has handled whatever it was going to by the time both ends are closed.
            ASSERT_TRUE(host.waitForStore([&](HostStore&) { return host.server().clientCount() == 1; }))
                << "the attacked connection's client is still held";
            if (row.forwardOpens) {
                EXPECT_TRUE(host.forwarding->waitFor(
                    [&](const auto& forwards) { return forwardOpened(forwards, run); }));
            }
            EXPECT_EQ(streamArrived(run), row.streamArrives);
            EXPECT_EQ(forwardOpened(run), row.forwardOpens);
            EXPECT_NO_THROW((void)steadyConnection->call(CallCase::TmuxList{}, 10s));
        }
        stop.store(true);
        caller.join();
        EXPECT_EQ(failed.load(), 0) << "the other phone was not served throughout";
        EXPECT_GT(answered.load(), 0);
        // No forward of an attacked connection outlives it.
        EXPECT_TRUE(host.forwarding->waitFor([](const auto& forwards) {
            return std::all_of(forwards.begin(), forwards.end(),
                               [](const auto& f) { return f.cancelled || f.closed; });
        }));
        EXPECT_EQ(host.connected().at(steady.deviceId()), 1);
        EXPECT_EQ(host.connected().count(attacked.deviceId()), 0u);
    }

    static FrameTamper flip(ProxyDirection direction, std::size_t frame, std::ptrdiff_t offset,
                            std::uint8_t mask)
    {
        FrameTamper t;
        t.kind = Kind::flip;
        t.direction = direction;
        t.frame = frame;
        t.offset = offset;
        t.mask = mask;
        return t;
    }

    static FrameTamper change(Kind kind, ProxyDirection direction, std::size_t frame)
    {
        FrameTamper t;
        t.kind = kind;
        t.direction = direction;
        t.frame = frame;
        return t;
    }

    HostFixture host;
    std::mutex tapsMutex;
    std::vector<std::shared_ptr<FaultRecord>> hostTaps; // guarded by tapsMutex
    // The attacked phone reaches the host through the proxy and this acceptor, which hands
    // each connection to the host as the listener does, with a watch on its transport.
    test::LinkAcceptor acceptor{
        ioContext().get_executor(),
        [this](std::shared_ptr<LinkTransport> transport) {
            auto tap = std::make_shared<FaultRecord>();
            {
                std::lock_guard lock(tapsMutex);
                hostTaps.push_back(tap);
            }
            return test::withFault(std::move(transport), {FaultPlan::never}, tap);
        },
        [this](std::shared_ptr<Link> link) { host.server().accept(std::move(link), true); }};
    FrameProxy proxy{acceptor.port()};
    HostPhone attacked{"Attacked phone"};
    HostPhone steady{"Steady phone"};
    std::unique_ptr<test::PhoneConnection> steadyConnection;
};

// The length prefix's last byte with one bit flipped, making the frame shorter or longer by
// that bit's value.
std::uint8_t shorterMask(std::size_t length)
{
    const auto low = static_cast<std::uint8_t>(length & 0xFF);
    return static_cast<std::uint8_t>(low & -low);
}
std::uint8_t longerMask(std::size_t length)
{
    const auto low = static_cast<std::uint8_t>(~length & 0xFF);
    return static_cast<std::uint8_t>(low & -low);
}

TEST_F(HostTamperTest, AFlippedByteAnywhereEndsThatConnectionAndDeliversNothing)
{
    const auto recorded = record();
    ASSERT_FALSE(HasFailure());
    const auto toHost = ProxyDirection::phoneToHost;
    const auto toPhone = ProxyDirection::hostToPhone;
    const std::size_t chunkLength = recorded.phoneToHost[streamChunk].size();
    const std::size_t callLength = recorded.phoneToHost[forwardCall].size();
    const std::size_t helloReplyLength = recorded.hostToPhone[helloReply].size();
    // A longer stream chunk reads into the call behind it, which must hold enough bytes.
    ASSERT_LE(longerMask(chunkLength), 4 + callLength);
    ASSERT_NE(shorterMask(chunkLength), 0);
    ASSERT_NE(shorterMask(callLength), 0);
    ASSERT_NE(shorterMask(helloReplyLength), 0);
    ASSERT_LT(recorded.phoneToHost[helloCall].size(), 0x10000u);

    const std::vector<Row> rows = {
        // Phone to host: the first sealed frame, while the frame cap of an unadmitted
        // connection (64 KiB) still holds.
        {"first call, length prefix, high byte", flip(toHost, helloCall, 0, 0xFF), End::badMessage, 0, false,
         false, false, false},
        {"first call, length prefix grown by 64 KiB", flip(toHost, helloCall, 1, 0x01), End::badMessage, 0,
         false, false, false, false},
        {"first call, ciphertext", flip(toHost, helloCall, 4, 0x01), End::auth, 2, false, false, false,
         false},
        {"first call, tag", flip(toHost, helloCall, -1, 0x80), End::auth, 2, false, false, false, false},
        // Phone to host, once admitted (frames up to 48 MiB).
        {"stream chunk, length prefix, high byte", flip(toHost, streamChunk, 0, 0xFF), End::badMessage, 0,
         true, false, false, false},
        {"stream chunk, length prefix one bit shorter",
         flip(toHost, streamChunk, 3, shorterMask(chunkLength)), End::auth, 3, true, false, false, false},
        {"stream chunk, length prefix one bit longer", flip(toHost, streamChunk, 3, longerMask(chunkLength)),
         End::auth, 3, true, false, false, false},
        {"stream chunk, ciphertext", flip(toHost, streamChunk, 4 + 3, 0x20), End::auth, 3, true, false, false,
         false},
        {"stream chunk, first byte of the tag", flip(toHost, streamChunk, -16, 0x01), End::auth, 3, true,
         false, false, false},
        {"call after the chunk, length prefix one bit shorter",
         flip(toHost, forwardCall, 3, shorterMask(callLength)), End::auth, 4, true, true, false, false},
        {"call after the chunk, ciphertext", flip(toHost, forwardCall, 5, 0x04), End::auth, 4, true, true,
         false, false},
        {"call after the chunk, last byte of the tag", flip(toHost, forwardCall, -1, 0x01), End::auth, 4,
         true, true, false, false},
        // Host to phone.
        {"reply to hello, length prefix, high byte", flip(toPhone, helloReply, 0, 0xFF), End::badMessage, 0,
         false, false, false, false},
        {"reply to hello, length prefix one bit shorter",
         flip(toPhone, helloReply, 3, shorterMask(helloReplyLength)), End::auth, 2, false, false, false,
         false},
        {"reply to hello, ciphertext", flip(toPhone, helloReply, 4, 0x01), End::auth, 2, false, false, false,
         false},
        {"reply to hello, tag", flip(toPhone, helloReply, -1, 0x10), End::auth, 2, false, false, false,
         false},
        {"reply to forwardOpen, length prefix, high byte", flip(toPhone, forwardReply, 0, 0xFF),
         End::badMessage, 0, true, true, true, false},
        {"reply to forwardOpen, ciphertext", flip(toPhone, forwardReply, 4 + 2, 0x40), End::auth, 3, true,
         true, true, false},
        {"reply to forwardOpen, tag", flip(toPhone, forwardReply, -8, 0x02), End::auth, 3, true, true, true,
         false},
    };
    runTable(rows, 0);
}

TEST_F(HostTamperTest, ReplayedReorderedDroppedOrTruncatedFramesEndThatConnection)
{
    const auto recorded = record();
    ASSERT_FALSE(HasFailure());
    const auto toHost = ProxyDirection::phoneToHost;
    const auto toPhone = ProxyDirection::hostToPhone;

    FrameTamper oldChunk = change(Kind::replace, toHost, streamChunk);
    oldChunk.replacement = recorded.phoneToHost[streamChunk];
    FrameTamper oldFirstCall = change(Kind::replace, toHost, helloCall);
    oldFirstCall.replacement = recorded.phoneToHost[helloCall];
    FrameTamper oldReply = change(Kind::replace, toPhone, forwardReply);
    oldReply.replacement = recorded.hostToPhone[forwardReply];
    // The host's own reply to hello, sent back to it in place of the stream chunk.
    FrameTamper reflectedToHost = change(Kind::reflect, toHost, streamChunk);
    reflectedToHost.source = helloReply;
    // The phone's forwardOpen call, sent back to it in place of the reply.
    FrameTamper reflectedToPhone = change(Kind::reflect, toPhone, forwardReply);
    reflectedToPhone.source = forwardCall;

    const std::vector<Row> rows = {
        {"a stream chunk sent twice: the first copy counts", change(Kind::duplicate, toHost, streamChunk),
         End::auth, 4, true, true, false, false},
        {"a reply sent twice: the first copy counts", change(Kind::duplicate, toPhone, forwardReply),
         End::auth, 4, true, true, true, true},
        {"the first call of an earlier connection replayed", oldFirstCall, End::auth, 2, false, false, false,
         false},
        {"a stream chunk of an earlier connection replayed", oldChunk, End::auth, 3, true, false, false,
         false},
        {"a reply of an earlier connection replayed", oldReply, End::auth, 3, true, true, true, false},
        {"the host's own frame reflected back to it", reflectedToHost, End::auth, 3, true, false, false,
         false},
        {"the phone's own frame reflected back to it", reflectedToPhone, End::auth, 3, true, true, true,
         false},
        {"two frames swapped", change(Kind::swapWithNext, toHost, streamChunk), End::auth, 3, true, false,
         false, false},
        {"a frame dropped: the next one does not open", change(Kind::drop, toHost, streamChunk), End::auth, 3,
         true, false, false, false},
        {"the first call cut short, then the stream ends", change(Kind::truncateAndEnd, toHost, helloCall),
         End::endOfStream, 0, false, false, false, false},
        {"a stream chunk cut short, then the stream ends", change(Kind::truncateAndEnd, toHost, streamChunk),
         End::endOfStream, 0, true, false, false, false},
        {"a reply cut short, then the stream ends", change(Kind::truncateAndEnd, toPhone, forwardReply),
         End::endOfStream, 0, true, true, true, false},
    };
    runTable(rows, 100);
}

// A frame cut short that never completes holds the receiving link in the middle of a body: the
// silence limit ends it, since nothing it reads counts as heard.
class HostTamperSilenceTest : public HostTamperTest
{
protected:
    HostTamperSilenceTest() : HostTamperTest(config()) {}
    static HostFixture::Config config()
    {
        HostFixture::Config c;
        c.acceptTiming.peer.pingInterval = 300ms;
        c.acceptTiming.peer.silenceLimit = 900ms;
        return c;
    }
};

TEST_F(HostTamperSilenceTest, AFrameCutShortThatNeverCompletesIsClosedAtTheSilenceLimit)
{
    proxy.plan(change(Kind::truncateAndStall, ProxyDirection::phoneToHost, helloCall));
    const auto result = runSession(1, 2s);
    ASSERT_TRUE(result.hostTap);
    const auto ending = endingOf(*result.hostTap);
    ASSERT_TRUE(ending);
    // Closed by the host itself, with only the hello taken in, and not before the limit.
    EXPECT_EQ(ending->cause, Ending::Cause::closedByOwner);
    EXPECT_EQ(ending->frames, 1u);
    EXPECT_GE(ending->at - result.started, 900ms);
    EXPECT_FALSE(result.connected);
    EXPECT_TRUE(host.waitForStore([&](HostStore&) { return host.server().clientCount() == 1; }));
    EXPECT_NO_THROW((void)steadyConnection->call(CallCase::TmuxList{}, 10s));
}

} // namespace
} // namespace lw
