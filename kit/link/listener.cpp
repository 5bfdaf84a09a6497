#include "kit/link/listener.h"

#include "kit/link/identity.h"
#include "kit/link/link_transport.h"
#include "platform/dispatch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace lw {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Listener::Impl
{
    explicit Impl(const asio::any_io_executor& strand) : acceptor(strand), pause(strand) {}

    tcp::acceptor acceptor;
    asio::steady_timer pause;
};

namespace {

void throwIf(const boost::system::error_code& ec, const char* what)
{
    if (ec) {
        throw std::system_error(std::error_code(ec), what);
    }
}

// Errors that say the process or the machine ran short of something for a moment. Accepting
// goes on after a pause instead of failing the listener for the life of the process.
bool isTransient(const boost::system::error_code& ec)
{
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted || ec.value() == ENFILE;
}

Listener::Accepted acceptedFrom(tcp::socket& socket)
{
    Listener::Accepted from;
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) {
        auto address = remote.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        from.address = address.to_string();
    }
    from.spoke = socket.available(ec) > 0 && !ec;
    return from;
}

} // namespace

std::shared_ptr<Listener> Listener::make(asio::any_io_executor executor, std::uint16_t port,
                                         std::optional<std::string> name, std::string hostId,
                                         std::optional<std::vector<std::uint8_t>> hostKey, Options options)
{
    return std::make_shared<Listener>(Token{}, std::move(executor), port, std::move(name), std::move(hostId),
                                      std::move(hostKey), std::move(options));
}

Listener::Listener(Token, asio::any_io_executor executor, std::uint16_t port, std::optional<std::string> name,
                   std::string hostId, std::optional<std::vector<std::uint8_t>> hostKey, Options options)
    : m_ioExecutor(executor), m_strand(asio::make_strand(executor)), m_name(std::move(name)),
      m_hostId(std::move(hostId)), m_hostKey(std::move(hostKey)), m_options(std::move(options)),
      m_impl(std::make_unique<Impl>(m_strand))
{
    tcp::acceptor& acceptor = m_impl->acceptor;
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (m_options.address.empty()) {
        // One socket for both families; where IPv6 is missing, IPv4 alone.
        acceptor.open(tcp::v6(), ec);
        if (!ec) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
            endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
        }
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            ec.clear();
            acceptor.open(tcp::v4(), ec);
            endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
        }
    } else {
        const auto address = asio::ip::make_address(m_options.address, ec);
        throwIf(ec, "Listener address");
        endpoint = tcp::endpoint(address, port);
        acceptor.open(endpoint.protocol(), ec);
    }
    throwIf(ec, "Listener socket");
    // SO_REUSEADDR lets the host bind its port again while old connections sit in TIME_WAIT
    // after a restart. SO_REUSEPORT is deliberately not set: with it a second process of the
    // same user could bind the same port, share the phones' connections, and the fallback
    // to another port would never happen.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    throwIf(ec, "Listener socket option");
    acceptor.bind(endpoint, ec);
    throwIf(ec, "Listener bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    throwIf(ec, "Listener listen");
}

Listener::~Listener() = default;

void Listener::setOnLink(LinkHandler handler)
{
    m_onLink = handler ? std::make_shared<const LinkHandler>(std::move(handler)) : nullptr;
}

void Listener::setOnState(StateHandler handler)
{
    m_onState = handler ? std::make_shared<const StateHandler>(std::move(handler)) : nullptr;
}

void Listener::setOnShortOfDescriptors(ShortHandler handler)
{
    m_onShort = handler ? std::make_shared<const ShortHandler>(std::move(handler)) : nullptr;
}

std::optional<std::uint16_t> Listener::port() const
{
    const auto port = m_port.load();
    return port == 0 ? std::nullopt : std::optional<std::uint16_t>(port);
}

std::vector<std::pair<std::string, std::string>>
Listener::txtRecord(std::string_view hostId, const std::optional<std::vector<std::uint8_t>>& hostKey)
{
    std::vector<std::pair<std::string, std::string>> txt{{"id", std::string(hostId)}, {"v", "1"}};
    if (hostKey) {
        txt.emplace_back("k", base64url(*hostKey));
    }
    return txt;
}

