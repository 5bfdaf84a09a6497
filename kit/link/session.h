#pragma once

// The sealed-frame state of one end of one connection.
//
// Every frame after the handshake is ChaCha20-Poly1305 under the sender's
// direction key, with no associated data, as the ciphertext followed by the 16-byte
// tag. The nonce is 4 zero bytes and then a per-direction frame counter as 8
// little-endian bytes; it is never sent, so frames must arrive exactly once and in
// order. Any loss, repetition, reordering or change makes the next frame fail to
// open; the session cannot resynchronise and its owner closes the link.
//
// A Session moves but does not copy: two copies sealing would reuse nonces under
// one key, which gives away the plaintexts and lets anyone forge frames.
//
// Thread-safety: none. A session belongs to its connection and is used on that
// connection's strand only.

#include "kit/model/value.h"
#include "platform/crypto.h"

#include <cstdint>
#include <iosfwd>

namespace lw {

class Session
{
public:
    Session(const crypto::SymmetricKey& sendKey, const crypto::SymmetricKey& receiveKey,
            std::uint64_t sendCounter = 0, std::uint64_t receiveCounter = 0);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;

    // The 12-byte nonce of a frame counter: 4 zero bytes, then the counter as 8
    // little-endian bytes.
    static crypto::Nonce nonce(std::uint64_t counter);

    // Seals the next outgoing frame and advances sendCounter. Throws
    // crypto::CryptoError when the cipher fails, and when sendCounter has reached
    // 2^64 - 1: a counter that wrapped would reuse a nonce. Either way the session
    // is unchanged.
    Data seal(crypto::ByteView plaintext);

    // Opens the next incoming frame and advances receiveCounter. Throws
    // HandshakeError with HandshakeFailure::auth when the frame is shorter than a
    // tag or does not authenticate under the expected counter; the session is then
    // unchanged.
    Data open(crypto::ByteView frame);

    // The same, written over a buffer the caller keeps between frames, so a steady
    // run of frames costs no allocation (see crypto::ChaChaPoly::sealInto). The input
    // may be the buffer's own bytes, from its first byte on, to seal or open in place.
    // On failure the buffer is left empty and the session unchanged, as above.
    void sealInto(crypto::ByteView plaintext, Data& frame);
    void openInto(crypto::ByteView frame, Data& plaintext);

    const crypto::SymmetricKey& sendKey() const { return m_sealer.key(); }
    const crypto::SymmetricKey& receiveKey() const { return m_opener.key(); }
    std::uint64_t sendCounter() const { return m_sendCounter; }
    std::uint64_t receiveCounter() const { return m_receiveCounter; }

    friend std::ostream& operator<<(std::ostream&, const Session&) = delete;

private:
    void checkSealable() const;
    void checkOpenable(crypto::ByteView frame) const;

    crypto::ChaChaPoly m_sealer;
    crypto::ChaChaPoly m_opener;
    std::uint64_t m_sendCounter;
    std::uint64_t m_receiveCounter;
};

} // namespace lw
