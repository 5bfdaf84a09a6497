#pragma once

// A stand-in for the computer's host server, for end-to-end tests of the phone side and of
// admission: a Listener on 127.0.0.1 (any free port) whose links go through Peer::accept with
// this host's identity, a paired-device list and a pairing invite it keeps itself, admission
// answered from the main queue as the real host does, and a pairing prompt played by a test
// double (allow, deny, or hold until the test decides). Admitted peers become clients once
// authenticated; they answer `hello` with this host's HostInfo and every other call through a
// replaceable answer function, and each subscription with one notice event naming its topics.
//
// Thread-safety: every member may be called from any thread.

#include "kit/link/identity.h"
#include "kit/link/listener.h"
#include "kit/link/pairing_invite.h"
#include "kit/link/peer.h"

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lw::test {

class TestHost
{
public:
    enum class Prompt
    {
        allow, // the user allows at once
        deny,  // the user declines at once
        hold,  // nobody answers until the test calls decide()
    };

    struct Options
    {
        bool listen = true;     // accept connections on 127.0.0.1; otherwise only through accept()
        bool askAllowed = true; // for links from the listener (LAN); accept() says it per link
        Prompt prompt = Prompt::allow;
        std::chrono::steady_clock::duration helloTimeout = std::chrono::seconds{8};
        AcceptTiming timing;
        std::string name = "Test Mac";
    };

    struct Seen
    {
        int accepted = 0;    // onAccept
        int acceptedNew = 0; // onAccept for a new device
        std::vector<std::optional<ServerHelloStatus>> failures;
        std::vector<std::string> codes; // confirmation codes the prompt showed
        int attached = 0;               // clients made (peer authenticated and admitted)
        int clientsClosed = 0;
        int calls = 0;
        std::vector<std::vector<Topic>> subscriptions;
    };

    // The answer to a call other than `hello`; nothing means it is never answered.
    using CallAnswer = std::function<std::optional<Reply>(const Call& call)>;

    TestHost(boost::asio::any_io_executor executor, Options options);
    TestHost(boost::asio::any_io_executor executor) : TestHost(std::move(executor), Options{}) {}
    ~TestHost();

    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    // The listener's port (0 without a listener).
    std::uint16_t port() const { return m_port; }
    const Identity& identity() const;
    Data hostKey() const { return identity().publicKey(); }
    HostInfo info() const;

    // Makes a new current invite (a fresh token) pointing at the listener.
    PairingInvite startPairing();
    void clearInvite();
    void addKnown(const Data& deviceKey);
    // The device is removed: no longer known, and remembered as revoked.
    void revoke(const Data& deviceKey);
    bool isKnown(const Data& deviceKey) const;

    void setCallAnswer(CallAnswer answer);

    // Hands a link (not from the listener) to admission.
    void accept(std::shared_ptr<Link> link, bool askAllowed);

    // Answers the prompt a `hold` left open; false when none is open.
    bool decide(bool allow);

    Seen seen() const;
    bool waitFor(const std::function<bool(const Seen&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    // The attached clients' peers.
    std::vector<std::shared_ptr<Peer>> clients() const;

    struct Core; // shared with the callbacks, which hold it weakly

private:
    std::shared_ptr<Core> m_core;
    std::shared_ptr<Listener> m_listener;
    std::uint16_t m_port = 0;
};

} // namespace lw::test
