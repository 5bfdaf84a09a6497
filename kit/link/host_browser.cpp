#include "kit/link/host_browser.h"

#include "kit/link/identity.h"
#include "kit/link/listener.h"

namespace lw {

struct HostBrowser::Shared
{
    ChangeHandler onChange;
};

HostBrowser::HostBrowser(boost::asio::any_io_executor executor, std::chrono::milliseconds retryDelay)
    : m_executor(std::move(executor)), m_retryDelay(retryDelay), m_shared(std::make_shared<Shared>())
{
}

HostBrowser::~HostBrowser() = default;

void HostBrowser::setOnChange(ChangeHandler handler)
{
    m_shared->onChange = std::move(handler);
}

void HostBrowser::start()
{
    if (m_browser) {
        return;
    }
    m_browser = std::make_unique<mdns::Browser>(
        m_executor, std::string(Listener::serviceType),
        [shared = m_shared](std::vector<mdns::BrowseResult> results) {
            std::vector<Found> hosts;
            hosts.reserve(results.size());
            for (const auto& result : results) {
                hosts.push_back(found(result));
            }
            if (auto handler = shared->onChange) {
                handler(std::move(hosts));
            }
        },
        m_retryDelay);
}

void HostBrowser::stop()
{
    m_browser.reset();
}

HostBrowser::Found HostBrowser::found(const mdns::BrowseResult& result)
{
    Found host;
    host.name = result.endpoint.name;
    host.endpoint = result.endpoint;
    if (!result.txt) {
        return host;
    }
    host.hostId = mdns::txtValue(*result.txt, "id");
    const auto keyText = mdns::txtValue(*result.txt, "k");
    if (!host.hostId || !keyText) {
        return host;
    }
    auto key = base64urlDecode(*keyText);
    if (key && fingerprint(*key) == *host.hostId) {
        host.hostKey = std::move(key);
    }
    return host;
}

} // namespace lw
