#pragma once

// The phone's discovery of hosts on the local network: browses for the service type the
// host's listener advertises and reports every host it sees, with the host's id and, only
// when it can be trusted to match that id, its public key. The host itself never browses;
// this side serves the phone-side test client.
//
// Thread-safety: onChange is called on the executor given to the constructor. start(),
// stop() and setOnChange() must be called on that executor (or before start()).

#include "platform/mdns.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw {

class HostBrowser
{
public:
    struct Found
    {
        std::string name;                                 // the service name (the computer's name)
        std::optional<std::string> hostId;                // TXT `id`
        std::optional<std::vector<std::uint8_t>> hostKey; // TXT `k`, only when its fingerprint is `id`
        mdns::ServiceEndpoint endpoint;                   // where to connect (Link::connect)

        bool operator==(const Found&) const = default;
    };

    using ChangeHandler = std::function<void(std::vector<Found> hosts)>;

    explicit HostBrowser(boost::asio::any_io_executor executor,
                         std::chrono::milliseconds retryDelay = mdns::defaultRetryDelay);
    ~HostBrowser();

    HostBrowser(const HostBrowser&) = delete;
    HostBrowser& operator=(const HostBrowser&) = delete;

    void setOnChange(ChangeHandler handler);
    void start();
    void stop();

    // What one browse result says about a host. A `k` that is not valid base64url, or whose
    // key's fingerprint is not exactly `id`, is dropped: the host is still listed, without a
    // key, so a phone can show it but never trusts a key that an impostor could have put
    // next to a real host's id.
    static Found found(const mdns::BrowseResult& result);

private:
    struct Shared;

    const boost::asio::any_io_executor m_executor;
    const std::chrono::milliseconds m_retryDelay;
    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<mdns::Browser> m_browser;
};

} // namespace lw
