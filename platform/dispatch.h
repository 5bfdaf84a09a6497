#pragma once

// Serial queues, the main queue, the global queue and timers: the Linux stand-in for Dispatch.
//
// Three kinds of threads carry all asynchronous work of the process:
//  - the I/O pool: 2 to 4 threads, each running an io_context of its own. Sockets, strands of links, the
//    listener and every timer live there. Work on an I/O thread never blocks; `Queue::sync` called on
//    an I/O thread aborts.
//  - the blocking pool: a boost::asio::thread_pool that runs `Queue::global()` work and the work of
//    ordinary serial queues. Work there may block for seconds (command runs, snapshots).
//  - dedicated threads: one per queue made with `Queue::Thread::dedicated` (the agent hub's
//    "lwk.agents"), and the main queue's thread in tests and headless runs.
//
// The pools start on first use and stop when the process exits (statics, destroyed in order).
//
// Mistakes that would deadlock silently abort with a message naming the queue, in every build
// type: `sync` onto the queue the caller is running on, also through a chain of `sync` calls
// (A.sync -> B.sync -> A), and `sync` from an I/O thread.

#include <chrono>
#include <concepts>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace boost::asio {
class execution_context;
class io_context;
} // namespace boost::asio

namespace lw {

// The I/O pool's shared io_context, run by one of its threads. Make strands, timers and sockets
// on it; never block in its handlers. Thread-safe.
boost::asio::io_context& ioContext();

// The pool's contexts in turn, one per I/O thread: where a new connection goes, so connections
// spread over the threads while each one's work stays on a single thread. Thread-safe.
boost::asio::io_context& nextIoContext();

// True when `context` is one of the I/O pool's.
bool isIoPoolContext(const boost::asio::execution_context& context);

// True on a thread of the I/O pool.
bool isIoThread();

namespace detail {

class Work;

// What queues accept: anything callable with no arguments, copyable or not.
template <class F>
concept WorkFunction = !std::same_as<std::decay_t<F>, Work> && std::invocable<std::decay_t<F>&>;

// A move-only `void()` callable, so work may own move-only values (promises, unique_ptrs).
class Work
{
public:
    Work() = default;

    template <WorkFunction F>
    Work(F&& fn) // implicit: any function converts to work
        : m_impl(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(fn)))
    {
    }

    explicit operator bool() const { return m_impl != nullptr; }
    void operator()() { m_impl->call(); }

private:
    struct Concept
    {
        virtual ~Concept() = default;
        virtual void call() = 0;
    };
    template <class F>
    struct Model final : Concept
    {
        template <class G>
        explicit Model(G&& g) : fn(std::forward<G>(g))
        {
        }
        void call() override { std::invoke(fn); }
        F fn;
    };
    std::unique_ptr<Concept> m_impl;
};

} // namespace detail

// A labelled serial queue: work runs one item at a time, in the order it was submitted.
//
// Thread-safety: every member may be called from any thread, including from work on this queue
// (except `sync`, see there). Destroying the queue is the owner's business: nobody else may be
// submitting to it while its destructor runs.
//
// Work that throws is our bug: `async`, `after` and timer work abort the process with the queue's
// label; `sync` passes the exception to its caller.
//
// Destruction: new submissions are dropped from then on, delayed work not yet due is discarded
// (its function destroyed before the destructor returns), and the work already submitted runs to
// its end before the destructor returns, so work may safely use the members of an owner that
// declares its queue last. Destroying a queue from its own work (an owner released by its last
// job) does not wait; the queue finishes that work and stops by itself.
class Queue
{
public:
    // Which threads run a serial queue's work.
    enum class Thread
    {
        // A strand on the blocking pool: cheap, for short work that may block briefly. Blocking
        // pool work must not `sync` onto such a queue while the pool may be full of work doing the
        // same: the queue would need a pool thread to run.
        pool,
        // A thread of its own, for queues whose work blocks for seconds and that other pool work
        // waits on with `sync` ("lwk.agents"): it can neither starve the pool nor be starved by it.
        dedicated,
    };

