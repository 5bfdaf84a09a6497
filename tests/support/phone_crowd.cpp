#include "tests/support/phone_crowd.h"

#include "platform/dispatch.h"
#include "tests/support/watched.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <future>
#include <unistd.h>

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
    for (const auto& peer : m_peers) {
        peer->close();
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

bool PhoneCrowd::connectAll(std::uint16_t port, const Data& hostKey, std::uint16_t forwardPort,
                            std::string& failure)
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
        auto received = std::make_shared<Watched<Received>>();
        Peer::Handlers handlers;
        handlers.onEvent = [received](Event event) {
            received->update([&](Received& r) {
                if (std::holds_alternative<EventCase::Machine>(event)) {
                    ++r.machine;
                } else if (auto* runs = std::get_if<EventCase::Runs>(&event)) {
                    ++r.runs;
                    r.lastRuns = std::move(runs->_0);
                }
            });
        };
        handlers.onClose = [received](std::error_code) {
            received->update([](Received& r) { r.closed = true; });
        };
        result.peer->install(std::move(handlers));
        m_peers.push_back(std::move(result.peer));
        m_received.push_back(std::move(received));
    }
    if (!all) {
        return false;
    }
    for (const auto& peer : m_peers) {
        peer->subscribe({Topic::machine, Topic::runs});
    }
    // One port forward each, opened at the same time, so the host holds one per connection.
    std::vector<std::shared_ptr<std::promise<std::string>>> opened;
    for (const auto& peer : m_peers) {
        auto promise = std::make_shared<std::promise<std::string>>();
        opened.push_back(promise);
        peer->call(CallCase::ForwardOpen{forwardPort}, callTimeout,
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

void PhoneCrowd::startCalling(std::function<Call(std::size_t, std::uint64_t)> nextCall,
                              std::chrono::milliseconds pause)
{
    m_shared->nextCall = std::move(nextCall);
    m_shared->pause = pause;
    m_shared->stopping.store(false);
    m_shared->counts.update([&](Shared::Counts& c) { c.calling = m_peers.size(); });
    for (std::size_t i = 0; i < m_peers.size(); ++i) {
        Shared::step(m_shared, m_peers[i], i, 0);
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

PhoneCrowd::Received PhoneCrowd::received(std::size_t index) const
{
    return m_received.at(index)->get();
}

bool PhoneCrowd::waitEach(const std::function<bool(const Received&)>& predicate,
                          std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (const auto& received : m_received) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (!received->waitFor(predicate, std::max(left, std::chrono::milliseconds{0}))) {
            return false;
        }
    }
    return true;
}

bool PhoneCrowd::disconnectAll(std::chrono::milliseconds timeout)
{
    for (const auto& peer : m_peers) {
        peer->close();
    }
    return waitEach([](const Received& r) { return r.closed; }, timeout);
}

Call crowdCall(std::size_t phone, std::uint64_t made)
{
    switch ((phone + made) % 4) {
    case 0:
        return CallCase::TmuxList{};
    case 1:
        return CallCase::Devices{};
    case 2:
        return CallCase::Ports{};
    default:
        return CallCase::Machine{};
    }
}

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

} // namespace lw::test
