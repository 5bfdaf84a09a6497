#pragma once

// A relay on 127.0.0.1 between a phone and the host that passes the host's bytes on to the phone
// at a chosen pace: all it gets, a number of bytes a second, or nothing at all (it then reads
// nothing, so the host's socket fills as behind a phone that stopped reading). The phone's
// bytes pass at once. Its socket towards the host takes a small receive buffer, so the kernel
// holds little of what the host sends and the host's own queue is what fills.
//
// The side that connects to it is the phone, and the port it connects on behalf of it the
// host's; or, turned round (Paced::fromConnector), the connecting side is the host, as when the
// host opens a WebSocket to a relay service at this port, and its bytes are the paced ones.
//
// Thread-safety: every member may be called from any thread. Each connection runs on two
// threads of its own; the destructor ends them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace lw::test {

class SlowRelay
{
public:
    // Whose bytes pass at the pace: those of the port the relay connects to (the host's), or
    // those of the side that connects to the relay.
    enum class Paced
    {
        fromTarget,
        fromConnector,
    };

    explicit SlowRelay(std::uint16_t targetPort, Paced paced = Paced::fromTarget);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    std::uint16_t port() const;

    // Bytes a second on the paced way; absent: as fast as they come; 0: none.
    void setPace(std::optional<std::size_t> bytesPerSecond);

    // Bytes passed on the paced way so far.
    std::size_t passedToPhone() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace lw::test
