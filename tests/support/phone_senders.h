#pragma once

// Stand-ins for a connection's phone as terminals and forwards send to it.
//
// Thread-safety: every member may be called from any thread.

#include "host/machine/machine_services.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace lw::test {

// Hands every packet, stream bytes included, to `record`; stream bytes count as sent at once.
std::shared_ptr<PhoneSender> packetSender(std::function<void(Packet)> record);

// A phone that stops taking stream bytes: what is sent on a channel waits there until drain(),
// and the drained callbacks are held until then. Events are dropped.
class StalledPhone final : public PhoneSender
{
public:
    void send(Packet) override {}
    std::size_t sendStream(std::uint32_t channel, Data bytes) override;
    void whenDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained) override;

    // Everything waiting on the channel counts as sent; the callbacks due run, and from now on
    // the channel takes bytes at once.
    void drain(std::uint32_t channel);

    // Bytes sent on the channel so far, and the largest amount that ever waited on it.
    std::size_t received(std::uint32_t channel) const;
    std::size_t mostWaiting(std::uint32_t channel) const;
    std::size_t waitingCallbacks() const;

private:
    struct Channel
    {
        std::size_t received = 0;
        std::size_t waiting = 0;
        std::size_t mostWaiting = 0;
        bool flowing = false;
    };
    struct Waiter
    {
        std::uint32_t channel;
        std::size_t level;
        std::function<void()> drained;
    };
    mutable std::mutex m_lock;
    std::map<std::uint32_t, Channel> m_channels; // guarded by m_lock
    std::vector<Waiter> m_waiters;               // guarded by m_lock
};

} // namespace lw::test
