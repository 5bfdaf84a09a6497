#include "host/server/handshake_slots.h"

#include "kit/link/link.h"

#include <algorithm>
#include <vector>

namespace lw {

HandshakeSlots::Ticket::Ticket(std::weak_ptr<HandshakeSlots> slots, std::uint64_t serial)
    : m_slots(std::move(slots)), m_serial(serial)
{
}

HandshakeSlots::Ticket::~Ticket()
{
    release();
}

void HandshakeSlots::Ticket::heard()
{
    if (const auto slots = m_slots.lock()) {
        slots->heard(m_serial);
    }
}

void HandshakeSlots::Ticket::release()
{
    if (const auto slots = m_slots.lock()) {
        slots->release(m_serial);
    }
}

void HandshakeSlots::Ticket::setLink(const std::shared_ptr<Link>& link)
{
    if (const auto slots = m_slots.lock()) {
        slots->setLink(m_serial, link, *m_evicted);
    } else if (link) {
        link->close();
    }
}

std::shared_ptr<HandshakeSlots> HandshakeSlots::make(Limits limits)
{
    return std::make_shared<HandshakeSlots>(Token{}, limits);
}

HandshakeSlots::HandshakeSlots(Token, Limits limits)
    : m_limits{std::max<std::size_t>(limits.total, 1), std::max<std::size_t>(limits.perSource, 1),
               std::max(limits.hardTotal, std::max<std::size_t>(limits.total, 1)), limits.grace}
{
}

std::shared_ptr<HandshakeSlots::Ticket> HandshakeSlots::enter(std::shared_ptr<Link> link, std::string source,
                                                              bool heard)
{
    std::vector<std::shared_ptr<Link>> victims;
    std::shared_ptr<Ticket> ticket;
    {
        std::lock_guard lock(m_lock);
        // One source at its bound makes room among its own connections, so a flood from one
        // address closes its own sockets and leaves everyone else's handshakes alone.
        std::shared_ptr<Link> victim;
        while (countFrom(source) >= m_limits.perSource && takeVictim(&source, false, victim)) {
            victims.push_back(std::move(victim));
        }
        while (m_entries.size() >= m_limits.total && takeVictim(nullptr, m_entries.size() >= m_limits.hardTotal, victim)) {
            victims.push_back(std::move(victim));
        }
        const std::uint64_t serial = m_next++;
        ticket = std::make_shared<Ticket>(weak_from_this(), serial);
        m_entries.emplace(serial,
                          Entry{std::move(source), heard, std::chrono::steady_clock::now(), link, ticket->m_evicted});
    }
    for (const auto& closed : victims) {
        if (closed) {
            closed->close();
        }
    }
    return ticket;
}

bool HandshakeSlots::evictOne()
{
    std::shared_ptr<Link> victim;
    {
        std::lock_guard lock(m_lock);
        if (!takeVictim(nullptr, true, victim)) {
            return false;
        }
    }
    if (victim) {
        victim->close();
    }
    return true;
}

std::size_t HandshakeSlots::size() const
{
    std::lock_guard lock(m_lock);
    return m_entries.size();
}

std::size_t HandshakeSlots::silent() const
{
    std::lock_guard lock(m_lock);
    return static_cast<std::size_t>(
        std::count_if(m_entries.begin(), m_entries.end(), [](const auto& entry) { return !entry.second.heard; }));
}

bool HandshakeSlots::takeVictim(const std::string* source, bool any, std::shared_ptr<Link>& link)
{
    const auto matches = [&](const Entries::value_type& entry) {
        return source == nullptr || entry.second.source == *source;
    };
    const auto spokenBefore = std::chrono::steady_clock::now() - m_limits.grace;
    auto found = std::find_if(m_entries.begin(), m_entries.end(),
                              [&](const auto& entry) { return matches(entry) && !entry.second.heard; });
    if (found == m_entries.end()) {
        found = std::find_if(m_entries.begin(), m_entries.end(),
                             [&](const auto& entry) { return matches(entry) && entry.second.since <= spokenBefore; });
    }
    if (found == m_entries.end() && any) {
        found = std::find_if(m_entries.begin(), m_entries.end(), matches);
    }
    if (found == m_entries.end()) {
        return false;
    }
    link = found->second.link.lock();
    found->second.evicted->store(true);
    m_entries.erase(found);
    return true;
}

std::size_t HandshakeSlots::countFrom(const std::string& source) const
{
    return static_cast<std::size_t>(std::count_if(m_entries.begin(), m_entries.end(),
                                                  [&](const auto& entry) { return entry.second.source == source; }));
}

void HandshakeSlots::heard(std::uint64_t serial)
{
    std::lock_guard lock(m_lock);
    if (const auto found = m_entries.find(serial); found != m_entries.end()) {
        found->second.heard = true;
    }
}

void HandshakeSlots::release(std::uint64_t serial)
{
    std::lock_guard lock(m_lock);
    m_entries.erase(serial);
}

void HandshakeSlots::setLink(std::uint64_t serial, const std::shared_ptr<Link>& link,
                             const std::atomic<bool>& evicted)
{
    {
        std::lock_guard lock(m_lock);
        if (const auto found = m_entries.find(serial); found != m_entries.end()) {
            found->second.link = link;
            return;
        }
    }
    // Taken back (or released) before the link was made: it is not wanted.
    if (link && evicted.load()) {
        link->close();
    }
}

} // namespace lw
