#include "host/server/reply_budget.h"

#include <algorithm>

namespace lw {

ReplyBudget::Share::~Share()
{
    m_budget->change(m_owner, m_bytes, 0);
}

void ReplyBudget::Share::resize(std::size_t bytes)
{
    std::size_t from = 0;
    {
        std::lock_guard lock(m_lock);
        from = std::exchange(m_bytes, bytes);
    }
    m_budget->change(m_owner, from, bytes);
}

std::size_t ReplyBudget::Share::bytes() const
{
    std::lock_guard lock(m_lock);
    return m_bytes;
}

std::shared_ptr<ReplyBudget> ReplyBudget::make(std::size_t total, std::size_t perDevice,
                                               std::function<void()> released, std::size_t releaseAbove)
{
    return std::shared_ptr<ReplyBudget>(
        new ReplyBudget(total, std::min(total, perDevice), std::move(released), releaseAbove));
}

bool ReplyBudget::fits(const std::string& owner, std::size_t bytes) const
{
    const auto found = m_owners.find(owner);
    const std::size_t own = found == m_owners.end() ? 0 : found->second;
    return m_held + bytes <= m_total && own + bytes <= m_perDevice;
}

ReplyBudget::Hold ReplyBudget::holdFor(const std::string& owner, std::size_t bytes)
{
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
    if (bytes > 0) {
        m_owners[owner] += bytes;
    }
    // The hold keeps the budget: it may outlive the dispatcher in a link's queue.
    return std::make_shared<Share>(shared_from_this(), owner, bytes);
}

ReplyBudget::Ticket ReplyBudget::take(std::string owner, std::size_t bytes, Granted granted)
{
    std::vector<std::pair<Granted, Hold>> ready;
    Ticket ticket = 0;
    {
        std::lock_guard lock(m_lock);
        ticket = m_nextTicket++;
        m_waiters.push_back(Waiter{ticket, std::move(owner), std::min(bytes, m_perDevice), std::move(granted)});
        ready = grantable();
    }
    for (auto& [next, hold] : ready) {
        next(std::move(hold));
    }
    return ticket;
}

bool ReplyBudget::withdraw(Ticket ticket)
{
    std::lock_guard lock(m_lock);
    const auto found = std::find_if(m_waiters.begin(), m_waiters.end(),
                                    [&](const Waiter& waiter) { return waiter.ticket == ticket; });
    if (found == m_waiters.end()) {
        return false;
    }
    m_waiters.erase(found);
    return true;
}

void ReplyBudget::change(const std::string& owner, std::size_t from, std::size_t to)
{
    if (from == to) {
        return;
    }
    std::vector<std::pair<Granted, Hold>> ready;
    bool released = false;
    {
        std::lock_guard lock(m_lock);
        m_held = m_held - from + to;
        m_peak = std::max(m_peak, m_held);
        auto& own = m_owners[owner];
        own = own - from + to;
        if (own == 0) {
            m_owners.erase(owner);
        }
        if (m_held == 0) {
            released = m_released && m_peak >= m_releaseAbove;
            m_peak = 0;
        }
        if (to < from) {
            ready = grantable();
        }
    }
    for (auto& [granted, hold] : ready) {
        granted(std::move(hold));
    }
    if (released) {
        m_released();
    }
}

std::vector<std::pair<ReplyBudget::Granted, ReplyBudget::Hold>> ReplyBudget::grantable()
{
    // In order, every waiter that fits goes; one that does not (the whole budget is taken, or
    // its device's share is) stays and lets the later ones pass. A large call passed for too
    // long is withdrawn by its dispatcher rather than blocking every smaller one behind it.
    std::vector<std::pair<Granted, Hold>> ready;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (!fits(it->owner, it->bytes)) {
            ++it;
            continue;
        }
        ready.emplace_back(std::move(it->granted), holdFor(it->owner, it->bytes));
        it = m_waiters.erase(it);
    }
    return ready;
}

std::size_t ReplyBudget::held() const
{
    std::lock_guard lock(m_lock);
    return m_held;
}

std::size_t ReplyBudget::heldBy(const std::string& owner) const
{
    std::lock_guard lock(m_lock);
    const auto found = m_owners.find(owner);
    return found == m_owners.end() ? 0 : found->second;
}

std::size_t ReplyBudget::waiting() const
{
    std::lock_guard lock(m_lock);
    return m_waiters.size();
}

} // namespace lw
