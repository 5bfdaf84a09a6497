#include "host/server/relay_client.h"

#include "host/server/relay_settings.h"
#include "host/server/relay_transport.h"
#include "kit/link/identity.h"
#include "kit/link/link.h"
#include "kit/wire/json_coding.h"
#include "platform/crypto.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/utf8.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <stdexcept>

namespace lw {

std::string percentEncode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
}

std::chrono::seconds RelayClient::backOffDelay(int retry)
{
    const int exponent = std::clamp(retry, 0, 6);
    return std::chrono::seconds{std::min(1 << exponent, 60)};
}

std::shared_ptr<RelayClient> RelayClient::make(Setup setup)
{
    if (!setup.defaults || !setup.keychain || !setup.hostId || !setup.accept) {
        throw std::invalid_argument(
            "RelayClient needs the defaults, a keychain, the host id and an accept callback");
    }
    return std::shared_ptr<RelayClient>(new RelayClient(std::move(setup)));
}

RelayClient::RelayClient(Setup setup)
    : m_setup(std::move(setup)),
      m_strand(boost::asio::make_strand(m_setup.executor ? m_setup.executor : ioContext().get_executor())),
      m_retryTimer(m_strand),
      // One source, and no link kept past the bound: the relay's sessions are all alike.
      m_handshakes(HandshakeSlots::make(
          {m_setup.maxHandshaking, m_setup.maxHandshaking, m_setup.maxHandshaking, std::chrono::seconds{0}}))
{
}

RelayClient::~RelayClient()
{
    // Nothing of ours runs any more (every handler holds the client weakly); the socket
    // lives on its own coroutine until it is told to end.
    if (m_socket) {
        boost::asio::post(m_strand, [socket = m_socket] { socket->close(goingAwayCode); });
    }
}

void RelayClient::start()
{
    refresh();
}

void RelayClient::refresh()
{
    // The setting is read from the disk: on the work queue, then the strand acts on it.
    m_work.async([weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        const bool enabled = awayAccessEnabled(*self->m_setup.defaults);
        boost::asio::post(self->m_strand, [weak, enabled] {
            if (auto current = weak.lock()) {
                current->refreshNow(enabled);
            }
        });
    });
}

void RelayClient::refreshNow(bool enabled)
{
    if (!enabled) {
        if (m_socket) {
            m_socket->close(goingAwayCode);
            m_socket.reset();
        }
        // A socket still being made, or a reconnection already scheduled, would otherwise
        // reopen what the user just switched off.
        ++m_socketId;
        ++m_retryGeneration;
        m_retryTimer.cancel();
        setUp(false);
        return;
    }
    connect();
}

std::optional<std::string> RelayClient::controlUrl()
{
    const auto token = relayToken();
    if (!token) {
        return std::nullopt;
    }
    // The host id and the token are always URL-safe when we made them; encoding them
    // anyway keeps a damaged item from changing the path or query.
    return relayBaseURL(*m_setup.defaults) + "/h/" + percentEncode(m_setup.hostId()) +
           "?t=" + percentEncode(*token);
}

void RelayClient::connect()
{
    if (m_socket || (m_preparing && *m_preparing == m_socketId)) {
        return;
    }
    const std::uint64_t id = ++m_socketId;
    m_preparing = id;
    m_work.async([weak = weak_from_this(), id] {
        const auto self = weak.lock();
        if (!self) {
            return;
        }
        bool retry = false;
        auto socket = self->prepareSocket(id, retry);
        boost::asio::post(self->m_strand, [weak, id, socket = std::move(socket), retry]() mutable {
            if (auto current = weak.lock()) {
                current->socketReady(id, std::move(socket), retry);
            }
        });
    });
}

std::shared_ptr<RelaySocket> RelayClient::prepareSocket(std::uint64_t socketId, bool& retry)
{
    // Away access may have been switched off since the attempt was scheduled.
    if (!awayAccessEnabled(*m_setup.defaults)) {
        return nullptr;
    }
    const auto url = controlUrl();
    if (!url) {
        // The token could not be read: reported, and tried again after the usual back-off,
        // since a keychain error can pass. Nothing is ever made over a stored token.
        retry = true;
        return nullptr;
    }
    auto parsed = parseWebUrl(*url, UrlScheme::webSocket);
    if (!parsed) {
        return nullptr; // a bad relayURL: never opened, never retried
    }
    std::weak_ptr<RelayClient> weak = weak_from_this();
    RelaySocket::Events events;
    events.opened = [weak] {
        if (auto self = weak.lock()) {
            self->markUp();
        }
    };
    events.message = [weak](bool binary, std::string bytes) {
        if (auto self = weak.lock()) {
            self->handleMessage(binary, bytes);
        }
    };
    events.lost = [weak, socketId](std::error_code) {
        if (auto self = weak.lock()) {
            self->connectionLost(socketId);
        }
    };
    // For wss this loads the trust store.
    return RelaySocket::make(m_strand, std::move(*parsed), m_setup.extraTrustedCaFile, std::move(events));
}

void RelayClient::socketReady(std::uint64_t socketId, std::shared_ptr<RelaySocket> socket, bool retry)
{
    if (m_preparing == socketId) {
        m_preparing.reset();
    }
    // A socket made for an attempt that was called off since (away access switched off) is
    // dropped unopened.
    if (socketId != m_socketId || m_socket) {
        return;
    }
    if (!socket) {
        if (retry) {
            scheduleRetry();
        }
        return;
    }
    m_socket = std::move(socket);
    m_socket->open();
}

