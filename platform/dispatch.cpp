#include "platform/dispatch.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace lw {

namespace asio = boost::asio;

namespace {

// The I/O pool needs few threads: its handlers never block, so more threads than this only add
// contention on the reactor. Two keep one slow handler from stalling every socket.
constexpr unsigned minIoThreads = 2;
constexpr unsigned maxIoThreads = 4;

// Blocking work holds a thread for as long as a command runs (up to its time-out) and a call
// handler waits on it meanwhile, so the pool is sized for several phones' slow calls at once
// rather than for the processor count.
constexpr unsigned minBlockingThreads = 16;

[[noreturn]] void bug(const std::string& message)
{
    std::fprintf(stderr, "Lanternwick bug: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

void nameThisThread(const std::string& name)
{
    // Linux keeps 15 characters; the name only helps debuggers and `top -H`.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

thread_local bool t_ioThread = false;

// The queues the calling code occupies: the queue running it, then, for a sync block, the queues
// of the caller blocked in `sync`, and so on. A sync onto any of them could never run.
struct ChainNode
{
    const Queue::State* state;
    const ChainNode* parent;
};
thread_local const ChainNode* t_chain = nullptr;

bool inChain(const ChainNode* node, const Queue::State* state)
{
    for (; node != nullptr; node = node->parent) {
        if (node->state == state) {
            return true;
        }
    }
    return false;
}

class ChainScope
{
public:
    ChainScope(const Queue::State* state, const ChainNode* parent) : m_node{state, parent}, m_saved(t_chain)
    {
        t_chain = &m_node;
    }
    ~ChainScope() { t_chain = m_saved; }
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;

private:
    ChainNode m_node;
    const ChainNode* m_saved;
};

// One io_context per I/O thread. A context run by several threads hands each completion to
// whichever thread is idle, waking it through a futex: on a connection's critical path that is a
// thread switch per read, write and post, which cost more than the work itself. Here every
// connection stays on the thread of the context it was given (see `nextIoContext`).
class IoPool
{
public:
    IoPool()
    {
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), minIoThreads, maxIoThreads);
        m_contexts.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            m_contexts.push_back(std::make_unique<Context>());
        }
        for (auto& context : m_contexts) {
            m_threads.emplace_back([&context = context->context] {
                t_ioThread = true;
                nameThisThread("lw-io");
                context.run();
            });
        }
    }
    ~IoPool() { stop(); }
    IoPool(const IoPool&) = delete;
    IoPool& operator=(const IoPool&) = delete;

    asio::io_context& context() { return m_contexts.front()->context; }

    asio::io_context& next()
    {
        // Starts after the shared context, which also carries the listener and the timers.
        const auto turn = m_turn.fetch_add(1, std::memory_order_relaxed) + 1;
        return m_contexts[turn % m_contexts.size()]->context;
    }

    bool owns(const asio::execution_context& context) const
    {
        return std::any_of(m_contexts.begin(), m_contexts.end(),
                           [&](const auto& own) { return &own->context == &context; });
    }

    // Ends every I/O thread, then drops the work left on the contexts. Runs once.
    void stop()
    {
        if (m_stopped) {
            return;
        }
        m_stopped = true;
        for (auto& context : m_contexts) {
            context->guard.reset();
            context->context.stop();
        }
        for (auto& thread : m_threads) {
            thread.join();
        }
        // Work left on one context may own sockets and timers of another: every context drops
        // its work while all of them still exist.
        for (auto& context : m_contexts) {
            context->context.shutdown();
        }
    }

private:
    struct OneThreadContext : asio::io_context
    {
        OneThreadContext() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };
    struct Context
    {
        OneThreadContext context;
        asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
    };

    std::vector<std::unique_ptr<Context>> m_contexts;
    std::vector<std::thread> m_threads;
    std::atomic<std::size_t> m_turn{0};
    bool m_stopped = false;
};

// Both pools, torn down together at exit. Work on either may hold the last reference to a strand,
// socket or timer of the other (an I/O handler releasing a queue's strand, blocking work arming a
// timer), so every thread of both ends before either drops its work or its services.
class Pools
{
public:
    ~Pools()
    {
        // Work still running on a queue's own thread (typically dropping the last reference to
        // the object that owns that queue, on its way out) may use both pools: it is given a
        // little while to finish, as long as nothing it waits for is torn down yet.
        {
            std::unique_lock lock(m_busyMutex);
            m_busyDone.wait_for(lock, busyThreadGrace, [this] { return m_busyThreads == 0; });
        }
        // The blocking pool's threads end first, while I/O still runs for any of its work that
        // waits on a connection.
        if (m_blocking) {
            m_blocking->stop();
            m_blocking->join();
        }
        m_io.stop();
        m_blocking.reset();
    }