void Listener::start()
{
    if (m_startRequested.exchange(true)) {
        return;
    }
    asio::post(m_strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startOnStrand();
        }
    });
}

void Listener::startOnStrand()
{
    if (m_state.phase != Phase::setup) {
        return;
    }
    boost::system::error_code ec;
    const auto local = m_impl->acceptor.local_endpoint(ec);
    if (ec) {
        fail(ec);
        return;
    }
    m_port.store(local.port());
    m_state.phase = Phase::ready;
    if (m_name) {
        m_state.advertisement = mdns::AdvertisementStatus{mdns::AdvertisementState::registering, *m_name, {}};
    }
    report();
    if (m_state.phase != Phase::ready) {
        return; // stopped from inside onState
    }
    if (m_name) {
        mdns::Service service{*m_name, std::string(serviceType), local.port(),
                              txtRecord(m_hostId, m_hostKey)};
        m_advertiser = std::make_unique<mdns::Advertiser>(
            m_strand, std::move(service),
            [weak = weak_from_this()](const mdns::AdvertisementStatus& status) {
                if (auto self = weak.lock()) {
                    self->advertisementChanged(status);
                }
            },
            m_options.mdnsRetryDelay);
    }
    accept();
}

asio::any_io_executor Listener::connectionExecutor() const
{
    if (isIoPoolContext(asio::query(m_ioExecutor, asio::execution::context))) {
        return nextIoContext().get_executor();
    }
    return m_ioExecutor;
}

void Listener::accept()
{
    // Each connection gets a strand of its own, so links never wait for one another; on the
    // I/O pool, connections also take its threads in turn.
    m_impl->acceptor.async_accept(
        asio::make_strand(connectionExecutor()),
        [weak = weak_from_this()](boost::system::error_code ec, tcp::socket socket) {
            auto self = weak.lock();
            if (!self) {
                return; // the listener is gone: the socket closes here
            }
            if (self->m_state.phase != Phase::ready) {
                return;
            }
            if (ec) {
                if (isTransient(ec)) {
                    if (const auto shortHandler = self->m_onShort;
                        shortHandler && (ec == asio::error::no_descriptors || ec.value() == ENFILE)) {
                        (*shortHandler)();
                    }
                    self->m_impl->pause.expires_after(self->m_options.acceptPause);
                    self->m_impl->pause.async_wait([weak](boost::system::error_code waitError) {
                        auto again = weak.lock();
                        if (again && !waitError && again->m_state.phase == Phase::ready) {
                            again->accept();
                        }
                    });
                    return;
                }
                self->fail(ec);
                return;
            }
            if (auto handler = self->m_onLink; handler && !applyTcpOptions(socket)) {
                const Accepted from = acceptedFrom(socket);
                // Posted to the listener's strand by the accept itself; the link's own work
                // runs on the socket's strand.
                (*handler)(std::make_shared<Link>(makeTcpTransport(std::move(socket)),
                                                  Link::Framing::lengthPrefixed, Link::acceptedLabel),
                           from);
            }
            // Without onLink the connection is simply let go.
            if (self->m_state.phase == Phase::ready) {
                self->accept();
            }
        });
}

void Listener::advertisementChanged(const mdns::AdvertisementStatus& status)
{
    if (m_state.phase != Phase::ready || !m_advertiser) {
        return;
    }
    m_state.advertisement = status;
    report();
}

void Listener::fail(std::error_code error)
{
    if (m_state.phase == Phase::failed || m_state.phase == Phase::cancelled) {
        return;
    }
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    m_impl->pause.cancel();
    // A listener that no longer accepts must not be found by phones either.
    m_advertiser.reset();
    m_state = State{Phase::failed, error, std::nullopt};
    report();
}

void Listener::stop()
{
    asio::post(m_strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopOnStrand();
        }
    });
}

void Listener::stopOnStrand()
{
    if (m_state.phase == Phase::cancelled) {
        return;
    }
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    m_impl->pause.cancel();
    m_advertiser.reset();
    m_state = State{Phase::cancelled, {}, std::nullopt};
    report();
}

void Listener::report()
{
    if (auto handler = m_onState) {
        (*handler)(m_state);
    }
}

} // namespace lw