void RelayClient::setUp(bool up)
{
    if (m_up.exchange(up) != up && m_setup.onState) {
        m_setup.onState(up);
    }
}

void RelayClient::markUp()
{
    m_retry = 0;
    setUp(true);
}

void RelayClient::connectionLost(std::uint64_t socketId)
{
    if (socketId != m_socketId || !m_socket) {
        return; // a late event of an earlier socket
    }
    m_socket.reset();
    setUp(false);
    // Away access switched off meanwhile is noticed when the attempt is prepared.
    scheduleRetry();
}

void RelayClient::scheduleRetry()
{
    ++m_retry;
    const auto delay = backOffDelay(m_retry).count() * m_setup.backOffSecond;
    auto fire = [weak = weak_from_this(), strand = m_strand, generation = ++m_retryGeneration] {
        boost::asio::post(strand, [weak, generation] {
            if (auto self = weak.lock(); self && generation == self->m_retryGeneration && !self->m_socket) {
                self->connect();
            }
        });
    };
    if (m_setup.scheduleRetry) {
        m_setup.scheduleRetry(delay, std::move(fire));
        return;
    }
    m_retryTimer.expires_after(delay);
    m_retryTimer.async_wait([fire = std::move(fire)](const boost::system::error_code& error) {
        if (!error) {
            fire();
        }
    });
}

void RelayClient::handleMessage(bool binary, const std::string& bytes)
{
    markUp();
    if (binary) {
        return;
    }
    json::Dom message;
    try {
        message = json::parse(bytes);
    } catch (const std::exception&) {
        return;
    }
    if (!message.is_object()) {
        return;
    }
    for (const auto& [key, value] : message.items()) {
        if (!value.is_string()) {
            return; // not an object of strings: ignored as a whole
        }
    }
    const auto open = message.find("open");
    if (open != message.end()) {
        openSession(open->get<std::string>());
    }
}

void RelayClient::openSession(const std::string& session)
{
    if (m_handshakes->size() >= m_setup.maxHandshaking) {
        if (!m_saidTooMany) {
            m_saidTooMany = true;
            if (m_setup.log) {
                m_setup.log(std::string(tooManySessions));
            } else {
                std::fprintf(stderr, "Lanternwick: %.*s\n", static_cast<int>(tooManySessions.size()),
                             tooManySessions.data());
            }
        }
    } else {
        m_saidTooMany = false;
    }
    // The slot is taken now, before the link exists, so a burst of opens is bounded at once.
    auto slot = m_handshakes->enter(nullptr, "relay");
    m_work.async([weak = weak_from_this(), session, slot = std::move(slot)]() mutable {
        if (const auto self = weak.lock()) {
            self->prepareSession(session, std::move(slot));
        }
    });
}

void RelayClient::prepareSession(const std::string& session, std::shared_ptr<HandshakeSlots::Ticket> slot)
{
    if (slot->evicted()) {
        return; // later opens took its place before its link was made
    }
    const auto token = relayToken();
    if (!token) {
        return;
    }
    // The session id is the relay's text; encoded, it cannot change the path or query
    // (a "/" or "?" in it would otherwise open some other address with our token).
    const std::string url = relayBaseURL(*m_setup.defaults) + "/a/" + percentEncode(m_setup.hostId()) + "/" +
                            percentEncode(session) + "?t=" + percentEncode(*token);
    if (!parseWebUrl(url, UrlScheme::webSocket)) {
        return;
    }
    Link::WebSocketOptions options;
    options.extraTrustedCaFile = m_setup.extraTrustedCaFile;
    // For wss this loads the trust store.
    auto link = Link::connect(m_setup.executor ? m_setup.executor : ioContext().get_executor(), url, options);
    slot->setLink(link);
    if (slot->evicted()) {
        return;
    }
    boost::asio::post(m_strand,
                      [weak = weak_from_this(), link = std::move(link), slot = std::move(slot)]() mutable {
                          if (auto self = weak.lock()) {
                              self->m_setup.accept(std::move(link), false, std::move(slot));
                          }
                      });
}

std::optional<std::string> RelayClient::relayToken()
{
    std::string sentence;
    auto token = loadToken(sentence);
    // Reported after the lock is released, so onError may ask for the token itself.
    if (!sentence.empty() && m_setup.onError) {
        m_setup.onError(std::move(sentence));
    }
    return token;
}

std::optional<std::string> RelayClient::loadToken(std::string& sentence)
{
    std::lock_guard lock(m_tokenMutex);
    if (m_token) {
        return m_token;
    }
    const auto& keychain = *m_setup.keychain;
    try {
        auto item = keychain.read(tokenAccount);
        if (item) {
            std::string text(item->begin(), item->end());
            if (isValidUtf8(text)) {
                m_token = std::move(text);
                return m_token;
            }
            // Not text, so not a token we made; kept aside for inspection, not lost.
            keychain.moveAside(tokenAccount);
        }
    } catch (const FileError& error) {
        sentence = "Couldn't read the relay token: " + error.code().message();
        return std::nullopt;
    }
    std::string token;
    try {
        token = base64url(crypto::randomBytes(tokenBytes));
    } catch (const std::exception& error) {
        sentence = std::string("Couldn't make the relay token: ") + error.what();
        return std::nullopt;
    }
    try {
        keychain.write(crypto::bytesOf(token), tokenAccount);
    } catch (const FileError&) {
        // Kept in memory all the same: this run's sockets and pushes share one token.
    }
    m_token = std::move(token);
    return m_token;
}

} // namespace lw
