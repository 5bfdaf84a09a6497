#include "kit/link/length_prefix.h"

#include <algorithm>
#include <cassert>

namespace lw {

std::array<std::uint8_t, lengthPrefixSize> lengthPrefix(std::uint32_t size)
{
    return {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

LengthPrefixReader::LengthPrefixReader(std::size_t slice) : m_slice(std::max<std::size_t>(slice, 1)) {}

std::span<std::uint8_t> LengthPrefixReader::space()
{
    switch (m_state) {
    case State::header:
        return std::span(m_header).subspan(m_headerFilled);
    case State::body:
        if (m_body.size() == m_bodyFilled) {
            const std::size_t slice = std::min(m_slice, m_expected - m_bodyFilled);
            if (m_bodyFilled + slice > m_body.capacity()) {
                // Grow geometrically but never past the announced length. The first reservation
                // may take two slices at once: a frame of one 64 KiB stream chunk with its
                // header and tag is slightly larger than a slice, and growing to it would cost a
                // second allocation and a copy of the whole chunk per frame. Two slices are
                // still nothing an empty header can make the host hold in bulk.
                m_body.reserve(std::min(
                    m_expected, std::max({m_bodyFilled + slice, 2 * m_body.capacity(), 2 * m_slice})));
            }
            m_body.resize(m_bodyFilled + slice);
        }
        return std::span(m_body).subspan(m_bodyFilled);
    case State::complete:
    case State::failed:
        break;
    }
    return {};
}

LengthPrefixReader::Step LengthPrefixReader::filled(std::size_t count, std::size_t maxFrame)
{
    switch (m_state) {
    case State::header: {
        assert(count <= lengthPrefixSize - m_headerFilled);
        m_headerFilled += count;
        if (m_headerFilled < lengthPrefixSize) {
            return Step::more;
        }
        const std::uint32_t length = (std::uint32_t{m_header[0]} << 24) | (std::uint32_t{m_header[1]} << 16) |
                                     (std::uint32_t{m_header[2]} << 8) | std::uint32_t{m_header[3]};
        if (length > maxFrame) {
            m_state = State::failed;
            return Step::tooLarge;
        }
        m_expected = length;
        m_bodyFilled = 0;
        m_body = {};
        m_state = length == 0 ? State::complete : State::body;
        return length == 0 ? Step::frame : Step::more;
    }
    case State::body:
        assert(count <= m_body.size() - m_bodyFilled);
        m_bodyFilled += count;
        if (m_bodyFilled < m_expected) {
            return Step::more;
        }
        m_state = State::complete;
        return Step::frame;
    case State::complete:
        return Step::frame;
    case State::failed:
        break;
    }
    return Step::tooLarge;
}

std::vector<std::uint8_t> LengthPrefixReader::takeFrame()
{
    assert(m_state == State::complete);
    auto frame = std::move(m_body);
    m_body = {};
    m_headerFilled = 0;
    m_bodyFilled = 0;
    m_expected = 0;
    m_state = State::header;
    return frame;
}

} // namespace lw
