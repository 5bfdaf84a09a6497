#include "host/machine/port_forward.h"

#include "kit/link/peer.h"
#include "platform/dispatch.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>

namespace lw {

namespace asio = boost::asio;

struct TcpPortForward::Impl : std::enable_shared_from_this<TcpPortForward::Impl>
{
    Impl(std::uint16_t toPort, std::uint32_t onChannel, std::shared_ptr<PhoneSender> sender)
        : strand(asio::make_strand(nextIoContext())),
          socket(strand),
          port(toPort),
          channel(onChannel),
          send(std::move(sender))
    {
    }

    void connect()
    {
        const asio::ip::tcp::endpoint local(asio::ip::address_v4::loopback(), port);
        socket.async_connect(local, [self = shared_from_this()](const boost::system::error_code& error) {
            if (self->closed) {
                return;
            }
            if (error) {
                self->end();
                return;
            }
            // Reads happen once the socket is readable and must never wait on the strand.
            boost::system::error_code blocking;
            self->socket.non_blocking(true, blocking);
            if (blocking) {
                self->end();
                return;
            }
            self->ready = true;
            self->writeNext();
            self->readNext();
        });
    }

    // One write at a time: the backlog first, then later bytes in order. The sending half is shut
    // only once everything before the phone's end has been written.
    void writeNext()
    {
        if (!ready || closed || writing) {
            return;
        }
        if (writes.empty()) {
            if (halfClose && !shutDown) {
                shutDown = true;
                boost::system::error_code ignored;
                socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            }
            return;
        }
        writing = true;
        asio::async_write(socket, asio::buffer(writes.front()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                              self->writing = false;
                              if (self->closed) {
                                  return; // end() dropped the queue, this write's bytes with it
                              }
                              self->input.taken(self->writes.front().size());
                              self->writes.pop_front();
                              if (error) {
                                  // The reading side reports the end; what was not written is lost
                                  // with the connection.
                                  for (const Data& waiting : self->writes) {
                                      self->input.taken(waiting.size());
                                  }
                                  self->writes.clear();
                                  return;
                              }
                              self->writeNext();
                          });
    }

    // Waits until the server has sent something, then reads what is there (one piece at most)
    // into a buffer of its size with room for the frame around it: the buffer itself is sealed
    // and queued for the phone, so nothing is held between reads and no byte is copied twice.
    void readNext()
    {
        if (closed) {
            return;
        }
        socket.async_wait(asio::socket_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              if (self->closed) {
                                  return;
                              }
                              if (error) {
                                  self->end();
                                  return;
                              }
                              self->readReady();
                          });
    }

    void readReady()
    {
        boost::system::error_code error;
        // Nothing waiting means an end or an error to collect; one byte of room reads either.
        const std::size_t waiting = socket.available(error);
        const std::size_t size = std::clamp<std::size_t>(waiting, 1, forwardReadPiece);
        Data piece;
        piece.reserve(size + Peer::streamFrameRoom);
        piece.resize(size);
        const std::size_t count = error ? 0 : socket.read_some(asio::buffer(piece), error);
        if (error == asio::error::would_block) {
            readNext();
            return;
        }
        std::size_t unsent = 0;
        if (count > 0) {
            piece.resize(count);
            unsent = send->sendStream(channel, std::move(piece));
        }
        if (error) {
            end();
            return;
        }
        // The next read starts only if the frame of a whole piece still fits the channel's budget.
        if (!streamHasRoom(unsent, forwardReadPiece + Peer::streamFrameRoom)) {
            readWhenDrained();
            return;
        }
        readNext();
    }

    // The phone is behind: the server's bytes wait in its own socket (and the server, once that
    // is full) until the phone has caught up.
    void readWhenDrained()
    {
        send->whenDrained(channel, streamResumeAt, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                asio::post(self->strand, [self] { self->readNext(); });
            }
        });
    }

    void end()
    {
        if (closed) {
            return;
        }
        closed = true;
        boost::system::error_code ignored;
        socket.close(ignored);
        for (const Data& waiting : writes) {
            input.taken(waiting.size());
        }
        writes.clear();
        auto handler = std::move(onClose);
        onClose = nullptr;
        if (handler) {
            handler();
        }
    }

    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::socket socket;
    std::uint16_t port;
    std::uint32_t channel;
    const std::shared_ptr<PhoneSender> send;
    std::function<void()> onClose;
    std::deque<Data> writes;
    InputBacklog input;
    bool ready = false;
    bool closed = false;
    bool writing = false;
    bool halfClose = false;
    bool shutDown = false;
};

TcpPortForward::TcpPortForward(std::uint16_t port, std::uint32_t channel, std::shared_ptr<PhoneSender> send)
    : m_impl(std::make_shared<Impl>(port, channel, std::move(send)))
{
}

TcpPortForward::~TcpPortForward()
{
    asio::post(m_impl->strand, [impl = m_impl] { impl->end(); });
}

void TcpPortForward::start(std::function<void()> onClose)
{
    asio::post(m_impl->strand, [impl = m_impl, onClose = std::move(onClose)]() mutable {
        if (impl->closed) {
            return;
        }
        impl->onClose = std::move(onClose);
        impl->connect();
    });
}

void TcpPortForward::send(Data bytes)
{
    if (!m_impl->input.admit(bytes.size())) {
        asio::post(m_impl->strand, [impl = m_impl] { impl->end(); });
        return;
    }
    asio::post(m_impl->strand, [impl = m_impl, bytes = std::move(bytes)]() mutable {
        impl->input.arrived();
        // Bytes after the phone's end are kept while that end still waits behind the backlog.
        if (impl->closed || impl->shutDown) {
            impl->input.taken(bytes.size());
            return;
        }
        if (bytes.empty()) {
            impl->halfClose = true;
        } else {
            // The front buffer is the one being written while a write is under way.
            queueInput(impl->writes, std::move(bytes), impl->writing && impl->writes.size() == 1);
        }
        impl->writeNext();
    });
}

void TcpPortForward::close()
{
    asio::post(m_impl->strand, [impl = m_impl] { impl->end(); });
}

void TcpPortForward::cancel()
{
    asio::post(m_impl->strand, [impl = m_impl] { impl->end(); });
}

std::shared_ptr<PortForward> LocalPortForwarding::makeForward(std::uint16_t port, std::uint32_t channel,
                                                              std::shared_ptr<PhoneSender> send)
{
    return std::make_shared<TcpPortForward>(port, channel, std::move(send));
}

} // namespace lw
