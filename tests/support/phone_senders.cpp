#include "tests/support/phone_senders.h"

#include <algorithm>

namespace lw::test {

namespace {

class PacketSender final : public PhoneSender
{
public:
    explicit PacketSender(std::function<void(Packet)> record) : m_record(std::move(record)) {}
    void send(Packet packet) override { m_record(std::move(packet)); }
    std::size_t sendStream(std::uint32_t channel, Data bytes) override
    {
        m_record(Packet{Packet::Stream{channel, std::move(bytes)}});
        return 0;
    }
    void whenDrained(std::uint32_t, std::size_t, std::function<void()> drained) override { drained(); }

private:
    const std::function<void(Packet)> m_record;
};

} // namespace

std::shared_ptr<PhoneSender> packetSender(std::function<void(Packet)> record)
{
    return std::make_shared<PacketSender>(std::move(record));
}

std::size_t StalledPhone::sendStream(std::uint32_t channel, Data bytes)
{
    std::lock_guard lock(m_lock);
    auto& c = m_channels[channel];
    c.received += bytes.size();
    if (c.flowing) {
        return 0;
    }
    c.waiting += bytes.size();
    c.mostWaiting = std::max(c.mostWaiting, c.waiting);
    return c.waiting;
}

void StalledPhone::whenDrained(std::uint32_t channel, std::size_t level, std::function<void()> drained)
{
    {
        std::lock_guard lock(m_lock);
        if (m_channels[channel].waiting > level) {
            m_waiters.push_back({channel, level, std::move(drained)});
            return;
        }
    }
    drained();
}

void StalledPhone::drain(std::uint32_t channel)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(m_lock);
        auto& c = m_channels[channel];
        c.waiting = 0;
        c.flowing = true;
        std::erase_if(m_waiters, [&](Waiter& waiter) {
            if (waiter.channel != channel) {
                return false;
            }
            due.push_back(std::move(waiter.drained));
            return true;
        });
    }
    for (auto& drained : due) {
        drained();
    }
}

std::size_t StalledPhone::received(std::uint32_t channel) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_channels.find(channel);
    return found == m_channels.end() ? 0 : found->second.received;
}

std::size_t StalledPhone::mostWaiting(std::uint32_t channel) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_channels.find(channel);
    return found == m_channels.end() ? 0 : found->second.mostWaiting;
}

std::size_t StalledPhone::waitingCallbacks() const
{
    std::lock_guard lock(m_lock);
    return m_waiters.size();
}

} // namespace lw::test
