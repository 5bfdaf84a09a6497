#pragma once

// One TCP connection from the phone to a port on 127.0.0.1, carried on a stream channel. Every
// step runs on the forward's own strand ("lwk.forward") on the I/O pool and never blocks.

#include "host/machine/machine_services.h"

#include <memory>

namespace lw {

// The largest piece read from the local server and sent as one stream packet.
inline constexpr std::size_t forwardReadPiece = 262144;

class TcpPortForward final : public PortForward, public std::enable_shared_from_this<TcpPortForward>
{
public:
    TcpPortForward(std::uint16_t port, std::uint32_t channel, std::shared_ptr<PhoneSender> send);
    ~TcpPortForward() override;

    void start(std::function<void()> onClose) override;
    void send(Data bytes) override;
    void close() override;
    void cancel() override;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

class LocalPortForwarding final : public PortForwarding
{
public:
    std::shared_ptr<PortForward> makeForward(std::uint16_t port, std::uint32_t channel,
                                             std::shared_ptr<PhoneSender> send) override;
};

} // namespace lw
