#pragma once

// Stands in for Bonjour (DNS service discovery on the local network): advertising one service
// and browsing for the services of one type. The backend is the Avahi client library talking
// to avahi-daemon over the system D-Bus (mdns_avahi.cpp).
//
// What callers may rely on:
// - Nothing here fails because the daemon or the bus is missing. An Advertiser reports
//   `waitingForDaemon` and registers as soon as a daemon appears (a missing bus is retried
//   every `retryDelay`); a Browser simply finds nothing until then. A daemon that restarts
//   is picked up again the same way.
// - A service name taken on the network is replaced by Avahi's alternative ("Name #2"), and the
//   status carries the name in use.
// - Callbacks run on the executor given to the constructor, never on Avahi's own thread.
//
// Thread-safety: each Advertiser and Browser runs Avahi on a thread of its own and posts its
// results to the executor. Make and destroy one on that executor (a strand): then no callback
// runs after the destructor has returned.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::mdns {

// A service found on one network interface with one protocol, resolved to an address.
struct ServiceEndpoint
{
    std::string name;   // the service instance name, e.g. "Ann's laptop"
    std::string type;   // e.g. "_lanternwick._tcp"
    std::string domain; // e.g. "local"
    int interfaceIndex = 0;
    std::string hostName; // e.g. "ann-laptop.local"
    std::string address;  // numeric, e.g. "192.168.1.20" or "fe80::1"
    std::uint16_t port = 0;

    bool operator==(const ServiceEndpoint&) const = default;
};

// TXT record entries as they travel: "key=value", or "key" alone.
using TxtRecord = std::vector<std::string>;

// The value of `key` in a TXT record: keys compare without regard to ASCII case and the first
// entry with the key wins (the DNS-SD rules). A key without "=" has no value.
std::optional<std::string> txtValue(const TxtRecord& record, std::string_view key);

struct Service
{
    std::string name; // at most 63 bytes are used, cut at a character boundary
    std::string type;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt; // written in this order
};

enum class AdvertisementState
{
    waitingForDaemon, // no Avahi daemon (or no system bus) can be reached yet
    registering,      // handed to the daemon, which is probing the network for the name
    published,        // announced on the network
    failed,           // the daemon refused it; see `problem`
};

struct AdvertisementStatus
{
    AdvertisementState state = AdvertisementState::waitingForDaemon;
    std::string name;    // the name registered or being registered
    // Why it is not published, short enough to end a sentence after a colon ("Avahi isn't
    // running"); empty otherwise.
    std::string problem;

    bool operator==(const AdvertisementStatus&) const = default;
};

// How long to wait before trying again to reach a system bus that could not be reached.
inline constexpr std::chrono::milliseconds defaultRetryDelay{std::chrono::seconds{5}};

// Advertises one service for as long as it exists; the destructor withdraws it.
class Advertiser
{
public:
    using StateHandler = std::function<void(const AdvertisementStatus&)>;

    Advertiser(boost::asio::any_io_executor executor, Service service, StateHandler onState,
               std::chrono::milliseconds retryDelay = defaultRetryDelay);
    ~Advertiser();

    Advertiser(const Advertiser&) = delete;
    Advertiser& operator=(const Advertiser&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct BrowseResult
{
    ServiceEndpoint endpoint;
    std::optional<TxtRecord> txt; // absent when the service carries no TXT entries

    bool operator==(const BrowseResult&) const = default;
};

// Browses for services of one type and resolves each one; after every change it reports the
// complete list of resolved services (one per interface and protocol), in no particular order.
class Browser
{
public:
    using ChangeHandler = std::function<void(std::vector<BrowseResult>)>;

    Browser(boost::asio::any_io_executor executor, std::string type, ChangeHandler onChange,
            std::chrono::milliseconds retryDelay = defaultRetryDelay);
    ~Browser();

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The computer's name as people know it: PRETTY_HOSTNAME from /etc/machine-info when set,
// else the host name; empty when neither is known.
std::string computerName();

// PRETTY_HOSTNAME from the text of a machine-info file (shell-style KEY=VALUE lines, values
// optionally quoted), absent when missing or empty.
std::optional<std::string> prettyHostName(std::string_view machineInfo);

} // namespace lw::mdns
