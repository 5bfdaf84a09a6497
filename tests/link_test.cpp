// The length-prefixed link against a real loopback server that writes exact byte sequences:
// frames are delivered whole and in order, limits are inclusive, a frame cut short is never
// delivered in part, and onClose runs exactly once with the first cause. Also the link's own
// sending (order, framing, the outbound bound), its connect failures and its lifetime.

#include "kit/link/link.h"
#include "platform/mdns.h"
#include "tests/support/io_threads.h"
#include "tests/support/link_probe.h"
#include "tests/support/loopback.h"
#include "tests/support/memory_link.h"
#include "tests/support/process.h"

#include <barrier>
#include <deque>
#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <numeric>
#include <gtest/gtest.h>
#include <thread>
#include <utility>

namespace lw {
namespace {

using namespace nettest;

Bytes filled(std::size_t size, std::uint8_t seed = 0)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    }
    return bytes;
}

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Waits until everything posted to the link's strand so far has run.
void drainStrand(const Link& link)
{
    std::promise<void> drained;
    boost::asio::post(link.executor(), [&] { drained.set_value(); });
    drained.get_future().wait();
}

// A connected pair: our link on one end, a raw loopback socket on the other.
struct LinkedPair
{
    explicit LinkedPair(IoThreads& io, std::size_t maxFrame = Link::maxFrame)
    {
        link = Link::connect(io.executor(), "127.0.0.1", server.port());
        link->setMaxFrame(maxFrame);
        probe.attach(link);
        link->start();
        auto accepted = server.accept();
        if (accepted) {
            peer = std::move(*accepted);
        }
    }

    LoopbackServer server;
    std::shared_ptr<Link> link;
    LinkProbe probe;
    Connection peer{-1};
};

enum class Then
{
    stayOpen,
    end,
    reset
};
enum class Closes
{
    no,
    withoutError,
    badMessage,
    withError
};

struct FramingCase
{
    const char* name;
    Bytes wire;
    Then then = Then::stayOpen;
    std::vector<Bytes> frames;
    Closes closes = Closes::no;
    std::size_t maxFrame = Link::maxFrame;
    bool byteByByte = false;
};

TEST(LinkFraming, DeliversWholeFramesAndClosesOnceWithTheFirstCause)
{
    const Bytes lowered = filled(64 * 1024, 7);
    const FramingCase cases[] = {
        {"a zero-length frame is delivered and reading goes on",
         joined({header(0), lengthPrefixed(bytesOf("hi"))}),
         Then::stayOpen,
         {{}, bytesOf("hi")}},
        {"frames split byte by byte arrive whole",
         joined({lengthPrefixed(bytesOf("abc")), header(0), lengthPrefixed(bytesOf("defg"))}),
         Then::stayOpen,
         {bytesOf("abc"), {}, bytesOf("defg")},
         Closes::no,
         Link::maxFrame,
         true},
        {"end of stream right after a frame delivers it, then closes without error",
         lengthPrefixed(bytesOf("abc")),
         Then::end,
         {bytesOf("abc")},
         Closes::withoutError},
        {"end of stream right after an empty frame", header(0), Then::end, {{}}, Closes::withoutError},
        {"end of stream inside a header delivers nothing", Bytes{0, 0}, Then::end, {}, Closes::withoutError},
        {"end of stream right after a header delivers nothing",
         header(5),
         Then::end,
         {},
         Closes::withoutError},
        {"end of stream inside a body delivers no part of it",
         joined({header(5), bytesOf("ab")}),
         Then::end,
         {},
         Closes::withoutError},
        {"a whole frame, then a cut one: only the whole one",
         joined({lengthPrefixed(bytesOf("ok")), header(9), bytesOf("cut")}),
         Then::end,
         {bytesOf("ok")},
         Closes::withoutError},
        {"a reset inside a body is an error and delivers no part of it",
         joined({header(10), bytesOf("abc")}),
         Then::reset,
         {},
         Closes::withError},
        {"one above the maximum closes with badMessage from the header alone",
         header(Link::maxFrame + 1),
         Then::stayOpen,
         {},
         Closes::badMessage},
        {"the largest header closes with badMessage",
         header(0xFFFFFFFF),
         Then::stayOpen,
         {},
         Closes::badMessage},
        {"a frame after a bad header is never delivered",
         joined({header(Link::maxFrame + 1), lengthPrefixed(bytesOf("x"))}),
         Then::stayOpen,
         {},
         Closes::badMessage},
        {"a lowered limit accepts exactly its size",
         lengthPrefixed(lowered),
         Then::stayOpen,
         {lowered},
         Closes::no,
         lowered.size()},
        {"one above a lowered limit closes with badMessage",
         header(64 * 1024 + 1),
         Then::stayOpen,
         {},
         Closes::badMessage,
         64 * 1024},
    };

    IoThreads io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedPair pair(io, c.maxFrame);
        ASSERT_GE(pair.peer.fd(), 0);
        ASSERT_TRUE(pair.probe.waitReady());
        if (c.byteByByte) {
            pair.peer.noDelay();
            pair.peer.writeEachByte(c.wire);
        } else {
            pair.peer.write(c.wire);
        }

        if (c.then == Then::end) {
            pair.peer.shutdownWrite();
        } else if (c.then == Then::reset) {
            pair.peer.reset();
        }

        if (c.closes == Closes::no) {
            // A sentinel frame after the expected ones proves the link kept reading.
            pair.peer.write(lengthPrefixed(bytesOf("sentinel")));
            ASSERT_TRUE(pair.probe.waitFrames(c.frames.size() + 1));
            auto seen = pair.probe.seen();
            EXPECT_EQ(seen.closes, 0);
            seen.frames.pop_back();
            EXPECT_EQ(seen.frames, c.frames);
        } else {
            ASSERT_TRUE(pair.probe.waitClosed());
            const auto seen = pair.probe.seen();
            EXPECT_EQ(seen.frames, c.frames);
            EXPECT_EQ(seen.closes, 1);
            EXPECT_FALSE(seen.frameAfterClose);
            ASSERT_TRUE(seen.closeError.has_value());
            switch (c.closes) {
            case Closes::withoutError:
                EXPECT_FALSE(*seen.closeError) << seen.closeError->message();
                break;
            case Closes::badMessage:
                EXPECT_EQ(*seen.closeError, LinkError::badMessage);
                // The link closes its side too.
                EXPECT_TRUE(pair.peer.waitForEnd());
                break;
            case Closes::withError:
                EXPECT_EQ(*seen.closeError, std::errc::connection_reset) << seen.closeError->message();
                break;
            case Closes::no:
                break;
            }
            EXPECT_TRUE(pair.link->closed());
        }
        EXPECT_FALSE(pair.probe.seen().callbackOffStrand);
    }
}

