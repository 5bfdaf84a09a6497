#include "kit/link/session.h"

#include "kit/wire/handshake_failure.h"

#include <limits>

namespace lw {

namespace {
constexpr std::uint64_t lastCounter = std::numeric_limits<std::uint64_t>::max();
}

Session::Session(const crypto::SymmetricKey& sendKey, const crypto::SymmetricKey& receiveKey,
                 std::uint64_t sendCounter, std::uint64_t receiveCounter)
    : m_sealer(sendKey), m_opener(receiveKey), m_sendCounter(sendCounter), m_receiveCounter(receiveCounter)
{
}

crypto::Nonce Session::nonce(std::uint64_t counter)
{
    crypto::Nonce nonce{};
    for (std::size_t i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Data Session::seal(crypto::ByteView plaintext)
{
    checkSealable();
    Data frame = m_sealer.seal(nonce(m_sendCounter), plaintext);
    ++m_sendCounter;
    return frame;
}

Data Session::open(crypto::ByteView frame)
{
    checkOpenable(frame);
    auto plaintext = m_opener.open(nonce(m_receiveCounter), frame);
    if (!plaintext)
        throw HandshakeError(HandshakeFailure::auth());
    ++m_receiveCounter;
    return std::move(*plaintext);
}

void Session::sealInto(crypto::ByteView plaintext, Data& frame)
{
    try {
        checkSealable();
    } catch (...) {
        frame.clear();
        throw;
    }
    m_sealer.sealInto(nonce(m_sendCounter), plaintext, frame);
    ++m_sendCounter;
}

void Session::openInto(crypto::ByteView frame, Data& plaintext)
{
    try {
        checkOpenable(frame);
    } catch (...) {
        plaintext.clear();
        throw;
    }
    if (!m_opener.openInto(nonce(m_receiveCounter), frame, plaintext))
        throw HandshakeError(HandshakeFailure::auth());
    ++m_receiveCounter;
}

void Session::checkSealable() const
{
    if (m_sendCounter == lastCounter)
        throw crypto::CryptoError("the frame counter is used up; the link must be closed");
}

void Session::checkOpenable(crypto::ByteView frame) const
{
    // The last counter value is never sealed (see seal), so a frame claiming it is
    // no genuine frame.
    if (frame.size() < crypto::tagSize || m_receiveCounter == lastCounter)
        throw HandshakeError(HandshakeFailure::auth());
}

} // namespace lw
