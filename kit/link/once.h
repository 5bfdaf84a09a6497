#pragma once

// Once: hands one outcome, a value or an error, to a waiting continuation exactly once,
// whoever finishes first. The phone's connect finishes its handshake from four places (the
// link ready and failing to send, the answer frame, the link closing, the time-out); the first
// to arrive wins and the others learn that they lost.
//
// Thread-safety: succeed() and fail() may be called from any thread at once. The lock is held
// only to take the continuation out; it runs after the lock is released, on the caller's
// thread, so it may call back into whatever called it.

#include <functional>
#include <mutex>
#include <utility>
#include <variant>

namespace lw {

template <class Value, class Error>
class Once
{
public:
    using Outcome = std::variant<Value, Error>;
    using Continuation = std::function<void(Outcome outcome)>;

    explicit Once(Continuation continuation) : m_continuation(std::move(continuation)) {}

    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    // True when this call finished the continuation; false when another already had.
    bool succeed(Value value) { return finish(Outcome(std::in_place_index<0>, std::move(value))); }
    bool fail(Error error) { return finish(Outcome(std::in_place_index<1>, std::move(error))); }

    bool finished() const
    {
        std::lock_guard lock(m_mutex);
        return !m_continuation;
    }

private:
    bool finish(Outcome outcome)
    {
        Continuation continuation;
        {
            std::lock_guard lock(m_mutex);
            continuation = std::exchange(m_continuation, nullptr);
        }
        if (!continuation) {
            return false;
        }
        continuation(std::move(outcome));
        return true;
    }

    mutable std::mutex m_mutex;
    Continuation m_continuation;
};

} // namespace lw