TEST(LinkFraming, AcceptsAFrameOfExactlyTheMaximum)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    const Bytes largest = filled(Link::maxFrame, 3);
    pair.peer.write(lengthPrefixed(largest));
    pair.peer.shutdownWrite();

    ASSERT_TRUE(pair.probe.waitClosed(std::chrono::seconds{60}));
    const auto seen = pair.probe.seen();
    ASSERT_EQ(seen.frames.size(), 1u);
    EXPECT_TRUE(seen.frames[0] == largest);
    EXPECT_FALSE(*seen.closeError);
}

TEST(LinkSending, FramesLeaveWholeAndInTheOrderSendWasCalled)
{
    IoThreads io(4);
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());

    // One thread: sizes across the header's byte boundaries, empty frames included.
    const std::size_t sizes[] = {0, 1, 255, 256, 65535, 65536, 70000, 0, 3};
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(filled(sizes[i], static_cast<std::uint8_t>(i)));
        pair.link->send(sent.back());
    }
    for (const auto& expected : sent) {
        const auto frame = pair.peer.readFrame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(*frame == expected);
    }

    // Several threads at once: each thread's frames keep their order.
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::barrier start(threads);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t) {
        senders.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                pair.link->send({static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i)});
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    int next[threads] = {};
    for (int n = 0; n < threads * perThread; ++n) {
        const auto frame = pair.peer.readFrame();
        ASSERT_TRUE(frame.has_value());
        ASSERT_EQ(frame->size(), 3u);
        const int t = (*frame)[0];
        ASSERT_LT(t, threads);
        EXPECT_EQ(((*frame)[1] << 8) | (*frame)[2], next[t]++);
    }
}

TEST(LinkSending, FramesSentBeforeTheConnectionIsReadyLeaveOnceItIs)
{
    IoThreads io;
    LoopbackServer server;
    auto link = Link::connect(io.executor(), "127.0.0.1", server.port());
    LinkProbe probe;
    probe.attach(link);
    link->send(bytesOf("early"));
    link->start();
    auto peer = server.accept();
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->readFrame(), bytesOf("early"));
}

