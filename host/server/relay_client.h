#pragma once
// The host's side of the relay service, which lets a phone reach this computer from
// outside the local network. While away access is on, the client keeps one control
// WebSocket open to the relay at <relay>/h/<hostId>?t=<token>. When the relay announces
// a phone session there ({"open":"<session>"}), the client opens a data WebSocket
// <relay>/a/<hostId>/<session>?t=<token> as a Link and hands it to the host server
// exactly like a LAN connection, except that asking the user is not allowed for it.
// A lost control socket is reopened after 2, 4, 8, 16 and 32 s, then every 60 s; the
// count starts again once a socket opens or a message arrives. With away access off the
// socket is closed with code 1001 and not reopened.
//
// The client also owns the relay token, the host's credential at the relay: 32 random
// bytes as base64url, made once and kept in the keychain item "relay.token". A token
// that cannot be read is never replaced, since the relay knows the host by it.
//
// Thread-safety: the socket, the up flag and the retry count live on one strand
// ("lwk.relay"); start() and refresh() post there and may be called from any thread.
// isUp() and relayToken() may be called from any thread. `accept` and `onState` run on
// the strand; `onError` runs on whichever thread asked for the token.
//
// The strand is on an I/O thread, which must never wait for the disk: reading the settings,
// the token and the trust store (a wss socket or link loads the CA bundle, tens of
// milliseconds) happens on a serial queue of the blocking pool ("lwk.relay.work"), in the
// order asked, and the result comes back to the strand. Otherwise every "open" the relay
// sends would stall every connection and timer sharing that thread.

#include "host/server/handshake_slots.h"
#include "platform/dispatch.h"
#include "platform/keychain_store.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class Defaults;
class Link;
class RelaySocket;

// Every byte outside RFC 3986's unreserved characters as %XX (upper-case digits).
std::string percentEncode(std::string_view text);

class RelayClient : public std::enable_shared_from_this<RelayClient>
{
public:
    // Hands a new, unstarted data link to the host server, which tells `slot` of the phone's
    // hello and lets go of it once the link's handshake has ended (admitted, refused or failed).
    using Accept = std::function<void(std::shared_ptr<Link> link, bool askAllowed,
                                      std::shared_ptr<HandshakeSlots::Ticket> slot)>;

    struct Setup
    {
        // awayAccess and relayURL (host/server/relay_settings.h), read at each use; required
        std::shared_ptr<const Defaults> defaults;
        std::shared_ptr<const KeychainStore> keychain;     // holds "relay.token"; required
        std::function<std::string()> hostId;               // required
        Accept accept;                                     // required
        std::function<void(std::string sentence)> onError; // the host state's last error
        std::function<void(bool up)> onState;              // isUp changed
        // Where sockets and timers run; the I/O pool when empty.
        boost::asio::any_io_executor executor;
        // How long one second of the back-off schedule lasts (tests shrink it).
        std::chrono::steady_clock::duration backOffSecond = std::chrono::seconds{1};
        // Runs `fire` (from any thread) after `delay` in place of the client's own timer;
        // tests record the delays and choose when time passes.
        std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> fire)>
            scheduleRetry;
        // A PEM file of certificate authorities trusted beyond the system's (tests).
        std::string extraTrustedCaFile;
        // At most this many data links are in their handshake at once (see openSession).
        std::size_t maxHandshaking = defaultMaxHandshaking;
        // Where the client says what it does not do; standard error when empty. On the strand.
        std::function<void(std::string sentence)> log;
    };

    // Each data link holds a socket (a file descriptor) for up to the hello limit before it is
    // admitted or refused: a relay that sends "open" after "open" must not use up the host's
    // descriptors, which the phones on the local network need as well. Past the bound the oldest
    // data link still in its handshake is closed (one whose phone has sent nothing first), never
    // the newest: anyone who knows the host id can open sessions at the relay, and dropping the
    // newest would lock a real phone out for as long as they keep it up. Real phones open one
    // session at a time and send their hello at once.
    static constexpr std::size_t defaultMaxHandshaking = 16;
    static constexpr std::string_view tooManySessions =
        "The relay asked for more phone sessions than can be set up at once; the oldest waiting ones are closed.";

    static constexpr std::string_view tokenAccount = "relay.token";
    // The token is 32 random bytes: as hard to guess as the host's keys.
    static constexpr std::size_t tokenBytes = 32;
    // "going away": the host is switching away access off.
    static constexpr std::uint16_t goingAwayCode = 1001;

    static std::shared_ptr<RelayClient> make(Setup setup);
    ~RelayClient();
    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Once at start-up, after the host server has started.
    void start();
    // Re-reads away access: off closes the control socket with 1001 and stops retrying;
    // on opens it when there is none.
    void refresh();

    bool isUp() const { return m_up.load(); }

    // The relay token, made and stored the first time it is needed and then kept for the
    // life of the client (also when storing it failed, so sockets and pushes always use
    // one token). Nullopt, with "Couldn't read the relay token: <reason>" through
    // onError, while the stored item cannot be read; nothing is made over it. An item
    // that is not UTF-8 text cannot be a token we made: it is moved aside to
    // "relay.token.bad" and a new token takes its place.
    std::optional<std::string> relayToken();

    // The wait before reconnection attempt `retry` (1 for the first after a loss):
    // 2, 4, 8, 16, 32 s, then 60 s.
    static std::chrono::seconds backOffDelay(int retry);

private:
    explicit RelayClient(Setup setup);

    // On the strand.
    void refreshNow(bool enabled);
    void connect();
    void socketReady(std::uint64_t socketId, std::shared_ptr<RelaySocket> socket, bool retry);
    void markUp();
    // The next attempt after the back-off delay of one more retry.
    void scheduleRetry();
    void setUp(bool up);
    void connectionLost(std::uint64_t socketId);
    void handleMessage(bool binary, const std::string& bytes);
    // Opens the session's data link; with maxHandshaking links in their handshake already, the
    // oldest of them is closed first (said once until there is room again).
    void openSession(const std::string& session);

    std::optional<std::string> controlUrl();
    // On the work queue: control socket `socketId`, unopened, or null when away access is off,
    // the token cannot be read or the relay URL is bad. `retry` is set when trying again
    // later may succeed (the token could not be read this time).
    std::shared_ptr<RelaySocket> prepareSocket(std::uint64_t socketId, bool& retry);
    // On the work queue: the data link of a session, handed to `accept` on the strand with its slot.
    void prepareSession(const std::string& session, std::shared_ptr<HandshakeSlots::Ticket> slot);
    // relayToken() under the token lock; a failure's sentence is left in `sentence`.
    std::optional<std::string> loadToken(std::string& sentence);

    const Setup m_setup;
    const boost::asio::any_io_executor m_strand;
    boost::asio::steady_timer m_retryTimer; // strand only

    // Strand only.
    std::shared_ptr<RelaySocket> m_socket;
    std::uint64_t m_socketId = 0;             // which socket is current; late events of others are ignored
    std::optional<std::uint64_t> m_preparing; // the socket being made on the work queue
    int m_retry = 0;
    std::uint64_t m_retryGeneration = 0; // a scheduled retry fires only while this is unchanged
    std::shared_ptr<HandshakeSlots> m_handshakes; // data links opened whose handshake has not ended
    bool m_saidTooMany = false; // closing the oldest was said since the count was last below the cap

    std::atomic<bool> m_up{false};

    std::mutex m_tokenMutex;
    std::optional<std::string> m_token; // guarded by m_tokenMutex

    // Last: destroyed first, so work still queued there finishes while the members exist.
    Queue m_work{"lwk.relay.work"};
};

} // namespace lw
