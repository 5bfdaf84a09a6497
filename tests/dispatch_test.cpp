// Proves the dispatch layer's promises: serial order and exclusion on both kinds of serial queue,
// sync semantics, delays that never fire early, timers that repeat, stop and die safely, orderly
// destruction, the main queue's place off the I/O pool, and that would-be deadlocks abort loudly.
// Every wait is on an event with a deadline; nothing sleeps.

#include "platform/dispatch.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: only a broken queue gets near it, and a loaded CI machine under the sanitizers is slow.
constexpr auto deadline = 10s;

template <class T>
T await(std::future<T>& future)
{
    if (future.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "timed out waiting for the queue";
        throw std::runtime_error("timed out");
    }
    return future.get();
}

struct QueueKind
{
    const char* name;
    Queue::Thread thread;
};
constexpr QueueKind serialKinds[] = {
    {"strand on the blocking pool", Queue::Thread::pool},
    {"dedicated thread", Queue::Thread::dedicated},
};

TEST(Queue, RunsWorkFromManyProducersOneAtATimeInEachProducersOrder)
{
    constexpr int producers = 6;
    constexpr int perProducer = 400;
    for (const auto& kind : serialKinds) {
        SCOPED_TRACE(kind.name);
        std::vector<std::vector<int>> seen(producers); // touched only on the queue
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::promise<void> done;
        {
            Queue queue("lwk.test.order", kind.thread);
            std::atomic<int> finished{0};
            std::vector<std::thread> threads;
            for (int p = 0; p < producers; ++p) {
                threads.emplace_back([&, p] {
                    for (int i = 0; i < perProducer; ++i) {
                        queue.async([&, p, i] {
                            if (inside.fetch_add(1) != 0) {
                                overlapped = true;
                            }
                            seen[p].push_back(i);
                            inside.fetch_sub(1);
                            if (finished.fetch_add(1) + 1 == producers * perProducer) {
                                done.set_value();
                            }
                        });
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            auto future = done.get_future();
            await(future);
        }
        EXPECT_FALSE(overlapped) << "two items ran at the same time";
        for (int p = 0; p < producers; ++p) {
            std::vector<int> expected(perProducer);
            for (int i = 0; i < perProducer; ++i) {
                expected[i] = i;
            }
            EXPECT_EQ(seen[p], expected) << "producer " << p;
        }
    }
}

TEST(Queue, SyncRunsAfterEarlierWorkAndReturnsTheValue)
{
    for (const auto& kind : serialKinds) {
        SCOPED_TRACE(kind.name);
        Queue queue("lwk.test.sync", kind.thread);
        std::vector<int> order;
        std::promise<void> gate;
        auto gateOpen = gate.get_future().share();
        queue.async([&, gateOpen] {
            gateOpen.wait(); // holds the queue until the sync below is already waiting behind it
            order.push_back(1);
        });
        std::thread opener([&] { gate.set_value(); });
        const int value = queue.sync([&] {
            order.push_back(2);
            return 42;
        });
        opener.join();
        EXPECT_EQ(value, 42);
        EXPECT_EQ(order, (std::vector<int>{1, 2}));

        auto owned = queue.sync([] { return std::make_unique<int>(7); }); // move-only results
        EXPECT_EQ(*owned, 7);
        EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("from the queue"); }),
                     std::runtime_error);
        queue.sync([] {}); // the queue still runs after work that threw through sync
    }
}

TEST(Queue, SyncFromManyThreadsEachSeesItsOwnWorkDone)
{
    Queue queue("lwk.test.sync-many", Queue::Thread::dedicated);
    int counter = 0; // touched only on the queue
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const int before = queue.sync([&] { return counter++; });
                const int after = queue.sync([&] { return counter; });
                if (after <= before) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(queue.sync([&] { return counter; }), 8 * 200);
}

TEST(Queue, IsCurrentOnlyWhileRunningOnThatQueue)
{
    Queue a("lwk.test.a");
    Queue b("lwk.test.b", Queue::Thread::dedicated);
    EXPECT_FALSE(a.isCurrent());
    EXPECT_TRUE(a.sync([&] { return a.isCurrent() && !b.isCurrent(); }));
    // Inside a sync hop from a onto b, the code runs on b.
    EXPECT_TRUE(a.sync([&] { return b.sync([&] { return b.isCurrent() && !a.isCurrent(); }); }));
    EXPECT_TRUE(Queue::global().sync([&] { return Queue::global().isCurrent() && !a.isCurrent(); }));
    EXPECT_FALSE(Queue::global().isCurrent());
}

TEST(Queue, GlobalQueueRunsWorkConcurrently)
{
    // Each item waits for the other to start: only a concurrent queue finishes both. The
    // promises are shared with the items, which outlive this test when a wait below fails.
    struct Meeting
    {
        std::promise<void> firstStarted;
        std::promise<void> secondStarted;
        std::promise<bool> firstSawSecond;
        std::promise<bool> secondSawFirst;
    };
    const auto meeting = std::make_shared<Meeting>();
    auto first = meeting->firstStarted.get_future().share();
    auto second = meeting->secondStarted.get_future().share();
    Queue::global().async([meeting, second] {
        meeting->firstStarted.set_value();
        meeting->firstSawSecond.set_value(second.wait_for(deadline) == std::future_status::ready);
    });
    Queue::global().async([meeting, first] {
        meeting->secondStarted.set_value();
        meeting->secondSawFirst.set_value(first.wait_for(deadline) == std::future_status::ready);
    });
    auto a = meeting->firstSawSecond.get_future();
    auto b = meeting->secondSawFirst.get_future();
    EXPECT_TRUE(await(a));
    EXPECT_TRUE(await(b));
}

TEST(Queue, AfterNeverFiresEarlyAndRunsOnTheQueue)
{
    struct Case
    {
        const char* name;
        Queue* queue;
        Clock::duration delay;
    };
    Queue pooled("lwk.test.after");
    Queue dedicated("lwk.test.after-thread", Queue::Thread::dedicated);
    const Case cases[] = {
        {"pool queue", &pooled, 40ms},        {"dedicated queue", &dedicated, 25ms},
        {"main queue", &Queue::main(), 30ms}, {"global queue", &Queue::global(), 20ms},
        {"no delay", &pooled, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the work, which outlives this test when the wait fails (the main and
        // global queues live as long as the process).
        auto fired = std::make_shared<std::promise<std::pair<Clock::time_point, bool>>>();
        const auto start = Clock::now();
        c.queue->after(c.delay, [fired, queue = c.queue] {
            fired->set_value({Clock::now(), queue->isCurrent()});
        });
        auto future = fired->get_future();
        const auto [when, onQueue] = await(future);
        EXPECT_GE(when - start, c.delay);
        EXPECT_TRUE(onQueue);
    }
}

TEST(Queue, DestructionRunsSubmittedWorkAndDiscardsDelayedWork)
{
    for (const auto& kind : serialKinds) {
        SCOPED_TRACE(kind.name);
        int ran = 0;
        auto sentinel = std::make_shared<int>(0);
        std::weak_ptr<int> watch = sentinel;
        std::atomic<bool> delayedRan{false};
        // The queue is held busy until well after its destructor starts, so a destructor that
        // does not wait returns before the work has run. The gate is shared with the global
        // queue's work, which outlives this test when the wait below fails.
        struct Gate
        {
            std::promise<void> open;
            std::promise<void> opened;
        };
        const auto gate = std::make_shared<Gate>();
        auto gateOpen = gate->open.get_future().share();
        {
            Queue queue("lwk.test.teardown", kind.thread);
            queue.after(1h, [&delayedRan, sentinel] { delayedRan = true; });
            sentinel.reset();
            Queue::global().after(30ms, [gate] {
                gate->open.set_value();
                gate->opened.set_value();
            });
            queue.async([gateOpen] { gateOpen.wait(); });
            for (int i = 0; i < 100; ++i) {
                queue.async([&ran] { ++ran; });
            }
        }
        EXPECT_EQ(ran, 100) << "work submitted before destruction must run";
        auto opened = gate->opened.get_future();
        await(opened);
        EXPECT_FALSE(delayedRan);
        EXPECT_TRUE(watch.expired()) << "the delayed function must be destroyed with the queue";
    }
}

// An owner whose last reference is dropped by its own queue's work: the queue is destroyed from
// that work and must neither deadlock nor touch freed memory.
struct SelfOwned : std::enable_shared_from_this<SelfOwned>
{
    explicit SelfOwned(Queue::Thread thread, std::promise<void>& destroyed)
        : m_destroyed(destroyed), m_queue("lwk.test.self", thread)
    {
    }
    ~SelfOwned() { m_destroyed.set_value(); }
    void releaseLater(std::shared_ptr<SelfOwned> self)
    {
        m_queue.async([keep = std::move(self)]() mutable { keep.reset(); });
    }
    std::promise<void>& m_destroyed;
    Queue m_queue;
};

TEST(Queue, DestroyedFromItsOwnWorkWithoutDeadlock)
{
    for (const auto& kind : serialKinds) {
        SCOPED_TRACE(kind.name);
        std::promise<void> destroyed;
        auto owner = std::make_shared<SelfOwned>(kind.thread, destroyed);
        owner->releaseLater(owner);
        owner.reset();
        auto future = destroyed.get_future();
        await(future);
    }
}

TEST(Queue, CreatedAndDestroyedManyTimesWithWorkInFlight)
{
    for (int round = 0; round < 150; ++round) {
        const auto thread = round % 2 == 0 ? Queue::Thread::pool : Queue::Thread::dedicated;
        std::atomic<int> ticks{0};
        Queue queue("lwk.test.churn", thread);
        Timer timer(
            queue, 1ms, [&] { ++ticks; }, 0ms);
        std::thread producer([&] {
            for (int i = 0; i < 5; ++i) {
                queue.async([&ticks] { ++ticks; });
                queue.after(std::chrono::microseconds(100 * i), [&ticks] { ++ticks; });
                queue.after(1h, [&ticks] { ++ticks; });
            }
        });
        producer.join();
        if (round % 3 == 0) {
            queue.sync([] {});
        }
        // The timer goes first, then the queue with its work still in flight.
    }
}

TEST(IoPool, HandsOutItsContextsInTurnEachOnAThreadOfItsOwn)
{
    const auto threadOf = [](boost::asio::io_context& context) {
        // Shared with the work: the pool outlives this test, and the wait may give up first.
        auto ran = std::make_shared<std::promise<std::thread::id>>();
        boost::asio::post(context, [ran] { ran->set_value(std::this_thread::get_id()); });
        auto future = ran->get_future();
        return future.wait_for(10s) == std::future_status::ready ? future.get() : std::thread::id{};
    };
    // At most four contexts: eight turns go round at least twice.
    std::vector<boost::asio::io_context*> turns;
    for (int i = 0; i < 8; ++i) {
        turns.push_back(&nextIoContext());
    }
    std::vector<boost::asio::io_context*> distinct;
    for (auto* context : turns) {
        if (std::find(distinct.begin(), distinct.end(), context) == distinct.end()) {
            distinct.push_back(context);
        }
    }
    ASSERT_GE(distinct.size(), 2u);
    ASSERT_LE(distinct.size(), 4u);
    for (std::size_t i = distinct.size(); i < turns.size(); ++i) {
        EXPECT_EQ(turns[i], turns[i - distinct.size()]) << "turn " << i;
    }

    std::vector<std::thread::id> threads;
    for (auto* context : distinct) {
        EXPECT_TRUE(isIoPoolContext(*context));
        const auto thread = threadOf(*context);
        ASSERT_NE(thread, std::thread::id{});
        EXPECT_EQ(threadOf(*context), thread) << "a context's work stays on its one thread";
        EXPECT_EQ(std::count(threads.begin(), threads.end(), thread), 0) << "two contexts share a thread";
        threads.push_back(thread);
    }
    EXPECT_TRUE(isIoPoolContext(ioContext()));
    boost::asio::io_context own;
    EXPECT_FALSE(isIoPoolContext(own));
}

TEST(MainQueue, RunsOnOneThreadThatIsNotAnIoThread)
{
    // The check itself must be able to say yes. The promise is shared with the work: the pool
    // outlives this test, and the wait may give up first.
    auto onIo = std::make_shared<std::promise<bool>>();
    boost::asio::post(ioContext(), [onIo] { onIo->set_value(isIoThread()); });
    auto ioFuture = onIo->get_future();
    ASSERT_TRUE(await(ioFuture));

    std::vector<std::thread::id> threads;
    for (int i = 0; i < 20; ++i) {
        const auto [thread, io, current] = Queue::main().sync([] {
            return std::tuple{std::this_thread::get_id(), isIoThread(), Queue::main().isCurrent()};
        });
        EXPECT_FALSE(io);
        EXPECT_TRUE(current);
        threads.push_back(thread);
    }
    for (const auto& thread : threads) {
        EXPECT_EQ(thread, threads.front()) << "the main queue must stay on one thread";
    }
    EXPECT_NE(threads.front(), std::this_thread::get_id());
    EXPECT_FALSE(Queue::main().isCurrent());
}

TEST(Timer, RepeatsOnItsQueueNeverEarlyAndStopsWhenCancelled)
{
    constexpr auto interval = 4ms;
    constexpr auto firstDelay = 10ms;
    constexpr int runs = 4;
    Queue queue("lwk.test.timer");
    std::vector<Clock::time_point> times; // touched only on the queue
    std::atomic<bool> offQueue{false};
    std::promise<void> enough;
    std::unique_ptr<Timer> timer;
    Clock::time_point start;
    // Made on the queue, so the first run cannot see `timer` before it is set.
    queue.sync([&] {
        start = Clock::now();
        timer = std::make_unique<Timer>(
            queue, interval,
            [&] {
                offQueue = offQueue || !queue.isCurrent();
                times.push_back(Clock::now());
                if (times.size() == runs) {
                    timer->cancel(); // cancelling from inside the function
                    enough.set_value();
                }
            },
            firstDelay);
    });
    auto future = enough.get_future();
    await(future);
    // Give a cancelled timer every chance to fire again: a marker well past the next due time.
    std::promise<void> marker;
    queue.after(interval * 5, [&] { marker.set_value(); });
    auto markerFuture = marker.get_future();
    await(markerFuture);
    EXPECT_EQ(queue.sync([&] { return times.size(); }), std::size_t{runs});
    EXPECT_FALSE(offQueue);
    for (int i = 0; i < runs; ++i) {
        EXPECT_GE(times[i] - start, firstDelay + i * interval) << "run " << i;
    }
    timer.reset();
}

TEST(Timer, FiresAtOnceWithAZeroFirstDelay)
{
    Queue queue("lwk.test.timer-now", Queue::Thread::dedicated);
    std::promise<void> fired;
    std::atomic<int> count{0};
    // A long interval: only the first, immediate run can arrive within the deadline.
    Timer timer(
        queue, 1h,
        [&] {
            if (count++ == 0) {
                fired.set_value();
            }
        },
        0ms);
    auto future = fired.get_future();
    await(future);
}

TEST(Timer, DestroyedFromItsOwnFunctionReleasesIt)
{
    Queue queue("lwk.test.timer-self", Queue::Thread::dedicated);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    std::unique_ptr<Timer> timer;
    std::promise<void> destroyed;
    queue.sync([&] {
        timer = std::make_unique<Timer>(queue, 1ms, [&, sentinel] {
            timer.reset(); // must not wait for itself
            destroyed.set_value();
        });
    });
    sentinel.reset();
    auto future = destroyed.get_future();
    await(future);
    // The function is released once it returns; a sync round trip orders us after that.
    queue.sync([] {});
    EXPECT_TRUE(watch.expired());
}

TEST(Timer, DestructorWaitsForARunUnderWayOnAnotherThread)
{
    Queue queue("lwk.test.timer-wait", Queue::Thread::dedicated);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> runFinished{false};
    std::atomic<int> count{0};
    auto timer = std::make_unique<Timer>(
        queue, 1h,
        [&, released] {
            if (count++ > 0) {
                return;
            }
            entered.set_value();
            released.wait();
            runFinished = true;
        },
        0ms);
    entered.get_future().wait();
    std::promise<bool> destroyed;
    auto destroyedFuture = destroyed.get_future();
    std::thread destroyer([&] {
        timer.reset();
        destroyed.set_value(runFinished.load());
    });
    // A failed await below throws out of this body: the destroyer is joined on the way out all
    // the same, before the locals it uses go (a thread left joinable would end the whole run).
    struct JoinDestroyer
    {
        std::thread& thread;
        ~JoinDestroyer() { thread.join(); }
    } joinDestroyer{destroyer};
    // The function is held inside its run: the destructor must still be waiting after a while.
    EXPECT_EQ(destroyedFuture.wait_for(200ms), std::future_status::timeout)
        << "~Timer returned while its function was still running";
    release.set_value();
    EXPECT_TRUE(await(destroyedFuture));
}

TEST(Timer, StopsQuietlyWhenItsQueueIsDestroyedFirst)
{
    std::atomic<int> count{0};
    std::optional<Timer> timer;
    {
        Queue queue("lwk.test.timer-orphan");
        std::promise<void> fired;
        timer.emplace(queue, 1ms, [&] {
            if (count++ == 0) {
                fired.set_value();
            }
        });
        auto future = fired.get_future();
        await(future);
    }
    const int afterQueueGone = count;
    // Give the orphaned timer many intervals to misbehave before looking again.
    Queue observer("lwk.test.observer");
    std::promise<void> marker;
    observer.after(20ms, [&] { marker.set_value(); });
    auto markerFuture = marker.get_future();
    await(markerFuture);
    EXPECT_EQ(count, afterQueueGone);
    timer.reset();
}

TEST(Timer, RefusesAnIntervalThatIsNotPositive)
{
    Queue queue("lwk.test.timer-bad");
    EXPECT_THROW({ Timer timer(queue, 0ms, [] {}); }, std::invalid_argument);
    EXPECT_THROW({ Timer timer(queue, -1ms, [] {}); }, std::invalid_argument);
    EXPECT_THROW(
        {
            Timer timer(
                queue, 1ms, [] {}, -1ms);
        },
        std::invalid_argument);
    EXPECT_THROW({ Timer timer(queue, 1ms, nullptr); }, std::invalid_argument);
}

// Each death test runs in a fresh child process (threadsafe style), because the dispatch layer
// has threads and global state. A child that deadlocks instead of aborting is killed by its alarm,
// so the test fails in seconds instead of hanging until ctest's time-out.
constexpr unsigned childAlarmSeconds = 20;
class QueueDeathTest : public ::testing::Test
{
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(QueueDeathTest, SyncOntoTheCurrentQueueAborts)
{
    for (const auto& kind : serialKinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_DEATH(
            {
                ::alarm(childAlarmSeconds);
                Queue queue("lwk.test.self-sync", kind.thread);
                queue.sync([&] { queue.sync([] {}); });
            },
            "sync onto \"lwk.test.self-sync\" from work that this queue is already running");
    }
}

TEST_F(QueueDeathTest, SyncBackOntoAQueueWaitingInSyncAborts)
{
    EXPECT_DEATH(
        {
            ::alarm(childAlarmSeconds);
            Queue a("lwk.test.chain-a");
            Queue b("lwk.test.chain-b", Queue::Thread::dedicated);
            a.sync([&] { b.sync([&] { Queue::global().sync([&] { a.sync([] {}); }); }); });
        },
        "sync onto \"lwk.test.chain-a\" from work that this queue is already running");
}

TEST_F(QueueDeathTest, SyncOnAnIoThreadAborts)
{
    EXPECT_DEATH(
        {
            ::alarm(childAlarmSeconds);
            std::promise<void> never;
            boost::asio::post(ioContext(), [] { Queue::global().sync([] {}); });
            never.get_future().wait_for(deadline);
        },
        "was called on an I/O thread");
}

TEST_F(QueueDeathTest, MainBackendCannotBeInstalledAfterFirstUse)
{
    EXPECT_DEATH(
        {
            ::alarm(childAlarmSeconds);
            Queue::main().sync([] {});
            Queue::setMainBackend([](std::function<void()> fn) { fn(); });
        },
        "before the main queue is first used");
}

// The app's seam: an event loop installed as the main queue's backend. The child process plays
// the app: this thread installs the backend and runs its loop, other threads use the main queue.
TEST_F(QueueDeathTest, MainBackendRunsMainQueueWorkOnTheInstallingThread)
{
    EXPECT_EXIT(
        {
            ::alarm(childAlarmSeconds);
            std::mutex mutex;
            std::condition_variable wake;
            std::deque<std::function<void()>> loop;
            Queue::setMainBackend([&](std::function<void()> fn) {
                std::lock_guard lock(mutex);
                loop.push_back(std::move(fn));
                wake.notify_one();
            });
            const auto self = std::this_thread::get_id();
            bool ok = Queue::main().isCurrent(); // code on the loop's thread is on the main queue
            std::atomic<bool> finished{false};
            std::thread worker([&] {
                const auto [thread, current] = Queue::main().sync([] {
                    return std::pair{std::this_thread::get_id(), Queue::main().isCurrent()};
                });
                ok = ok && thread == self && current && !Queue::main().isCurrent();
                std::promise<void> later;
                Queue::main().after(1ms, [&] { later.set_value(); });
                later.get_future().wait();
                finished = true;
                std::lock_guard lock(mutex);
                wake.notify_one();
            });
            while (!finished) {
                std::function<void()> fn;
                {
                    std::unique_lock lock(mutex);
                    wake.wait(lock, [&] { return !loop.empty() || finished; });
                    if (loop.empty()) {
                        continue;
                    }
                    fn = std::move(loop.front());
                    loop.pop_front();
                }
                fn();
            }
            worker.join();
            std::fflush(nullptr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// At exit an I/O handler may still hold the last reference to a queue on the blocking pool; the
// queue's strand must outlive it, whichever pool was made first.
TEST_F(QueueDeathTest, ExitWaitsForAnIoHandlerReleasingAQueue)
{
    EXPECT_EXIT(
        {
            ::alarm(childAlarmSeconds);
            auto queue = std::make_shared<Queue>("lwk.test.released-at-exit");
            queue->sync([] {});
            std::promise<void> holding;
            boost::asio::post(ioContext(), [&holding, queue = std::move(queue)]() mutable {
                holding.set_value();
                std::this_thread::sleep_for(300ms);
                queue.reset();
            });
            holding.get_future().wait();
            std::fflush(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Blocking work still running at exit may post to the main and global queues after the statics
// of the exiting program are being destroyed: it finds them closed, never destroyed.
TEST_F(QueueDeathTest, WorkPostingToTheMainAndGlobalQueuesAtExitIsDropped)
{
    EXPECT_EXIT(
        {
            ::alarm(childAlarmSeconds);
            Queue::main().sync([] {});
            std::promise<void> running;
            Queue::global().async([&running] {
                running.set_value();
                std::this_thread::sleep_for(300ms);
                Queue::main().async([] { std::fputs("ran after exit\n", stderr); });
                Queue::global().async([] {});
                std::fputs("posted\n", stderr);
            });
            running.get_future().wait();
            std::fflush(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "posted");
}

struct QueueOwner
{
    Queue strand{"lwk.test.owned-strand"};
    Queue own{"lwk.test.owner", Queue::Thread::dedicated}; // last: closed first
};

// The same when an object owning a queue of its own thread is let go by that queue's last work
// (the thread is left to finish by itself) just as the process exits.
TEST_F(QueueDeathTest, ExitWaitsForAQueueThreadReleasingItsOwner)
{
    EXPECT_EXIT(
        {
            ::alarm(childAlarmSeconds);
            auto owner = std::make_shared<QueueOwner>();
            owner->strand.sync([] {});
            std::promise<void> running;
            owner->own.async([&running, owner]() mutable {
                running.set_value();
                std::this_thread::sleep_for(300ms);
                owner.reset();
                std::fputs("owner released\n", stderr);
            });
            owner.reset();
            running.get_future().wait();
            std::fflush(nullptr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "owner released");
}

// An event loop that has quit drops what it is given: a sync caller must not hang.
TEST_F(QueueDeathTest, SyncThrowsWhenTheMainBackendDropsTheWork)
{
    EXPECT_EXIT(
        {
            ::alarm(childAlarmSeconds);
            std::thread installer([] { Queue::setMainBackend([](std::function<void()>) {}); });
            installer.join();
            bool threw = false;
            try {
                Queue::main().sync([] {});
            } catch (const std::future_error& error) {
                threw = error.code() == std::future_errc::broken_promise;
            }
            std::fflush(nullptr);
            std::_Exit(threw ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(QueueDeathTest, SyncOntoMainFromTheBackendThreadAborts)
{
    EXPECT_DEATH(
        {
            ::alarm(childAlarmSeconds);
            Queue::setMainBackend([](std::function<void()>) {});
            Queue::main().sync([] {});
        },
        "sync onto \"main\" from work that this queue is already running");
}

} // namespace
} // namespace lw