TEST(LinkSending, APeerThatStopsReadingClosesTheLinkOnceTheQueueIsFull)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    // The peer never reads: the kernel's buffers fill, then the link's queue.
    const Bytes chunk = filled(4 * 1024 * 1024);
    const std::size_t enough = Link::maxQueuedBytes / chunk.size() + 64;
    for (std::size_t i = 0; i < enough && !pair.link->closed(); ++i) {
        pair.link->send(chunk);
        if (i % 8 == 7) {
            drainStrand(*pair.link); // keeps the test's own memory to the link's queue and a few chunks
        }
    }
    ASSERT_TRUE(pair.probe.waitClosed(std::chrono::seconds{60}));
    EXPECT_EQ(*pair.probe.seen().closeError, LinkError::sendQueueFull);
}

// Answers `fn()` run on the link's strand.
template <class F>
auto onStrand(const Link& link, F fn)
{
    std::promise<decltype(fn())> result;
    boost::asio::post(link.executor(), [&] { result.set_value(fn()); });
    return result.get_future().get();
}

// While more than a few MiB wait to be written the link is over its high mark, until the other
// end has taken most of it; it reads the other end's frames all the while (a slow phone's pings
// must be heard), and stops only while its owner pauses reading. Its progress follows what the
// other end reads, not only the writes that complete.
TEST(LinkSending, AFullQueueIsOverItsMarkYetReadsOnUntilItsOwnerPausesReading)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    constexpr int frames = 8;
    const Bytes chunk = filled(4 * 1024 * 1024);
    for (int i = 0; i < frames; ++i) {
        pair.link->send(chunk);
    }
    drainStrand(*pair.link);
    EXPECT_TRUE(onStrand(*pair.link, [&] { return pair.link->overHighMark(); }));
    // The socket may have taken the first frames already; what waits is counted whole frames.
    const auto [unwritten, framesLeft] = onStrand(*pair.link, [&] {
        return std::pair(pair.link->bytesUnwritten(), pair.link->framesUnwritten());
    });
    EXPECT_GT(unwritten, Link::queueHighMark);
    EXPECT_EQ(unwritten, framesLeft * chunk.size());

    pair.peer.write(lengthPrefixed(bytesOf("one")));
    ASSERT_TRUE(pair.probe.waitFor([](const LinkProbe::Seen& s) { return s.frames.size() == 1; }))
        << "stopped reading because its queue was full";

    onStrand(*pair.link, [&] {
        pair.link->pauseReading(true);
        return true;
    });
    pair.peer.write(joined({lengthPrefixed(bytesOf("two")), lengthPrefixed(bytesOf("three"))}));
    std::this_thread::sleep_for(std::chrono::milliseconds{300});
    EXPECT_EQ(pair.probe.seen().frames.size(), 1u) << "read on while paused";
    EXPECT_TRUE(onStrand(*pair.link, [&] { return pair.link->readPaused(); }));

    // A little read by the other end shows as progress.
    const auto progress = onStrand(*pair.link, [&] { return pair.link->outboundProgress(); });
    ASSERT_TRUE(pair.peer.read(512 * 1024, std::chrono::seconds{30}));
    EXPECT_TRUE(nettest::waitUntil(
        [&] { return onStrand(*pair.link, [&] { return pair.link->outboundProgress(); }) > progress; },
        std::chrono::seconds{10}));

    onStrand(*pair.link, [&] {
        pair.link->pauseReading(false);
        return true;
    });
    ASSERT_TRUE(pair.probe.waitFor([](const LinkProbe::Seen& s) { return s.frames.size() == 3; }));
    EXPECT_EQ(pair.probe.seen().frames.back(), bytesOf("three"));

    ASSERT_TRUE(pair.peer.read(frames * (chunk.size() + 4) - 512 * 1024, std::chrono::seconds{30}));
    EXPECT_TRUE(nettest::waitUntil(
        [&] { return onStrand(*pair.link, [&] { return pair.link->framesUnwritten(); }) == 0; },
        std::chrono::seconds{10}));
    EXPECT_FALSE(onStrand(*pair.link, [&] { return pair.link->overHighMark(); }));
    EXPECT_EQ(onStrand(*pair.link, [&] { return pair.link->bytesUnwritten(); }), 0u);
}

