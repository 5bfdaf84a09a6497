#pragma once

// Long-term identities and the small encodings built on them.
//
// Every party (the computer and each paired phone) is known by one X25519
// key-agreement key pair. Its id, and the id of anything else that has a key, is
// the fingerprint of the raw public key. Keys and tokens travel in URLs as
// unpadded Base64url text.
//
// Thread-safety: every function here is free of shared state and may be called
// from any thread at once; an Identity is immutable, so one may be read from
// several threads.

#include "kit/model/fingerprint.h"
#include "kit/model/value.h"
#include "platform/crypto.h"

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class Identity
{
public:
    // A new identity with a random private key.
    static Identity generate();
    // Wraps an existing key.
    explicit Identity(crypto::X25519PrivateKey key);
    // The identity stored as its 32 raw private-key bytes; throws crypto::CryptoError
    // for any other length.
    static Identity fromRawRepresentation(crypto::ByteView raw);

    // The 32 raw private-key bytes: the form in which an identity is stored.
    crypto::SecretBytes<crypto::keySize> rawRepresentation() const { return m_key.rawRepresentation(); }
    // The 32 raw public-key bytes.
    Data publicKey() const;
    // The fingerprint of the public key (20 lower-case hex digits).
    std::string id() const;

    const crypto::X25519PrivateKey& key() const { return m_key; }

    // An identity is printed by its id only, never by its key.
    friend std::ostream& operator<<(std::ostream& out, const Identity& identity);

private:
    crypto::X25519PrivateKey m_key;
};

// Standard Base64 with "-" for "+", "_" for "/" and no "=" padding.
std::string base64url(crypto::ByteView data);
// The inverse of base64url. Standard Base64, with or without its padding, is read
// too. Empty for any text that is not a canonical encoding: characters outside the
// alphabet (white space included), an impossible length, or unused bits that are
// not zero (which would let two texts stand for one key).
std::optional<Data> base64urlDecode(std::string_view text);

// `count` bytes from the system's secure random generator. Throws
// crypto::CryptoError when the generator fails, never returning guessable bytes.
Data randomBytes(std::size_t count);

} // namespace lw
