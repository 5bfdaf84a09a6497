#pragma once

// The memory of large replies in flight, across every phone. A file read, a screen picture, a
// container's log, a diff or a run's steps may each build a reply of tens of megabytes (the
// bytes, their encoded form, the sealed frame), and many phones with several such calls each
// would otherwise push the host into gigabytes. A call that may build one takes its share of the
// budget before it is carried out and gives it back once its reply's frame has left the link's
// queue (or was dropped): a phone reading its replies slowly keeps holding it.
//
// When the budget has no room, the call waits, without a thread, until earlier replies are sent;
// the waiters are served in order. One connection may hold at most `perConnection` of it, and a
// waiter stopped by its own connection's share lets the later waiters of other connections pass,
// so a phone that reads slowly delays only its own large calls, never another phone's.
//
// Thread-safety: every member may be called from any thread. The granted functions run on the
// thread that made room (a link's strand, the caller of take()): they must only hand the call on.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lw {

class ReplyBudget : public std::enable_shared_from_this<ReplyBudget>
{
public:
    // What holds a share: the share is given back when the last copy is dropped.
    using Hold = std::shared_ptr<const void>;
    using Granted = std::function<void(Hold hold)>;

    static std::shared_ptr<ReplyBudget> make(std::size_t total, std::size_t perConnection);

    // Takes `bytes` (at most perConnection: a larger reply still gets its turn) for the
    // connection `owner`, and runs `granted` with the hold at once when they fit, else once they
    // do.
    void take(const void* owner, std::size_t bytes, Granted granted);

    // Bytes held now, and calls waiting.
    std::size_t held() const;
    std::size_t waiting() const;

private:
    struct Waiter
    {
        const void* owner;
        std::size_t bytes;
        Granted granted;
    };

    ReplyBudget(std::size_t total, std::size_t perConnection) : m_total(total), m_perConnection(perConnection) {}
    bool fits(const void* owner, std::size_t bytes) const; // under m_lock
    Hold holdFor(const void* owner, std::size_t bytes);    // under m_lock: counts the bytes
    void release(const void* owner, std::size_t bytes);
    // Under m_lock: takes the waiters that may go now out of the queue, with their holds.
    std::vector<std::pair<Granted, Hold>> grantable();

    const std::size_t m_total;
    const std::size_t m_perConnection;
    mutable std::mutex m_lock;
    std::size_t m_held = 0;                               // guarded by m_lock
    std::unordered_map<const void*, std::size_t> m_owners; // guarded by m_lock; non-zero only
    std::deque<Waiter> m_waiters;                         // guarded by m_lock
};

} // namespace lw
