#pragma once

// A relay on 127.0.0.1 between a phone and the host that passes the host's bytes on to the phone
// at a chosen pace: all it gets, a number of bytes a second, or nothing at all (it then reads
// nothing, so the host's socket fills as behind a phone that stopped reading). The phone's
// bytes pass at once. Its socket towards the host takes a small receive buffer, so the kernel
// holds little of what the host sends and the host's own queue is what fills.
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
    explicit SlowRelay(std::uint16_t hostPort);
    ~SlowRelay();
    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    std::uint16_t port() const;

    // Bytes a second from the host to the phone; absent: as fast as they come; 0: none.
    void setPace(std::optional<std::size_t> bytesPerSecond);

    // Bytes passed from the host to the phone so far.
    std::size_t passedToPhone() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace lw::test
