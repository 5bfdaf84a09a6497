#include "tests/support/link_acceptor.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace lw::test {

namespace asio = boost::asio;
using asio::ip::tcp;

struct LinkAcceptor::Impl : std::enable_shared_from_this<Impl>
{
    Impl(asio::any_io_executor io, Wrap w, LinkHandler handler)
        : executor(io), strand(asio::make_strand(io)), acceptor(strand), wrap(std::move(w)),
          onLink(std::move(handler))
    {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    }

    void accept()
    {
        auto socketStrand = asio::make_strand(executor);
        acceptor.async_accept(
            socketStrand, [self = shared_from_this()](boost::system::error_code ec, tcp::socket socket) {
                // A connection accepted just before the close still finds `closed` set: its
                // completion was queued behind the close on this strand.
                if (ec || self->closed) {
                    return;
                }
                if (!applyTcpOptions(socket)) {
                    auto transport = makeTcpTransport(std::move(socket));
                    if (self->wrap) {
                        transport = self->wrap(std::move(transport));
                    }
                    self->onLink(std::make_shared<Link>(std::move(transport), Link::Framing::lengthPrefixed,
                                                        Link::acceptedLabel));
                }
                self->accept();
            });
    }

    asio::any_io_executor executor;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;
    Wrap wrap;
    LinkHandler onLink;
    bool closed = false; // strand only
};

LinkAcceptor::LinkAcceptor(asio::any_io_executor executor, Wrap wrap, LinkHandler onLink)
    : m_impl(std::make_shared<Impl>(std::move(executor), std::move(wrap), std::move(onLink)))
{
    m_port = m_impl->acceptor.local_endpoint().port();
    asio::post(m_impl->strand, [impl = m_impl] { impl->accept(); });
}

LinkAcceptor::~LinkAcceptor()
{
    // The handlers usually reach into the test (its host, its locals), and the acceptor's
    // strand may outlive it (the I/O pool does): so the close is waited for here, and once it
    // has run on the strand no handler is running or runs again.
    auto closedPromise = std::make_shared<std::promise<void>>();
    auto closedFuture = closedPromise->get_future();
    asio::post(m_impl->strand, [impl = m_impl, closedPromise] {
        impl->closed = true;
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        closedPromise->set_value();
    });
    if (closedFuture.wait_for(std::chrono::seconds{30}) != std::future_status::ready) {
        // Going on would let a late handler use what the test has already destroyed.
        std::fputs("LinkAcceptor: the acceptor's strand did not run its close within 30 s\n", stderr);
        std::abort();
    }
}

} // namespace lw::test
