#pragma once

// The host's server socket on the local network. It turns every incoming TCP connection into
// an unstarted length-prefixed Link on a strand of its own and advertises the host with
// Bonjour (service type "_lanternwick._tcp", TXT keys id, v and k) while it listens.
//
// The advertisement is a convenience, not a condition: with no Avahi daemon (or no system bus)
// the listener accepts connections all the same and reports the missing advertisement through
// its state; a daemon that appears later is used then.
//
// Thread-safety: the listener runs on a strand of its own; onLink and onState are called
// there. start(), stop() and port() may be called from any thread; the callback setters must
// be called before start() or on the listener's strand.

#include "kit/link/link.h"
#include "platform/mdns.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lw {

struct ListenerOptions
{
    // The address to listen on. Empty: every address, IPv6 and IPv4 on one socket
    // ("::" with IPv4-mapped addresses), or 0.0.0.0 where IPv6 is unavailable.
    std::string address;
    // How long accepting pauses after running out of descriptors or memory.
    std::chrono::milliseconds acceptPause{100};
    std::chrono::milliseconds mdnsRetryDelay = mdns::defaultRetryDelay;
};

class Listener : public std::enable_shared_from_this<Listener>
{
    struct Token
    {
    };

public:
    static constexpr std::uint16_t defaultPort = 47100;
    static constexpr std::string_view serviceType = "_lanternwick._tcp";
    static constexpr std::string_view label = "lwk.listener";

    enum class Phase
    {
        setup,     // made, not started
        ready,     // accepting
        failed,    // accepting failed for good; see `error`
        cancelled, // stopped
    };

    struct State
    {
        Phase phase = Phase::setup;
        std::error_code error;
        // Absent while nothing is advertised: no name was given, or the listener is not ready.
        std::optional<mdns::AdvertisementStatus> advertisement;

        bool operator==(const State&) const = default;
    };

    using Options = ListenerOptions;

    // Where an accepted connection comes from.
    struct Accepted
    {
        // The remote address as text, an IPv4-mapped IPv6 address in its IPv4 form, so one
        // computer counts as one source whichever family it came in on.
        std::string address;
        // Whether its first bytes had arrived when it was accepted: a phone sends its hello as
        // soon as it is connected, so one still waiting in the queue has usually spoken.
        bool spoke = false;
    };

    using LinkHandler = std::function<void(std::shared_ptr<Link> link, const Accepted& from)>;
    using StateHandler = std::function<void(const State& state)>;
    // Accepting failed for want of a descriptor; the owner may close something to make room
    // before accepting goes on after the pause.
    using ShortHandler = std::function<void()>;

    // Binds and listens at once, so a port already taken fails here (std::system_error with
    // the platform's error) and the caller can fall back to port 0, any free port. Nothing is
    // advertised before start(). Without a name nothing is advertised at all; `hostKey`, when
    // given, goes into the TXT record as `k`.
    static std::shared_ptr<Listener> make(boost::asio::any_io_executor executor, std::uint16_t port,
                                          std::optional<std::string> name, std::string hostId,
                                          std::optional<std::vector<std::uint8_t>> hostKey,
                                          Options options = {});

    Listener(Token, boost::asio::any_io_executor executor, std::uint16_t port,
             std::optional<std::string> name, std::string hostId,
             std::optional<std::vector<std::uint8_t>> hostKey, Options options);
    ~Listener();

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void setOnLink(LinkHandler handler);
    void setOnState(StateHandler handler);
    void setOnShortOfDescriptors(ShortHandler handler);

    // Starts accepting and advertising; reports `ready`. Only the first call counts.
    void start();
    // Stops accepting, withdraws the advertisement and reports `cancelled`. No restart.
    void stop();

    // The bound port once the listener is ready, else absent.
    std::optional<std::uint16_t> port() const;

    const boost::asio::any_io_executor& executor() const { return m_strand; }

    // The TXT record of the advertisement: id, v = "1", and k = base64url(hostKey) when a key
    // is given.
    static std::vector<std::pair<std::string, std::string>>
    txtRecord(std::string_view hostId, const std::optional<std::vector<std::uint8_t>>& hostKey);

private:
    struct Impl;

    void startOnStrand();
    void stopOnStrand();
    void accept();
    boost::asio::any_io_executor connectionExecutor() const;
    void fail(std::error_code error);
    void advertisementChanged(const mdns::AdvertisementStatus& status);
    void report();

    const boost::asio::any_io_executor m_ioExecutor;
    const boost::asio::any_io_executor m_strand;
    const std::optional<std::string> m_name;
    const std::string m_hostId;
    const std::optional<std::vector<std::uint8_t>> m_hostKey;
    const Options m_options;
    std::unique_ptr<Impl> m_impl; // the acceptor and its pause timer (keeps Asio's socket types out of here)

    std::shared_ptr<const LinkHandler> m_onLink;
    std::shared_ptr<const StateHandler> m_onState;
    std::shared_ptr<const ShortHandler> m_onShort;
    std::unique_ptr<mdns::Advertiser> m_advertiser;
    State m_state;
    std::atomic<std::uint16_t> m_port{0};
    std::atomic<bool> m_startRequested{false};
};

} // namespace lw
