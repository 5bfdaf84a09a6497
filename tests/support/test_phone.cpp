#include "tests/support/test_phone.h"

namespace lw::test {

TestPhone::TestPhone(boost::asio::any_io_executor executor, std::string name, Identity identity)
    : m_executor(std::move(executor)), m_name(std::move(name)), m_identity(std::move(identity))
{
}

Peer::ConnectResult TestPhone::connect(std::uint16_t port, Peer::Target target, Peer::PhoneAskHandler onAsk,
                                       std::chrono::steady_clock::duration timeout, ConnectTiming timing)
{
    return connect(Link::connect(m_executor, "127.0.0.1", port), std::move(target), std::move(onAsk), timeout,
                   timing);
}

Peer::ConnectResult TestPhone::connect(std::shared_ptr<Link> link, Peer::Target target,
                                       Peer::PhoneAskHandler onAsk,
                                       std::chrono::steady_clock::duration timeout, ConnectTiming timing)
{
    auto result = Peer::connectAndWait(std::move(link), m_identity, std::move(target), m_name, "test",
                                       timeout, std::move(onAsk), timing);
    if (result) {
        Peer::Handlers handlers;
        handlers.onEvent = [events = m_events](Event event) {
            {
                std::lock_guard lock(events->mutex);
                events->received.push_back(std::move(event));
            }
            events->changed.notify_all();
        };
        result.peer->install(std::move(handlers));
    }
    return result;
}

std::vector<Event> TestPhone::events() const
{
    std::lock_guard lock(m_events->mutex);
    return m_events->received;
}

bool TestPhone::waitEvents(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_events->mutex);
    return m_events->changed.wait_for(lock, timeout, [&] { return m_events->received.size() >= count; });
}

} // namespace lw::test
