#include "tests/support/raw_end.h"

namespace lw::test {

RawEnd::RawEnd(std::shared_ptr<Link> link) : m_link(std::move(link))
{
    auto state = m_state;
    m_link->setOnFrame([state](std::vector<std::uint8_t> frame) {
        {
            std::lock_guard lock(state->mutex);
            if (!state->session) {
                state->seen.rawFrames.push_back(std::move(frame));
            } else {
                try {
                    const Data plaintext = state->session->open(frame);
                    try {
                        state->seen.packets.push_back(Packet::decode(plaintext));
                    } catch (const std::exception&) {
                        ++state->seen.undecodable;
                    }
                } catch (const std::exception&) {
                    ++state->seen.unopened;
                }
            }
        }
        state->changed.notify_all();
    });
    m_link->setOnClose([state](std::error_code error) {
        {
            std::lock_guard lock(state->mutex);
            if (state->seen.closes++ == 0) {
                state->seen.closeError = error;
                state->seen.closedAt = std::chrono::steady_clock::now();
            }
        }
        state->changed.notify_all();
    });
    m_link->start();
}

void RawEnd::setSession(Session session)
{
    std::lock_guard lock(m_state->mutex);
    m_state->session = std::move(session);
}

void RawEnd::sendRaw(Data frame)
{
    m_link->send(std::move(frame));
}

Data RawEnd::seal(const Packet& packet)
{
    std::lock_guard lock(m_state->mutex);
    return m_state->session->seal(packet.encode());
}

void RawEnd::send(const Packet& packet)
{
    // Sealed and handed to the link under one lock, so frames leave in counter order.
    std::lock_guard lock(m_state->mutex);
    m_link->send(m_state->session->seal(packet.encode()));
}

void RawEnd::sendSealed(const Data& plaintext)
{
    std::lock_guard lock(m_state->mutex);
    m_link->send(m_state->session->seal(plaintext));
}

RawEnd::Seen RawEnd::seen() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->seen;
}

bool RawEnd::waitFor(const std::function<bool(const Seen&)>& predicate,
                     std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->seen); });
}

bool RawEnd::waitClosed(std::chrono::milliseconds timeout) const
{
    return waitFor([](const Seen& s) { return s.closes > 0; }, timeout);
}

std::vector<MessageCase::Reply> RawEnd::replies() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<MessageCase::Reply> result;
    for (const auto& packet : m_state->seen.packets) {
        if (const auto* message = std::get_if<Message>(&packet.value)) {
            if (const auto* reply = std::get_if<MessageCase::Reply>(message)) {
                result.push_back(*reply);
            }
        }
    }
    return result;
}

} // namespace lw::test
