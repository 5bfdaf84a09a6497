#pragma once

// The framing of a link on plain TCP: each frame is a 4-byte big-endian length, then that
// many bytes. The writer puts lengthPrefix() before each frame; LengthPrefixReader cuts the
// incoming stream back into frames, however the network splits it.
//
//   LengthPrefixReader reader;
//   auto space = reader.space();                  // read up to space.size() bytes into it
//   switch (reader.filled(count, limit)) { ... }  // more, frame (takeFrame()), tooLarge
//
// Thread-safety: a LengthPrefixReader is owned by one connection and used from its strand
// only; it has no shared state. lengthPrefix() is pure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lw {

inline constexpr std::size_t lengthPrefixSize = 4;

// The header written before a frame of `size` bytes.
std::array<std::uint8_t, lengthPrefixSize> lengthPrefix(std::uint32_t size);

class LengthPrefixReader
{
public:
    // Body bytes are taken in slices of at most this size into a buffer that grows as they
    // arrive, never by the announced length up front: otherwise anyone who can reach the port
    // could make the host reserve 48 MiB per connection with a 4-byte header and no body.
    static constexpr std::size_t defaultSlice = 64 * 1024;

    enum class Step
    {
        more,     // the frame is not complete yet
        frame,    // a whole frame arrived: takeFrame() hands it over
        tooLarge, // a header announced more than the limit; the stream cannot be read further
    };

    // `slice` (at least 1) bounds how far the buffer runs ahead of the bytes received.
    explicit LengthPrefixReader(std::size_t slice = defaultSlice);

    // Where the next bytes of the stream go: the rest of the header, or the rest of the
    // current slice of the body. Never empty while the last step was `more` or none was
    // taken; empty after `tooLarge`.
    std::span<std::uint8_t> space();

    // `count` bytes (at most space().size()) were written to the start of space(). A header
    // that completes is checked against `maxFrame` (inclusive), the limit at that moment.
    Step filled(std::size_t count, std::size_t maxFrame);

    // The frame after filled() answered `frame`; the reader then waits for the next header.
    std::vector<std::uint8_t> takeFrame();

    // True when part of a header or of a body has arrived: a stream that ends now is cut.
    bool midFrame() const { return m_headerFilled > 0; }

    // The bytes the reader holds reserved for the frame being read, which a peer can make it
    // hold: at most twice the body bytes received plus two slices, and never past the
    // announced length.
    std::size_t reserved() const { return m_body.capacity(); }

private:
    enum class State
    {
        header,
        body,
        complete,
        failed
    };

    std::size_t m_slice;
    State m_state = State::header;
    std::array<std::uint8_t, lengthPrefixSize> m_header{};
    std::size_t m_headerFilled = 0;
    std::size_t m_expected = 0;
    std::size_t m_bodyFilled = 0;
    std::vector<std::uint8_t> m_body;
};

} // namespace lw
