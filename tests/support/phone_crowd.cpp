#include "tests/support/phone_crowd.h"

#include "platform/dispatch.h"
#include "tests/support/watched.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <future>

namespace lw::test {

namespace {
constexpr auto callTimeout = std::chrono::seconds{10};
} // namespace

struct PhoneCrowd::Shared
{
    struct Counts
    {
        Totals totals;
        std::size_t calling = 0; // phones whose loop still runs
        std::string firstFailure;
    };
    Watched<Counts> counts;
    std::atomic<bool> stopping{false};
    std::function<Call(std::size_t, std::uint64_t)> nextCall;
    std::chrono::milliseconds pause{0};

    void failed(const std::string& why)
    {
        counts.update([&](Counts& c) {
            ++c.totals.failed;
            if (c.firstFailure.empty()) {
                c.firstFailure = why;
            }
        });
    }

    // One step of phone `index`'s loop: the next call, then (after its answer and the pause)
    // the step after it. Completions run on the phone's strand; the pause on a timer.
    static void step(const std::shared_ptr<Shared>& self, std::weak_ptr<Peer> weakPeer, std::size_t index,
                     std::uint64_t made)
    {
        const auto peer = weakPeer.lock();
        if (!peer || self->stopping.load()) {
            self->counts.update([](Counts& c) { --c.calling; });
            return;
        }
        self->counts.update([](Counts& c) { ++c.totals.calls; });
        peer->call(self->nextCall(index, made), callTimeout,
                   [self, weakPeer, index, made](std::error_code error, Reply reply) {
                       if (error) {
                           self->failed(error.message());
                       } else if (const auto text = errorText(reply)) {
                           self->failed(*text);
                       } else {
                           self->counts.update([](Counts& c) { ++c.totals.answered; });
                       }
                       auto timer = std::make_shared<boost::asio::steady_timer>(ioContext(), self->pause);
                       timer->async_wait([self, weakPeer, index, made, timer](boost::system::error_code) {
                           step(self, weakPeer, index, made + 1);
                       });
                   });
    }
};

PhoneCrowd::PhoneCrowd(std::size_t count) : m_shared(std::make_shared<Shared>())
{
    for (std::size_t i = 0; i < count; ++i) {
        m_phones.push_back(std::make_unique<HostPhone>("Crowd phone " + std::to_string(i), "iOS"));
    }
}

PhoneCrowd::~PhoneCrowd()
{
    m_shared->stopping.store(true);
    for (const auto& connection : m_connections) {
        connection->close();
    }
}

std::vector<Data> PhoneCrowd::deviceKeys() const
{
    std::vector<Data> keys;
    for (const auto& phone : m_phones) {
        keys.push_back(phone->deviceKey());
    }
    return keys;
}

std::vector<std::string> PhoneCrowd::deviceIds() const
{
    std::vector<std::string> ids;
    for (const auto& phone : m_phones) {
        ids.push_back(phone->deviceId());
    }
    return ids;
}

bool PhoneCrowd::connectAll(std::uint16_t port, const Data& hostKey, std::uint16_t forwardPort, std::string& failure)
{
    std::vector<std::future<Peer::ConnectResult>> pending;
    for (const auto& phone : m_phones) {
        pending.push_back(phone->start(port, {hostKey, std::nullopt}));
    }
    bool all = true;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        auto result = pending[i].get();
        if (!result) {
            if (all) {
                failure = m_phones[i]->name() + ": " + result.errorText;
            }
            all = false;
            continue;
        }
        m_connections.push_back(std::make_unique<PhoneConnection>(std::move(result.peer)));
    }
    if (!all) {
        return false;
    }
    for (const auto& connection : m_connections) {
        connection->subscribe({Topic::machine, Topic::runs});
    }
    // One port forward each, opened at the same time, so the host holds one per connection.
    std::vector<std::shared_ptr<std::promise<std::string>>> opened;
    for (const auto& connection : m_connections) {
        auto promise = std::make_shared<std::promise<std::string>>();
        opened.push_back(promise);
        connection->peer()->call(CallCase::ForwardOpen{forwardPort}, callTimeout,
                                 [promise](std::error_code error, Reply reply) {
                                     if (error) {
                                         promise->set_value(error.message());
                                     } else if (!std::holds_alternative<ReplyCase::Channel>(reply)) {
                                         promise->set_value(errorText(reply).value_or("not a channel"));
                                     } else {
                                         promise->set_value({});
                                     }
                                 });
    }
    for (std::size_t i = 0; i < opened.size(); ++i) {
        const auto why = opened[i]->get_future().get();
        if (!why.empty() && all) {
            failure = m_phones[i]->name() + " could not open a forward: " + why;
            all = false;
        }
    }
    return all;
}

void PhoneCrowd::startCalling(std::function<Call(std::size_t, std::uint64_t)> nextCall, std::chrono::milliseconds pause)
{
    m_shared->nextCall = std::move(nextCall);
    m_shared->pause = pause;
    m_shared->stopping.store(false);
    m_shared->counts.update([&](Shared::Counts& c) { c.calling = m_connections.size(); });
    for (std::size_t i = 0; i < m_connections.size(); ++i) {
        Shared::step(m_shared, m_connections[i]->peer(), i, 0);
    }
}

bool PhoneCrowd::stopCalling(std::chrono::milliseconds timeout)
{
    m_shared->stopping.store(true);
    return m_shared->counts.waitFor([](const Shared::Counts& c) { return c.calling == 0; }, timeout);
}

PhoneCrowd::Totals PhoneCrowd::totals() const
{
    return m_shared->counts.get().totals;
}

std::string PhoneCrowd::firstFailure() const
{
    return m_shared->counts.get().firstFailure;
}

std::vector<Event> PhoneCrowd::events(std::size_t index) const
{
    return m_connections.at(index)->events();
}

bool PhoneCrowd::waitEach(const std::function<bool(const Event&)>& predicate, std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& connection : m_connections) {
        for (;;) {
            const auto events = connection->events();
            if (std::any_of(events.begin(), events.end(), predicate)) {
                break;
            }
            const auto seen = events.size();
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !connection->waitEvents(seen + 1, left)) {
                return false;
            }
        }
    }
    return true;
}

bool PhoneCrowd::disconnectAll(std::chrono::milliseconds timeout)
{
    for (const auto& connection : m_connections) {
        connection->close();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& connection : m_connections) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!connection->waitClosed(std::max(left, std::chrono::milliseconds{0}))) {
            return false;
        }
    }
    return true;
}

} // namespace lw::test
