#include "host/server/reply_budget.h"

#include <algorithm>
#include <vector>

namespace lw {

std::shared_ptr<ReplyBudget> ReplyBudget::make(std::size_t total, std::size_t perConnection)
{
    return std::shared_ptr<ReplyBudget>(new ReplyBudget(total, std::min(total, perConnection)));
}

bool ReplyBudget::fits(const void* owner, std::size_t bytes) const
{
    const auto found = m_owners.find(owner);
    const std::size_t own = found == m_owners.end() ? 0 : found->second;
    return m_held + bytes <= m_total && own + bytes <= m_perConnection;
}

ReplyBudget::Hold ReplyBudget::holdFor(const void* owner, std::size_t bytes)
{
    m_held += bytes;
    m_owners[owner] += bytes;
    // The hold keeps the budget: it may outlive the dispatcher in a link's queue.
    return std::shared_ptr<const void>(this, [budget = shared_from_this(), owner, bytes](const void*) {
        budget->release(owner, bytes);
    });
}

void ReplyBudget::take(const void* owner, std::size_t bytes, Granted granted)
{
    std::vector<std::pair<Granted, Hold>> ready;
    {
        std::lock_guard lock(m_lock);
        m_waiters.push_back(Waiter{owner, std::min(bytes, m_perConnection), std::move(granted)});
        ready = grantable();
    }
    for (auto& [next, hold] : ready) {
        next(std::move(hold));
    }
}

void ReplyBudget::release(const void* owner, std::size_t bytes)
{
    std::vector<std::pair<Granted, Hold>> ready;
    {
        std::lock_guard lock(m_lock);
        m_held -= bytes;
        if (const auto found = m_owners.find(owner); found != m_owners.end() && (found->second -= bytes) == 0) {
            m_owners.erase(found);
        }
        ready = grantable();
    }
    for (auto& [granted, hold] : ready) {
        granted(std::move(hold));
    }
}

std::vector<std::pair<ReplyBudget::Granted, ReplyBudget::Hold>> ReplyBudget::grantable()
{
    // In order: a waiter that does not fit the whole budget stops the rest (so a large reply is
    // not passed for ever by small ones); one stopped only by its own connection's share is
    // passed, and so are the later waiters of that connection, which keep their order.
    std::vector<std::pair<Granted, Hold>> ready;
    std::vector<const void*> passed;
    for (auto it = m_waiters.begin(); it != m_waiters.end();) {
        if (std::find(passed.begin(), passed.end(), it->owner) != passed.end()) {
            ++it;
            continue;
        }
        if (m_held + it->bytes > m_total) {
            break;
        }
        if (!fits(it->owner, it->bytes)) {
            passed.push_back(it->owner);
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

std::size_t ReplyBudget::waiting() const
{
    std::lock_guard lock(m_lock);
    return m_waiters.size();
}

} // namespace lw
