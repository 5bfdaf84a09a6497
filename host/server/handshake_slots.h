#pragma once

// The connections still in their handshake: accepted, not yet admitted. Anyone who can reach the
// computer (on the local network, or at the relay with the host id) can open them, and each holds
// a descriptor until the hello limit; so only a few dozen are kept at once, fewer from any one
// source. When a new one would pass either bound, the oldest still in its handshake is closed to
// make room, those that have sent nothing first. The newcomer is never refused: a phone and a
// flood may share an address (a NAT, or this machine), and a refused phone would be locked out
// for as long as the flood goes on, while a phone evicted this way has usually answered long
// before it is the oldest.
//
// A connection that has sent its hello is closed to make room only once it has been in its
// handshake for `grace`: until then it waits on this computer (its answer, the main queue) more
// likely than on the other end, and a hundred phones that connect at once all say hello within
// it. While none can be closed the newcomer is taken over the bound, up to `hardTotal`; past
// that the oldest goes whatever it has sent.
//
// A ticket stands for one slot. It is let go of when the handshake ends (admitted, refused,
// failed) by release() or by dropping the last reference; a link closed to make room is marked
// evicted.
//
// Thread-safety: every member may be called from any thread. Links are closed outside the lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lw {

class Link;

class HandshakeSlots : public std::enable_shared_from_this<HandshakeSlots>
{
    struct Token
    {
    };

public:
    struct Limits
    {
        // In all, and from any one source (an address; the relay is one source).
        std::size_t total = 32;
        std::size_t perSource = 16;
        std::size_t hardTotal = 160;
        std::chrono::steady_clock::duration grace = std::chrono::seconds{2};
    };

    class Ticket
    {
    public:
        Ticket(std::weak_ptr<HandshakeSlots> slots, std::uint64_t serial);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        // The connection has sent its first frame: it is closed to make room only after every
        // silent one.
        void heard();
        // The handshake is over; the slot is free. Any later call does nothing.
        void release();
        // The link of a slot taken before its link was made (the relay's data links). Closed at
        // once when the slot was taken back meanwhile.
        void setLink(const std::shared_ptr<Link>& link);
        // Whether its link was closed to make room.
        bool evicted() const { return m_evicted->load(); }

    private:
        friend class HandshakeSlots;
        const std::weak_ptr<HandshakeSlots> m_slots;
        const std::uint64_t m_serial;
        const std::shared_ptr<std::atomic<bool>> m_evicted = std::make_shared<std::atomic<bool>>(false);
    };

    static std::shared_ptr<HandshakeSlots> make(Limits limits);
    HandshakeSlots(Token, Limits limits);

    // Takes a slot for `link` (null: set later with Ticket::setLink) from `source`, closing the
    // oldest links in their handshake first when a bound would be passed. `heard`: it has sent
    // something already.
    std::shared_ptr<Ticket> enter(std::shared_ptr<Link> link, std::string source, bool heard = false);

    // Closes the oldest link in its handshake (silent first) to free its descriptor, for a
    // listener that could not accept for want of one. False when none is in its handshake.
    bool evictOne();

    // Slots taken now, and how many of them have heard nothing yet.
    std::size_t size() const;
    std::size_t silent() const;

    const Limits& limits() const { return m_limits; }

private:
    struct Entry
    {
        std::string source;
        bool heard = false;
        std::chrono::steady_clock::time_point since;
        std::weak_ptr<Link> link;
        std::shared_ptr<std::atomic<bool>> evicted;
    };
    using Entries = std::map<std::uint64_t, Entry>;

    // Takes the oldest silent entry of `source` (of all when null), else the oldest that has
    // spoken and is past the grace, else (with `any`) the oldest, out of the map and marks it
    // evicted. False when none was taken; `link` is its link. Under m_lock.
    bool takeVictim(const std::string* source, bool any, std::shared_ptr<Link>& link);
    std::size_t countFrom(const std::string& source) const;
    void heard(std::uint64_t serial);
    void release(std::uint64_t serial);
    void setLink(std::uint64_t serial, const std::shared_ptr<Link>& link, const std::atomic<bool>& evicted);

    const Limits m_limits;
    mutable std::mutex m_lock;
    Entries m_entries; // guarded by m_lock; oldest first
    std::uint64_t m_next = 1; // guarded by m_lock
};

} // namespace lw