// A stalled queue is told by its progress. A socket counts bytes as they leave, so a frame being
// written needs no extra time; a transport that counts whole frames only (the relay's WebSocket,
// here one in memory) shows nothing while a large frame goes out, and gets the time it takes at
// a slow pace.
TEST(LinkSending, OnlyATransportCountingWholeFramesGetsTimeForTheFrameItWrites)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    pair.link->send(filled(4 * 1024 * 1024));
    drainStrand(*pair.link);
    EXPECT_EQ(onStrand(*pair.link, [&] { return pair.link->stallAllowance(); }),
              std::chrono::steady_clock::duration{});

    auto memory = test::makeMemoryLinkPair(io.executor());
    EXPECT_EQ(onStrand(*memory.b, [&] { return memory.b->stallAllowance(); }), std::chrono::steady_clock::duration{})
        << "nothing waits to be written";
    memory.b->send(filled(4 * 1024 * 1024)); // unstarted: it waits
    drainStrand(*memory.b);
    EXPECT_EQ(onStrand(*memory.b, [&] { return memory.b->stallAllowance(); }),
              std::chrono::seconds(4 * 1024 * 1024 / Link::slowPace));
    memory.a->close();
    memory.b->close();
}

// The owner learns when each frame has left the link's queue: only once the other end takes
// it, in the order sent, and never for a frame dropped by the close.
TEST(LinkSending, EachFrameIsReportedWrittenOnceTheOtherEndTakesItInOrder)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    auto written = std::make_shared<std::mutex>();
    auto order = std::make_shared<std::vector<int>>();
    const auto count = [&] {
        std::lock_guard lock(*written);
        return order->size();
    };
    // More than the kernel's buffers of both sockets hold, since the other end reads nothing yet.
    constexpr int frames = 16;
    const Bytes chunk = filled(4 * 1024 * 1024);
    for (int i = 0; i < frames; ++i) {
        pair.link->send(chunk, [written, order, i] {
            std::lock_guard lock(*written);
            order->push_back(i);
        });
    }
    drainStrand(*pair.link);
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    drainStrand(*pair.link);
    EXPECT_LT(count(), static_cast<std::size_t>(frames)) << "frames nobody took were reported written";

    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(pair.peer.readFrame(std::chrono::seconds{30}));
    }
    ASSERT_TRUE(waitUntil([&] { return count() == static_cast<std::size_t>(frames); }, std::chrono::seconds{10}));
    std::vector<int> expected(frames);
    std::iota(expected.begin(), expected.end(), 0);
    {
        std::lock_guard lock(*written);
        EXPECT_EQ(*order, expected);
    }

    pair.link->close();
    ASSERT_TRUE(pair.probe.waitClosed());
    bool late = false;
    pair.link->send(bytesOf("after the close"), [&late] { late = true; });
    drainStrand(*pair.link);
    EXPECT_FALSE(late);
}

// An owner that sends from where it hears that frames left the queue (a reply that waited for
// room goes out then): each frame it sends there leaves once, whole, in order, and never in a
// second write beside the one already on the socket.
TEST(LinkSending, FramesSentAsTheQueueMovesLeaveOnceWholeAndInOrder)
{
    IoThreads io;
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());
    // Frames of several megabytes: each write takes many pieces, so two writes at once would
    // interleave on the wire.
    const std::vector<Bytes> sent = {filled(3 * 1024 * 1024, 1), filled(2 * 1024 * 1024, 2),
                                     filled(5 * 1024 * 1024, 3), filled(10, 4)};
    auto waiting = std::make_shared<std::deque<Bytes>>(sent.begin() + 1, sent.end());
    onStrand(*pair.link, [&] {
        Link* link = pair.link.get(); // the link clears its handlers when it closes
        link->setOnQueueMoved([link, waiting] {
            if (!waiting->empty()) {
                link->sendNow(std::move(waiting->front()));
                waiting->pop_front();
            }
        });
        link->sendNow(sent.front());
        return true;
    });
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto frame = pair.peer.readFrame(std::chrono::seconds{30});
        ASSERT_TRUE(frame.has_value()) << "frame " << i;
        ASSERT_EQ(frame->size(), sent[i].size()) << "frame " << i;
        EXPECT_TRUE(*frame == sent[i]) << "frame " << i << " differs";
    }
    pair.link->send(bytesOf("last"));
    EXPECT_EQ(pair.peer.readFrame(), bytesOf("last")) << "a frame left twice";
    EXPECT_FALSE(pair.link->closed());
}