    IoPool& io() { return m_io; }

    asio::thread_pool& blocking()
    {
        std::call_once(m_blockingMade, [this] {
            m_blocking.emplace(std::max(minBlockingThreads, 2 * std::thread::hardware_concurrency()));
        });
        return *m_blocking;
    }

    // Brackets each item a queue's own thread runs, its captures' release included.
    void threadWorkStarted()
    {
        std::lock_guard lock(m_busyMutex);
        ++m_busyThreads;
    }
    void threadWorkEnded()
    {
        std::lock_guard lock(m_busyMutex);
        if (--m_busyThreads == 0) {
            m_busyDone.notify_all();
        }
    }

private:
    static constexpr std::chrono::seconds busyThreadGrace{2};

    IoPool m_io;
    std::once_flag m_blockingMade;
    std::optional<asio::thread_pool> m_blocking;
    std::mutex m_busyMutex;
    std::condition_variable m_busyDone;
    std::size_t m_busyThreads = 0;
};

Pools& pools()
{
    static Pools pools;
    return pools;
}

IoPool& ioPool()
{
    return pools().io();
}

asio::thread_pool& blockingPool()
{
    return pools().blocking();
}

// Wakes a `sync` caller once its work has run, or has been dropped unrun by a closed queue.
class SyncWaiter
{
public:
    void finish()
    {
        // Notify under the lock: the waiter owns this object and may destroy it as soon as it sees
        // `m_done`.
        std::lock_guard lock(m_mutex);
        m_done = true;
        m_doneChanged.notify_one();
    }
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_doneChanged.wait(lock, [this] { return m_done; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_doneChanged;
    bool m_done = false;
};

class SyncSignal
{
public:
    SyncSignal() = default;
    explicit SyncSignal(SyncWaiter* waiter) : m_waiter(waiter) {}
    SyncSignal(SyncSignal&& other) noexcept : m_waiter(std::exchange(other.m_waiter, nullptr)) {}
    SyncSignal& operator=(SyncSignal&& other) noexcept
    {
        std::swap(m_waiter, other.m_waiter);
        return *this;
    }
    ~SyncSignal()
    {
        if (m_waiter != nullptr) {
            m_waiter->finish();
        }
    }

private:
    SyncWaiter* m_waiter = nullptr;
};

// One submission. `signal` is declared first so it is destroyed last, after the work and
// everything the work owned: the sync caller wakes only once the work is completely gone.
struct Item
{
    SyncSignal signal;
    detail::Work work;
    const ChainNode* parent = nullptr;
};

} // namespace

struct Queue::State : std::enable_shared_from_this<Queue::State>
{
    State(std::string name, bool isSerial) : label(std::move(name)), serial(isSerial)
    {
        // Made first, destroyed last: a queue kept in a static still cancels its timers at exit.
        ioPool();
    }
    virtual ~State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Queues the item to run; drops it (destroying it unrun) once the queue is closed.
    virtual void submit(Item item) = 0;
    // Stops taking work and discards delayed work; serial queues then let submitted work finish.
    virtual void close() { closeDelayed(); }
    // True on a thread that only this queue runs work on.
    virtual bool ownsCurrentThread() const { return false; }

    void run(Item& item)
    {
        ChainScope scope(this, item.parent);
        try {
            item.work();
        } catch (const std::exception& error) {
            bug("work on queue \"" + label + "\" threw: " + error.what());
        } catch (...) {
            bug("work on queue \"" + label + "\" threw a non-standard exception");
        }
    }

