#include "tests/support/frame_proxy.h"

#include "tests/support/loopback.h"

#include <condition_variable>
#include <stdexcept>
#include <sys/socket.h>
#include <system_error>

namespace lw::test {

namespace {

using nettest::Bytes;
using nettest::Connection;

// No single read waits longer; the destructor wakes every read earlier by shutting the sockets.
constexpr auto readWait = std::chrono::minutes{5};
constexpr auto acceptPoll = std::chrono::milliseconds{50};

} // namespace

struct FrameProxy::Impl
{
    struct Pipe
    {
        Pipe(Connection p, Connection h, FrameTamper t)
            : phone(std::move(p)), host(std::move(h)), tamper(std::move(t))
        {
        }
        Connection phone;
        Connection host;
        const FrameTamper tamper;
        Session session; // guarded by Impl::mutex
        std::thread toHost;
        std::thread toPhone;
    };

    explicit Impl(std::uint16_t target) : targetPort(target) {}

    void acceptLoop()
    {
        while (!stopping.load()) {
            std::optional<Connection> phone;
            try {
                phone = server.accept(acceptPoll);
            } catch (const std::system_error&) {
                return;
            }
            if (!phone) {
                continue;
            }
            auto host = nettest::connectLoopback(targetPort);
            if (!host) {
                continue; // the phone sees its connection end
            }
            phone->noDelay();
            host->noDelay();
            std::lock_guard lock(mutex);
            if (stopping.load()) {
                return;
            }
            auto link = std::make_shared<Pipe>(std::move(*phone), std::move(*host), next);
            links.push_back(link);
            link->toHost = std::thread([this, link] { pump(*link, ProxyDirection::phoneToHost); });
            link->toPhone = std::thread([this, link] { pump(*link, ProxyDirection::hostToPhone); });
        }
    }

    void record(Pipe& link, ProxyDirection direction, const Bytes& body)
    {
        {
            std::lock_guard lock(mutex);
            (direction == ProxyDirection::phoneToHost ? link.session.phoneToHost : link.session.hostToPhone)
                .push_back(body);
        }
        changed.notify_all();
    }

    void markDone(Pipe& link)
    {
        {
            std::lock_guard lock(mutex);
            link.session.tamperDone = true;
        }
        changed.notify_all();
    }

