#pragma once

// The far end of a link, driven by hand: a test sends exact frames (hellos, sealed packets,
// tampered or oversized frames) and reads what arrives, opened with the session it was given.
// Used against a Peer, Peer::accept or Peer::connect over a memory link pair.
//
// Thread-safety: every member may be called from any thread.

#include "kit/link/link.h"
#include "kit/link/session.h"
#include "kit/wire/packet.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace lw::test {

class RawEnd
{
public:
    struct Seen
    {
        std::vector<Data> rawFrames; // frames that arrived while there was no session
        std::vector<Packet> packets; // frames opened with the session and decoded
        int unopened = 0;            // frames that did not open
        int undecodable = 0;         // opened but not a packet
        int closes = 0;
        std::error_code closeError;
        std::chrono::steady_clock::time_point closedAt;
    };

    // Installs its handlers and starts the link.
    explicit RawEnd(std::shared_ptr<Link> link);

    // From now on frames are opened, and send() seals, with this session.
    void setSession(Session session);

    void sendRaw(Data frame);
    // Seals the packet with the session and sends it.
    void send(const Packet& packet);
    // Seals bytes that need not be a packet, and sends them.
    void sendSealed(const Data& plaintext);
    // Seals the packet (advancing the counter) without sending it.
    Data seal(const Packet& packet);

    Seen seen() const;
    bool waitFor(const std::function<bool(const Seen&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    // The replies among the received packets, in order.
    std::vector<MessageCase::Reply> replies() const;

    const std::shared_ptr<Link>& link() const { return m_link; }

private:
    struct State
    {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::optional<Session> session;
        Seen seen;
    };

    std::shared_ptr<Link> m_link;
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace lw::test