    void addDelayed(std::chrono::steady_clock::duration delay, detail::Work work)
    {
        auto timer = std::make_shared<asio::steady_timer>(ioContext(), delay);
        std::lock_guard lock(m_delayMutex);
        if (m_delayClosed) {
            return;
        }
        const auto id = m_nextDelayId++;
        m_delayed.emplace(id, Delayed{timer, std::move(work)});
        // Armed under the lock, so `closeDelayed` cannot cancel before the wait exists.
        timer->async_wait([weak = weak_from_this(), id, timer](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            if (auto state = weak.lock()) {
                state->fireDelayed(id);
            }
        });
    }

    const std::string label;
    const bool serial;

private:
    struct Delayed
    {
        std::shared_ptr<asio::steady_timer> timer;
        detail::Work work;
    };

    void fireDelayed(std::uint64_t id)
    {
        detail::Work work;
        {
            std::lock_guard lock(m_delayMutex);
            const auto found = m_delayed.find(id);
            if (found == m_delayed.end()) {
                return;
            }
            work = std::move(found->second.work);
            m_delayed.erase(found);
        }
        submit(Item{{}, std::move(work), nullptr});
    }

protected:
    void closeDelayed()
    {
        std::map<std::uint64_t, Delayed> discarded;
        {
            std::lock_guard lock(m_delayMutex);
            m_delayClosed = true;
            discarded.swap(m_delayed);
        }
        for (auto& [id, delayed] : discarded) {
            delayed.timer->cancel();
        }
        // `discarded` goes here, on the closing thread: the functions' captures are released
        // before the queue's destructor returns.
    }

private:
    std::mutex m_delayMutex;
    bool m_delayClosed = false;
    std::uint64_t m_nextDelayId = 0;
    std::map<std::uint64_t, Delayed> m_delayed;
};

namespace {

// A serial queue on a strand of the blocking pool.
class StrandState final : public Queue::State
{
public:
    explicit StrandState(std::string name)
        : State(std::move(name), true), m_strand(blockingPool().get_executor())
    {
    }

    void submit(Item item) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) {
                return;
            }
            ++m_pending;
        }
        asio::post(m_strand, [self = std::static_pointer_cast<StrandState>(shared_from_this()),
                              item = std::move(item)]() mutable {
            {
                Item local = std::move(item);
                self->run(local);
            }
            self->finishedOne();
        });
    }

    void close() override
    {
        closeDelayed();
        std::unique_lock lock(m_mutex);
        m_closed = true;
        // Waiting from this queue's own work (or from work its running item waits for in `sync`)
        // would wait for ourselves.
        if (inChain(t_chain, this)) {
            return;
        }
        m_drained.wait(lock, [this] { return m_pending == 0; });
    }

private:
    void finishedOne()
    {
        std::lock_guard lock(m_mutex);
        if (--m_pending == 0) {
            m_drained.notify_all();
        }
    }

    asio::strand<asio::thread_pool::executor_type> m_strand;
    std::mutex m_mutex;
    std::condition_variable m_drained;
    std::size_t m_pending = 0;
    bool m_closed = false;
};

// A serial queue with a thread of its own.
class ThreadState final : public Queue::State
{
public:
    explicit ThreadState(std::string name) : State(std::move(name), true) {}

    void start()
    {
        m_thread =
            std::thread([self = std::static_pointer_cast<ThreadState>(shared_from_this())] { self->loop(); });
        m_threadId = m_thread.get_id();
    }

    void submit(Item item) override
    {
        std::unique_lock lock(m_mutex);
        if (m_closed) {
            lock.unlock();
            return; // `item` is destroyed unlocked: its captures may do anything
        }
        m_items.push_back(std::move(item));
        m_wake.notify_one();
    }

    void close() override
    {
        closeDelayed();
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_wake.notify_one();
        }
        if (ownsCurrentThread() || inChain(t_chain, this)) {
            // The thread holds its own reference to this state, drains and ends by itself.
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }

    bool ownsCurrentThread() const override { return std::this_thread::get_id() == m_threadId; }

private:
    void loop()
    {
        nameThisThread(label);
        for (;;) {
            std::optional<Item> item;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_items.empty() || m_closed; });
                if (m_items.empty()) {
                    return;
                }
                item.emplace(std::move(m_items.front()));
                m_items.pop_front();
            }
            pools().threadWorkStarted();
            run(*item);
            item.reset();
            pools().threadWorkEnded();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Item> m_items;
    bool m_closed = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};

