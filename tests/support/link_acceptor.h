#pragma once

// A bare TCP acceptor on 127.0.0.1 (any free port) that makes each accepted connection an
// unstarted length-prefixed Link on a strand of its own, like the listener, but lets the test
// wrap each connection's transport first (to inject faults on the computer's side).
//
// Thread-safety: the handlers run on the acceptor's strand; port() may be read from any thread.
// The destructor waits until the acceptor is closed on its strand: once it returns, no handler
// runs any more, so the handlers may use whatever the test declared before the acceptor. It must
// therefore not run on the acceptor's own strand.

#include "kit/link/link.h"
#include "kit/link/link_transport.h"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace lw::test {

class LinkAcceptor
{
public:
    using Wrap = std::function<std::shared_ptr<LinkTransport>(std::shared_ptr<LinkTransport>)>;
    using LinkHandler = std::function<void(std::shared_ptr<Link>)>;

    LinkAcceptor(boost::asio::any_io_executor executor, Wrap wrap, LinkHandler onLink);
    ~LinkAcceptor();

    LinkAcceptor(const LinkAcceptor&) = delete;
    LinkAcceptor& operator=(const LinkAcceptor&) = delete;

    std::uint16_t port() const { return m_port; }

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
    std::uint16_t m_port = 0;
};

} // namespace lw::test
