#pragma once

// A phone for the host's end-to-end tests: a device identity, name and platform that connect to
// the host over 127.0.0.1 (or a link the test made) through the kit's own Peer::connect, and a
// connection that records the events and stream bytes it receives and whether it closed.
//
// Thread-safety: every member may be called from any thread; the waiting ones never on an I/O
// thread.

#include "kit/link/identity.h"
#include "kit/link/peer.h"
#include "tests/support/watched.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

// One connection of a phone, after its connect succeeded.
class PhoneConnection
{
public:
    struct Seen
    {
        std::vector<Event> events;
        std::map<std::uint32_t, Data> streams; // every channel's bytes, joined in arrival order
        bool closed = false;

        std::string text(std::uint32_t channel) const
        {
            const auto found = streams.find(channel);
            return found == streams.end() ? std::string() : std::string(found->second.begin(), found->second.end());
        }
    };

    explicit PhoneConnection(std::shared_ptr<Peer> peer);

    const std::shared_ptr<Peer>& peer() const { return m_peer; }
    Seen seen() const { return m_seen->get(); }
    std::vector<Event> events() const { return seen().events; }
    bool waitEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const
    {
        return m_seen->waitFor(predicate, timeout);
    }
    // Waits until the channel's bytes contain `part`.
    bool waitText(std::uint32_t channel, const std::string& part,
                  std::chrono::milliseconds timeout = std::chrono::seconds{20}) const
    {
        return waitFor([&](const Seen& s) { return s.text(channel).find(part) != std::string::npos; }, timeout);
    }
    // Sends stream bytes on the channel.
    void send(std::uint32_t channel, const std::string& bytes)
    {
        m_peer->sendStream(channel, Data(bytes.begin(), bytes.end()));
    }

    void subscribe(std::vector<Topic> topics) { m_peer->subscribe(std::move(topics)); }
    // A call and its reply; throws std::system_error when none comes.
    Reply call(Call call, std::chrono::milliseconds timeout = std::chrono::seconds{10});
    void close() { m_peer->close(); }

private:
    std::shared_ptr<Peer> m_peer;
    std::shared_ptr<Watched<Seen>> m_seen = std::make_shared<Watched<Seen>>();
};

class HostPhone
{
public:
    explicit HostPhone(std::string name = "Ann's iPhone", std::string platform = "iOS",
                       Identity identity = Identity::generate());

    const Identity& identity() const { return m_identity; }
    Data deviceKey() const { return m_identity.publicKey(); }
    std::string deviceId() const;
    const std::string& name() const { return m_name; }

    // Starts connecting; `ask` asks the user at the computer when there is no token. The codes
    // the computer shows are recorded.
    std::future<Peer::ConnectResult> start(std::uint16_t port, Peer::Target target, bool ask = false,
                                           ConnectTiming timing = {});
    std::future<Peer::ConnectResult> start(std::shared_ptr<Link> link, Peer::Target target, bool ask = false,
                                           ConnectTiming timing = {});

    // Connects and waits; the connection on success, else null with the failure in `error`.
    std::unique_ptr<PhoneConnection> connect(std::uint16_t port, Peer::Target target, bool ask = false);

    std::vector<std::string> codes() const { return m_codes->get(); }
    bool waitCodes(std::size_t count) const
    {
        return m_codes->waitFor([count](const auto& codes) { return codes.size() >= count; });
    }

    // The last failure of connect().
    std::error_code error;

private:
    const std::string m_name;
    const std::string m_platform;
    const Identity m_identity;
    std::shared_ptr<Watched<std::vector<std::string>>> m_codes =
        std::make_shared<Watched<std::vector<std::string>>>();
};

} // namespace lw::test
