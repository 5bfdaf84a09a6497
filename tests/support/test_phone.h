#pragma once

// The phone's half for tests: a device identity and name, connecting through the kit's own
// Peer::connect (over 127.0.0.1 or any given link) and recording the events its peer receives.
//
// Thread-safety: every member may be called from any thread, except that connect() waits and
// so never runs on an I/O thread.

#include "kit/link/identity.h"
#include "kit/link/peer.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lw::test {

class TestPhone
{
public:
    explicit TestPhone(boost::asio::any_io_executor executor, std::string name = "Test Phone",
                       Identity identity = Identity::generate());

    const Identity& identity() const { return m_identity; }
    Data deviceKey() const { return m_identity.publicKey(); }
    const std::string& name() const { return m_name; }

    // Connects to 127.0.0.1:port and, on success, records the peer's events.
    Peer::ConnectResult connect(std::uint16_t port, Peer::Target target, Peer::PhoneAskHandler onAsk = {},
                                std::chrono::steady_clock::duration timeout = std::chrono::seconds{10},
                                ConnectTiming timing = {});
    // The same over a link the test made (unstarted).
    Peer::ConnectResult connect(std::shared_ptr<Link> link, Peer::Target target,
                                Peer::PhoneAskHandler onAsk = {},
                                std::chrono::steady_clock::duration timeout = std::chrono::seconds{10},
                                ConnectTiming timing = {});

    std::vector<Event> events() const;
    bool waitEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

private:
    struct Events
    {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::vector<Event> received;
    };

    const boost::asio::any_io_executor m_executor;
    const std::string m_name;
    const Identity m_identity;
    std::shared_ptr<Events> m_events = std::make_shared<Events>();
};

} // namespace lw::test
