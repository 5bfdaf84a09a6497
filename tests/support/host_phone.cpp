#include "tests/support/host_phone.h"

#include "platform/dispatch.h"

#include <boost/asio/io_context.hpp>

namespace lw::test {

PhoneConnection::PhoneConnection(std::shared_ptr<Peer> peer) : m_peer(std::move(peer))
{
    Peer::Handlers handlers;
    handlers.onEvent = [seen = m_seen](Event event) {
        seen->update([&](Seen& s) { s.events.push_back(std::move(event)); });
    };
    handlers.onStream = [seen = m_seen](std::uint32_t channel, Data bytes) {
        seen->update([&](Seen& s) {
            auto& stream = s.streams[channel];
            stream.insert(stream.end(), bytes.begin(), bytes.end());
        });
    };
    handlers.onClose = [seen = m_seen](std::error_code) { seen->update([](Seen& s) { s.closed = true; }); };
    m_peer->install(std::move(handlers));
}

bool PhoneConnection::waitEvents(std::size_t count, std::chrono::milliseconds timeout) const
{
    return m_seen->waitFor([count](const Seen& s) { return s.events.size() >= count; }, timeout);
}

bool PhoneConnection::waitClosed(std::chrono::milliseconds timeout) const
{
    return m_seen->waitFor([](const Seen& s) { return s.closed; }, timeout);
}

Reply PhoneConnection::call(Call call, std::chrono::milliseconds timeout)
{
    return m_peer->callAndWait(std::move(call), timeout);
}

HostPhone::HostPhone(std::string name, std::string platform, Identity identity)
    : m_name(std::move(name)), m_platform(std::move(platform)), m_identity(std::move(identity))
{
}

std::string HostPhone::deviceId() const
{
    PairedDevice device;
    device.key = deviceKey();
    return device.id();
}

std::future<Peer::ConnectResult> HostPhone::start(std::uint16_t port, Peer::Target target, bool ask,
                                                  ConnectTiming timing)
{
    return start(Link::connect(ioContext().get_executor(), "127.0.0.1", port), std::move(target), ask,
                 timing);
}

std::future<Peer::ConnectResult> HostPhone::start(std::shared_ptr<Link> link, Peer::Target target, bool ask,
                                                  ConnectTiming timing)
{
    auto promise = std::make_shared<std::promise<Peer::ConnectResult>>();
    auto future = promise->get_future();
    Peer::PhoneAskHandler onAsk;
    if (ask) {
        onAsk = [codes = m_codes](std::string code) {
            codes->update([&](std::vector<std::string>& c) { c.push_back(std::move(code)); });
        };
    }
    Peer::connect(
        std::move(link), m_identity, std::move(target), m_name, m_platform, std::chrono::seconds{10},
        std::move(onAsk), [promise](Peer::ConnectResult result) { promise->set_value(std::move(result)); },
        timing);
    return future;
}

std::unique_ptr<PhoneConnection> HostPhone::connect(std::uint16_t port, Peer::Target target, bool ask)
{
    auto result = start(port, std::move(target), ask).get();
    error = result.error;
    if (!result) {
        return nullptr;
    }
    return std::make_unique<PhoneConnection>(std::move(result.peer));
}

} // namespace lw::test
