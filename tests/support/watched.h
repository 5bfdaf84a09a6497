#pragma once

// A value that several threads change and a test waits on with a deadline.
//
// Lifetime: update() wakes the waiters after it lets go of the lock, so a waiter may see the new
// value and return (and its test go on) while update() is still running. A Watched that work on
// another thread updates must therefore outlive that work: share it with the work (a
// std::shared_ptr the callback holds), never a reference to one on a test's stack.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace lw::test {

template <class T>
class Watched
{
public:
    Watched() = default;
    explicit Watched(T value) : m_value(std::move(value)) {}

    // Runs `change` on the value under the lock and wakes the waiters.
    template <class Change>
    void update(Change change)
    {
        {
            std::lock_guard lock(m_mutex);
            change(m_value);
        }
        m_changed.notify_all();
    }

    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    // True once `predicate(value)` holds, false when the deadline passes first.
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return predicate(m_value); });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    T m_value{};
};

} // namespace lw::test
