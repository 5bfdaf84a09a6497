#pragma once

// A man in the middle for length-prefixed links: listens on 127.0.0.1 (any free port), and for
// each connection it accepts opens one to the target port and passes the bytes on in both
// directions, frame by frame. It reads each side's framing as that side wrote it, so it always
// knows where the frames are, and can spoil one frame on its way: flip a byte anywhere in it
// (its length prefix included), send it twice, drop it, swap it with the next, put another
// frame in its place, or cut it short and then end or stall that direction. It records every
// frame each side sent, so a test can record a clean session first and aim at its frames.
//
// Thread-safety: every member may be called from any thread. Each connection runs on two
// threads of its own (one per direction); the destructor ends them all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace lw::test {

enum class ProxyDirection
{
    phoneToHost,
    hostToPhone
};

struct FrameTamper
{
    enum class Kind
    {
        none,
        flip,             // XOR `mask` into the byte at `offset`
        duplicate,        // send the frame twice
        drop,             // leave the frame out
        swapWithNext,     // send the next frame first
        replace,          // send `replacement` (a whole frame body) instead
        reflect,          // send the body of the other direction's frame `source` instead
        truncateAndEnd,   // send the prefix and half the body, then end this direction
        truncateAndStall, // send the prefix and half the body, then pass nothing more this way
    };
    Kind kind = Kind::none;
    ProxyDirection direction = ProxyDirection::phoneToHost;
    // The frame, counted from 0 among the frames of `direction` (0 is the unsealed hello).
    std::size_t frame = 0;
    // flip: the byte's position in the frame as written: 0 to 3 the length prefix, then the
    // body; a negative offset counts from the frame's end (-1 is the last byte of the tag).
    std::ptrdiff_t offset = 0;
    std::uint8_t mask = 0;
    std::vector<std::uint8_t> replacement;
    std::size_t source = 0;
};

class FrameProxy
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // What one connection carried: the bodies of the frames each side wrote, in order.
    struct Session
    {
        std::vector<Bytes> phoneToHost;
        std::vector<Bytes> hostToPhone;
        bool tamperDone = false; // the planned change was made
    };

    explicit FrameProxy(std::uint16_t targetPort);
    ~FrameProxy();
    FrameProxy(const FrameProxy&) = delete;
    FrameProxy& operator=(const FrameProxy&) = delete;

    std::uint16_t port() const;

    // The change the next accepted connection gets (each connection takes the plan current
    // when it is accepted).
    void plan(FrameTamper tamper);

    // The connections so far, oldest first.
    std::vector<Session> sessions() const;
    // Waits until connection `index` has carried at least this many frames each way.
    bool waitFrames(std::size_t index, std::size_t phoneToHost, std::size_t hostToPhone,
                    std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace lw::test