    explicit Queue(std::string label, Thread thread = Thread::pool);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // The main queue: user-interface state, HostStore, the start and end of every call. By
    // default a dedicated thread (tests, headless runs); the app installs its event loop with
    // `setMainBackend`. It is never a thread of the I/O pool. Never destroyed before exit.
    static Queue& main();

    // The concurrent global queue on the blocking pool: items may run at the same time, in any
    // order. `sync` onto it is allowed anywhere except on an I/O thread.
    static Queue& global();

    // Makes the main queue post its work through `post`, which must run each function it is given
    // exactly once, in order, on one thread (the Qt app passes a queued invokeMethod on its
    // application object). Call it once, on that thread, before anything uses `Queue::main()`;
    // code running on that thread then counts as running on the main queue. A second call, or a
    // call after the main queue was first used, aborts.
    static void setMainBackend(std::function<void(std::function<void()>)> post);

    const std::string& label() const;

    // True while the calling code runs on this queue: work submitted to it, a `sync` block, or for
    // the main queue with an installed backend, anything on the backend's thread.
    bool isCurrent() const;

    // Runs `fn` on the queue later. Never blocks.
    template <detail::WorkFunction F>
    void async(F&& fn)
    {
        submit(detail::Work(std::forward<F>(fn)));
    }

    // Runs `fn` on the queue and waits for it; returns its value or rethrows its exception. Work
    // submitted earlier runs first. Aborts when the caller is on this queue (directly or through a
    // chain of sync calls) or on an I/O thread. Throws std::future_error (broken_promise) when `fn`
    // is dropped unrun: the app's event loop behind the main queue has quit, or the queue was
    // already being destroyed.
    template <detail::WorkFunction F>
    auto sync(F&& fn) -> std::invoke_result_t<std::decay_t<F>&>
    {
        using Result = std::invoke_result_t<std::decay_t<F>&>;
        std::packaged_task<Result()> task(std::forward<F>(fn));
        auto result = task.get_future();
        syncImpl(detail::Work(std::move(task)));
        return result.get();
    }

    // Runs `fn` on the queue no earlier than `delay` from now. Never blocks. The wait is an I/O
    // pool timer; the work then runs as if submitted with `async`.
    template <detail::WorkFunction F>
    void after(std::chrono::steady_clock::duration delay, F&& fn)
    {
        afterImpl(delay, detail::Work(std::forward<F>(fn)));
    }

    struct State; // opaque; defined in dispatch.cpp

private:
    explicit Queue(std::shared_ptr<State> state);
    void submit(detail::Work work);
    void syncImpl(detail::Work work);
    void afterImpl(std::chrono::steady_clock::duration delay, detail::Work work);

    std::shared_ptr<State> m_state;

    friend class Timer;
};

// A repeating timer whose function runs on a queue: first `firstDelay` after construction (the
// interval when not given), then every `interval`. Firings never overlap and never pile up: when a
// run overruns the interval, the next one follows at once, then the schedule resumes from there.
//
// Thread-safety: `cancel` may be called from any thread, including from the timer's function.
// After `cancel` returns no new run starts; a run already under way on another thread finishes.
// The destructor cancels and then waits for a run under way on another thread, so the function
// may use its owner's members; the function must therefore never wait, through `sync`, on the
// thread that destroys the timer. Destroying the timer from its own function does not wait. The
// function itself is destroyed when the timer is (or, when the timer is destroyed from inside it,
// as soon as it returns). A timer whose queue was destroyed stops firing.
class Timer
{
public:
    using Duration = std::chrono::steady_clock::duration;

    // Throws std::invalid_argument when the interval is not positive or the delay is negative.
    Timer(Queue& queue, Duration interval, std::function<void()> fn);
    Timer(Queue& queue, Duration interval, std::function<void()> fn, Duration firstDelay);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();

    struct State; // opaque; defined in dispatch.cpp

private:
    std::shared_ptr<State> m_state;
};

} // namespace lw