// The main queue when the app's event loop runs it.
class BackendState final : public Queue::State
{
public:
    BackendState(std::function<void(std::function<void()>)> post, std::thread::id thread)
        : State("main", true), m_post(std::move(post)), m_thread(thread)
    {
    }

    void submit(Item item) override
    {
        if (m_closed) {
            return; // the event loop may be gone at exit
        }
        // The backend takes a copyable function; the item is shared so it stays move-only inside.
        auto shared = std::make_shared<Item>(std::move(item));
        m_post([self = shared_from_this(), shared] {
            Item local = std::move(*shared);
            self->run(local);
        });
    }

    void close() override
    {
        closeDelayed();
        m_closed = true;
    }

    bool ownsCurrentThread() const override { return std::this_thread::get_id() == m_thread; }

private:
    std::function<void(std::function<void()>)> m_post;
    std::thread::id m_thread;
    std::atomic<bool> m_closed{false};
};

// The global queue: concurrent, on the blocking pool.
class GlobalState final : public Queue::State
{
public:
    GlobalState() : State("global", false) { blockingPool(); }

    void submit(Item item) override
    {
        asio::post(blockingPool(), [self = shared_from_this(), item = std::move(item)]() mutable {
            Item local = std::move(item);
            self->run(local);
        });
    }
};

struct MainSetup
{
    std::mutex mutex;
    std::function<void(std::function<void()>)> post;
    std::thread::id thread;
    bool used = false;
};

MainSetup& mainSetup()
{
    static MainSetup setup;
    return setup;
}

// The main queue's state when an app backend runs it; code that backend runs directly (a Qt slot)
// is on the main queue without having been submitted through it.
std::atomic<const Queue::State*> g_backendMain{nullptr};

} // namespace

asio::io_context& ioContext()
{
    return ioPool().context();
}

asio::io_context& nextIoContext()
{
    return ioPool().next();
}

bool isIoPoolContext(const asio::execution_context& context)
{
    return ioPool().owns(context);
}

bool isIoThread()
{
    return t_ioThread;
}

Queue::Queue(std::string label, Thread thread)
{
    if (thread == Thread::dedicated) {
        auto state = std::make_shared<ThreadState>(std::move(label));
        state->start();
        m_state = std::move(state);
    } else {
        m_state = std::make_shared<StrandState>(std::move(label));
    }
}

Queue::Queue(std::shared_ptr<State> state) : m_state(std::move(state)) {}

Queue::~Queue()
{
    m_state->close();
}

// The main and global queues are never destroyed, only closed at exit: blocking work still
// finishing then may post to either, and finds a closed queue that drops the work instead of a
// destroyed object.
namespace {
struct AtExit
{
    std::function<void()> run;
    ~AtExit() { run(); }
};
} // namespace

Queue& Queue::main()
{
    static Queue& queue = *new Queue([] {
        ioPool(); // destroyed after the main queue, which may still arm timers while draining
        auto& setup = mainSetup();
        std::lock_guard lock(setup.mutex);
        setup.used = true;
        if (setup.post) {
            auto state = std::make_shared<BackendState>(std::move(setup.post), setup.thread);
            g_backendMain = state.get();
            return std::shared_ptr<State>(std::move(state));
        }
        auto state = std::make_shared<ThreadState>("main");
        state->start();
        return std::shared_ptr<State>(std::move(state));
    }());
    static const AtExit closer{[] { queue.m_state->close(); }};
    return queue;
}

Queue& Queue::global()
{
    static Queue& queue = *new Queue(std::make_shared<GlobalState>());
    static const AtExit closer{[] { queue.m_state->close(); }};
    return queue;
}

void Queue::setMainBackend(std::function<void(std::function<void()>)> post)
{
    if (!post) {
        bug("Queue::setMainBackend was given an empty function");
    }
    auto& setup = mainSetup();
    std::lock_guard lock(setup.mutex);
    if (setup.used || setup.post) {
        bug("Queue::setMainBackend must be called once, before the main queue is first used");
    }
    setup.post = std::move(post);
    setup.thread = std::this_thread::get_id();
}

const std::string& Queue::label() const
{
    return m_state->label;
}

bool Queue::isCurrent() const
{
    return (t_chain != nullptr && t_chain->state == m_state.get()) || m_state->ownsCurrentThread();
}