TEST(LinkClosing, CloseFromTwoThreadsCallsOnCloseOnceAndLaterSendsAreDropped)
{
    IoThreads io(4);
    LinkedPair pair(io);
    ASSERT_TRUE(pair.probe.waitReady());

    std::barrier start(2);
    std::thread a([&] {
        start.arrive_and_wait();
        pair.link->close();
    });
    std::thread b([&] {
        start.arrive_and_wait();
        pair.link->close();
    });
    a.join();
    b.join();
    ASSERT_TRUE(pair.probe.waitClosed());
    pair.link->send(bytesOf("too late"));
    pair.link->close();

    // The peer sees the connection end with no frame on it.
    EXPECT_EQ(pair.peer.readFrame(), std::nullopt);
    drainStrand(*pair.link);
    const auto seen = pair.probe.seen();
    EXPECT_EQ(seen.closes, 1);
    EXPECT_FALSE(*seen.closeError);
    EXPECT_TRUE(pair.link->closed());
}

TEST(LinkClosing, AnEndOfStreamRacingCloseStillCallsOnCloseOnce)
{
    IoThreads io(4);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        LinkedPair pair(io);
        ASSERT_TRUE(pair.probe.waitReady());
        pair.peer.close();
        pair.link->close();
        ASSERT_TRUE(pair.probe.waitClosed());
        // A second close afterwards, then a frame's worth of time on the strand.
        pair.link->close();
        drainStrand(*pair.link);
        EXPECT_EQ(pair.probe.seen().closes, 1);
    }
}

TEST(LinkConnecting, ARefusedConnectionClosesWithThatErrorAndIsNeverReady)
{
    IoThreads io;
    auto link = Link::connect(io.executor(), "127.0.0.1", unusedLoopbackPort());
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitClosed());
    const auto seen = probe.seen();
    EXPECT_EQ(seen.ready, 0);
    EXPECT_EQ(*seen.closeError, std::errc::connection_refused) << seen.closeError->message();
}

TEST(LinkConnecting, AConnectionThatIsNeverAnsweredTimesOut)
{
    IoThreads io;
    // A listener with a backlog of one whose queue is already full answers no further
    // connection attempt: the SYN is dropped and connect() hangs.
    LoopbackServer server(0);
    std::vector<Connection> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(startConnectLoopback(server.port()));
    }
    auto link = Link::connect(io.executor(), "127.0.0.1", server.port(), std::chrono::milliseconds{300});
    LinkProbe probe;
    probe.attach(link);
    const auto started = std::chrono::steady_clock::now();
    link->start();
    ASSERT_TRUE(probe.waitClosed());
    const auto seen = probe.seen();
    if (seen.closeError && *seen.closeError != std::errc::timed_out) {
        GTEST_SKIP() << "this network stack answers connections beyond a full backlog: "
                     << seen.closeError->message();
    }
    EXPECT_EQ(seen.ready, 0);
    EXPECT_EQ(*seen.closeError, std::errc::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds{300});
}

TEST(LinkConnecting, ReachesAServiceEndpointAndKeepsTheConnectionAlive)
{
    IoThreads io;
    LoopbackServer server;
    const mdns::ServiceEndpoint endpoint{"Test Host",       "_lanternwick._tcp", "local",      1,
                                         "test-host.local", "127.0.0.1",         server.port()};
    auto link = Link::connect(io.executor(), endpoint);
    EXPECT_EQ(link->label(), Link::connectedLabel);
    LinkProbe probe;
    probe.attach(link);
    link->start();
    ASSERT_TRUE(probe.waitReady());
    auto peer = server.accept();
    ASSERT_TRUE(peer.has_value());
    link->send(bytesOf("over the endpoint"));
    EXPECT_EQ(peer->readFrame(), bytesOf("over the endpoint"));

    // The first keep-alive probe is due within 15 s of idle time, not the system's two hours.
    if (!haveProgram("ss")) {
        GTEST_SKIP() << "ss is not installed: the keep-alive timer cannot be read";
    }
    const auto keepAlive = keepAliveSeconds(server.port(), false);
    ASSERT_TRUE(keepAlive.has_value());
    EXPECT_LE(*keepAlive, 15);
}

TEST(LinkLifetime, ALinkNobodyHoldsClosesItsConnectionAndCallsNothing)
{
    IoThreads io;
    LoopbackServer server;
    LinkProbe probe;
    {
        auto link = Link::connect(io.executor(), "127.0.0.1", server.port());
        probe.attach(link);
        link->start();
        ASSERT_TRUE(probe.waitReady());
    }
    auto peer = server.accept();
    ASSERT_TRUE(peer.has_value());
    peer->write(lengthPrefixed(bytesOf("anyone?")));
    EXPECT_TRUE(peer->waitForEnd());
    const auto seen = probe.seen();
    EXPECT_TRUE(seen.frames.empty());
    EXPECT_EQ(seen.closes, 0);
}

} // namespace
} // namespace lw
