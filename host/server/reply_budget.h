#pragma once

// The memory of replies in flight, across every phone. A file read, a screen picture, a
// container's log, a diff, a run's steps or a long listing may each build a reply of megabytes
// (the values, their encoded text, the sealed frame), and many phones with several such calls
// each would otherwise push the host into gigabytes. A call takes its share of the budget (the
// most its reply may cost) before it is carried out; once the reply is encoded the share shrinks
// to what the frame really holds (Share::resize), and it is given back once the frame has left
// the link's queue (or was dropped): a phone reading its replies slowly keeps holding it.
//
// The rules (see reply_budget_test.cpp's table):
//  - a call goes at once when its bytes fit both the whole budget and its device's share
//    (`perDevice`, a device counting all its connections together); otherwise it waits, without
//    a thread;
//  - whenever room is given back, the waiters are looked at in order, and each one that fits
//    goes: a small call passes a large one that does not fit, and a device that holds its whole
//    share delays only its own calls;
//  - a waiter may be withdrawn (the dispatcher does so when it has waited too long, and answers
//    "Busy"), so waiting never turns into a lock held for as long as a phone likes.
//
// Thread-safety: every member may be called from any thread. The granted functions run on the
// thread that made room (a link's strand, the caller of take()): they must only hand the call on.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lw {

class ReplyBudget : public std::enable_shared_from_this<ReplyBudget>
{
public:
    // One granted share. Its bytes are given back when the last copy of the hold is dropped;
    // resize() gives back part of them earlier (or takes more, past the limits if need be: the
    // reply is already made).
    class Share
    {
    public:
        Share(std::shared_ptr<ReplyBudget> budget, std::string owner, std::size_t bytes)
            : m_budget(std::move(budget)), m_owner(std::move(owner)), m_bytes(bytes)
        {
        }
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        void resize(std::size_t bytes);
        std::size_t bytes() const;

    private:
        const std::shared_ptr<ReplyBudget> m_budget;
        const std::string m_owner;
        mutable std::mutex m_lock;
        std::size_t m_bytes; // guarded by m_lock
    };

    using Hold = std::shared_ptr<Share>;
    using Granted = std::function<void(Hold hold)>;
    using Ticket = std::uint64_t;

    // `released`, when given, runs (on the releasing thread, outside the lock) each time the
    // budget becomes empty after having held at least `releaseAbove` bytes since it was last
    // empty: the moment to give freed memory back to the system.
    static std::shared_ptr<ReplyBudget> make(std::size_t total, std::size_t perDevice,
                                             std::function<void()> released = {}, std::size_t releaseAbove = 0);

    // Takes `bytes` (at most perDevice: a larger reply still gets its turn) for the device
    // `owner`, and runs `granted` with the hold at once when they fit, else once they do.
    // Returns the waiter's ticket for withdraw().
    Ticket take(std::string owner, std::size_t bytes, Granted granted);

    // Takes a waiter out of the queue: true when it was still waiting (its granted function
    // then never runs), false when it was granted already.
    bool withdraw(Ticket ticket);

    // Bytes held now (all, and by one device), and calls waiting.
    std::size_t held() const;
    std::size_t heldBy(const std::string& owner) const;
    std::size_t waiting() const;
    std::size_t perDevice() const { return m_perDevice; }

private:
    struct Waiter
    {
        Ticket ticket;
        std::string owner;
        std::size_t bytes;
        Granted granted;
    };

    ReplyBudget(std::size_t total, std::size_t perDevice, std::function<void()> released, std::size_t releaseAbove)
        : m_total(total), m_perDevice(perDevice), m_released(std::move(released)), m_releaseAbove(releaseAbove)
    {
    }
    bool fits(const std::string& owner, std::size_t bytes) const;  // under m_lock
    Hold holdFor(const std::string& owner, std::size_t bytes);     // under m_lock: counts the bytes
    void change(const std::string& owner, std::size_t from, std::size_t to);
    // Under m_lock: takes the waiters that may go now out of the queue, with their holds.
    std::vector<std::pair<Granted, Hold>> grantable();

    const std::size_t m_total;
    const std::size_t m_perDevice;
    const std::function<void()> m_released;
    const std::size_t m_releaseAbove;
    mutable std::mutex m_lock;
    std::size_t m_held = 0;                                // guarded by m_lock
    std::size_t m_peak = 0;                                // guarded by m_lock; since last empty
    std::unordered_map<std::string, std::size_t> m_owners; // guarded by m_lock; non-zero only
    std::list<Waiter> m_waiters;                           // guarded by m_lock
    Ticket m_nextTicket = 1;                               // guarded by m_lock
};

} // namespace lw