void Queue::submit(detail::Work work)
{
    m_state->submit(Item{{}, std::move(work), nullptr});
}

void Queue::syncImpl(detail::Work work)
{
    if (t_ioThread) {
        bug("Queue::sync onto \"" + m_state->label +
            "\" was called on an I/O thread, which must never block");
    }
    const ChainNode* caller = t_chain;
    ChainNode implicitMain{nullptr, nullptr};
    const State* backendMain = g_backendMain.load();
    if (backendMain != nullptr && backendMain->ownsCurrentThread() && !inChain(caller, backendMain)) {
        implicitMain = {backendMain, caller};
        caller = &implicitMain;
    }
    if (m_state->serial && (m_state->ownsCurrentThread() || inChain(caller, m_state.get()))) {
        bug("Queue::sync onto \"" + m_state->label +
            "\" from work that this queue is already running (directly or through a chain of sync calls) "
            "would deadlock");
    }
    SyncWaiter waiter;
    m_state->submit(Item{SyncSignal(&waiter), std::move(work), caller});
    waiter.wait();
}

void Queue::afterImpl(std::chrono::steady_clock::duration delay, detail::Work work)
{
    m_state->addDelayed(delay, std::move(work));
}

struct Timer::State : std::enable_shared_from_this<Timer::State>
{
    State(const std::shared_ptr<Queue::State>& target, Duration every, std::function<void()> function)
        : queue(target), queueId(target.get()), interval(every), fn(std::move(function)), timer(ioContext())
    {
    }

    // Called with `mutex` held.
    void arm()
    {
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->expired();
            }
        });
    }

    void expired()
    {
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
        }
        if (auto target = queue.lock()) {
            target->submit(Item{{}, detail::Work([self = shared_from_this()] { self->fire(); }), nullptr});
        }
    }

    void fire()
    {
        {
            std::lock_guard lock(mutex);
            if (cancelled) {
                return;
            }
            running = true;
            runner = std::this_thread::get_id();
        }
        fn(); // exceptions abort through Queue::State::run, like any queue work
        std::function<void()> released;
        std::lock_guard lock(mutex);
        running = false;
        runnerDone.notify_all();
        if (cancelled) {
            // Cancelled from inside `fn`, or while it ran: the destructor left `fn` to us.
            released = std::move(fn);
            return;
        }
        // Never earlier than the schedule, never a burst of catch-up runs after an overrun.
        deadline = std::max(deadline + interval, std::chrono::steady_clock::now());
        arm();
    }

    std::weak_ptr<Queue::State> queue;
    const Queue::State* queueId;
    const Duration interval;
    std::function<void()> fn;
    boost::asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;

    std::mutex mutex;
    std::condition_variable runnerDone;
    bool cancelled = false;
    bool running = false;
    std::thread::id runner;
};

Timer::Timer(Queue& queue, Duration interval, std::function<void()> fn)
    : Timer(queue, interval, std::move(fn), interval)
{
}

Timer::Timer(Queue& queue, Duration interval, std::function<void()> fn, Duration firstDelay)
{
    if (interval <= Duration::zero()) {
        throw std::invalid_argument("A repeating timer needs an interval above zero.");
    }
    if (firstDelay < Duration::zero()) {
        throw std::invalid_argument("A timer's first delay can't be negative.");
    }
    if (!fn) {
        throw std::invalid_argument("A timer needs a function to run.");
    }
    m_state = std::make_shared<State>(queue.m_state, interval, std::move(fn));
    std::lock_guard lock(m_state->mutex);
    m_state->deadline = std::chrono::steady_clock::now() + firstDelay;
    m_state->arm();
}

Timer::~Timer()
{
    std::function<void()> released;
    std::unique_lock lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->timer.cancel();
    const bool ownRun = m_state->running &&
                        (m_state->runner == std::this_thread::get_id() || inChain(t_chain, m_state->queueId));
    if (ownRun) {
        return; // destroyed from inside the function: `fire` releases it once it returns
    }
    m_state->runnerDone.wait(lock, [this] { return !m_state->running; });
    released = std::move(m_state->fn);
    lock.unlock();
}

void Timer::cancel()
{
    std::lock_guard lock(m_state->mutex);
    m_state->cancelled = true;
    m_state->timer.cancel();
}

} // namespace lw