    // Passes one direction's frames on until its sender ends (or the proxy stops).
    void pump(Pipe& link, ProxyDirection direction)
    {
        Connection& from = direction == ProxyDirection::phoneToHost ? link.phone : link.host;
        Connection& to = direction == ProxyDirection::phoneToHost ? link.host : link.phone;
        const FrameTamper& tamper = link.tamper;
        const bool aimed = tamper.kind != FrameTamper::Kind::none && tamper.direction == direction;
        std::optional<Bytes> held; // swapWithNext: the frame that waits for the next one
        bool silent = false;       // truncated: nothing more is passed on this way
        std::size_t index = 0;
        try {
            for (;;) {
                const auto head = from.read(4, readWait);
                if (!head) {
                    break;
                }
                const std::uint32_t length = (std::uint32_t{(*head)[0]} << 24) |
                                             (std::uint32_t{(*head)[1]} << 16) |
                                             (std::uint32_t{(*head)[2]} << 8) | std::uint32_t{(*head)[3]};
                Bytes body;
                if (length > 0) {
                    auto read = from.read(length, readWait);
                    if (!read) {
                        break;
                    }
                    body = std::move(*read);
                }
                record(link, direction, body);
                const std::size_t current = index++;
                if (silent) {
                    continue;
                }
                Bytes wire = *head;
                wire.insert(wire.end(), body.begin(), body.end());
                if (held) {
                    to.write(wire);
                    to.write(*held);
                    held.reset();
                    continue;
                }
                if (!aimed || current != tamper.frame) {
                    to.write(wire);
                    continue;
                }
                // Marked before the change leaves, so a test that sees the receiver react also
                // sees the mark.
                markDone(link);
                switch (tamper.kind) {
                case FrameTamper::Kind::none:
                    to.write(wire);
                    break;
                case FrameTamper::Kind::flip: {
                    const auto at = tamper.offset >= 0
                                        ? static_cast<std::size_t>(tamper.offset)
                                        : wire.size() - static_cast<std::size_t>(-tamper.offset);
                    wire.at(at) ^= tamper.mask;
                    to.write(wire);
                    break;
                }
                case FrameTamper::Kind::duplicate:
                    to.write(wire);
                    to.write(wire);
                    break;
                case FrameTamper::Kind::drop:
                    break;
                case FrameTamper::Kind::swapWithNext:
                    held = std::move(wire);
                    break;
                case FrameTamper::Kind::replace:
                    to.write(nettest::lengthPrefixed(tamper.replacement));
                    break;
                case FrameTamper::Kind::reflect: {
                    Bytes other;
                    {
                        std::lock_guard lock(mutex);
                        const auto& frames = direction == ProxyDirection::phoneToHost
                                                 ? link.session.hostToPhone
                                                 : link.session.phoneToHost;
                        other = frames.at(tamper.source);
                    }
                    to.write(nettest::lengthPrefixed(other));
                    break;
                }
                case FrameTamper::Kind::truncateAndEnd:
                case FrameTamper::Kind::truncateAndStall:
                    wire.resize(4 + body.size() / 2);
                    to.write(wire);
                    if (tamper.kind == FrameTamper::Kind::truncateAndEnd) {
                        to.shutdownWrite();
                    }
                    silent = true;
                    break;
                }
            }
        } catch (const std::exception&) {
            // The receiving side went away; its reader ends the other direction.
        }
        // The sender ended (or the receiver went): pass the end on.
        ::shutdown(to.fd(), SHUT_WR);
        ::shutdown(from.fd(), SHUT_RD);
    }

    const std::uint16_t targetPort;
    nettest::LoopbackServer server;
    std::atomic<bool> stopping{false};
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    FrameTamper next;                         // guarded by mutex
    std::vector<std::shared_ptr<Pipe>> links; // guarded by mutex
};

FrameProxy::FrameProxy(std::uint16_t targetPort) : m_impl(std::make_shared<Impl>(targetPort))
{
    m_impl->acceptor = std::thread([impl = m_impl.get()] { impl->acceptLoop(); });
}

FrameProxy::~FrameProxy()
{
    m_impl->stopping.store(true);
    m_impl->acceptor.join();
    std::vector<std::shared_ptr<Impl::Pipe>> links;
    {
        std::lock_guard lock(m_impl->mutex);
        links = m_impl->links;
    }
    // Shutting the sockets wakes every read; the pumps then end.
    for (const auto& link : links) {
        ::shutdown(link->phone.fd(), SHUT_RDWR);
        ::shutdown(link->host.fd(), SHUT_RDWR);
    }
    for (const auto& link : links) {
        link->toHost.join();
        link->toPhone.join();
    }
}

std::uint16_t FrameProxy::port() const
{
    return m_impl->server.port();
}

void FrameProxy::plan(FrameTamper tamper)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->next = std::move(tamper);
}

std::vector<FrameProxy::Session> FrameProxy::sessions() const
{
    std::lock_guard lock(m_impl->mutex);
    std::vector<Session> result;
    for (const auto& link : m_impl->links) {
        result.push_back(link->session);
    }
    return result;
}

bool FrameProxy::waitFrames(std::size_t index, std::size_t phoneToHost, std::size_t hostToPhone,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] {
        return index < m_impl->links.size() &&
               m_impl->links[index]->session.phoneToHost.size() >= phoneToHost &&
               m_impl->links[index]->session.hostToPhone.size() >= hostToPhone;
    });
}

} // namespace lw::test
