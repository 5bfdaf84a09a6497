#pragma once

// The cryptographic primitives of the secure link: X25519 key agreement on raw
// 32-byte keys, HKDF-SHA256, ChaCha20-Poly1305, SHA-256, HMAC-SHA256, the system's
// secure random generator and a constant-time compare. Backed by OpenSSL 3
// (crypto_openssl.cpp); nothing OpenSSL-specific leaks into this header.
//
// Failures of the library are thrown as CryptoError, whose text carries OpenSSL's
// reason and never any key material. A frame that fails to authenticate is not a
// library failure: ChaChaPoly::open answers it with an empty optional.
//
// Private keys, shared secrets and symmetric keys live only in SecretBytes or in
// OpenSSL's own key objects, both wiped when dropped. None of them has a stream
// operator, so no log line can print one by accident.
//
// Thread-safety: the free functions may be called from any thread at the same time.
// An X25519PrivateKey is immutable once made, so its const members may be used from
// several threads at once. A ChaChaPoly keeps cipher state between calls and must be
// used by one thread at a time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

struct evp_pkey_st;
struct evp_cipher_ctx_st;
struct evp_md_ctx_st;

namespace lw::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t keySize = 32;    // X25519 keys, shared secrets, symmetric keys
inline constexpr std::size_t digestSize = 32; // SHA-256 and HMAC-SHA256 output
inline constexpr std::size_t nonceSize = 12;  // ChaCha20-Poly1305 nonce
inline constexpr std::size_t tagSize = 16;    // Poly1305 tag

using Nonce = std::array<std::uint8_t, nonceSize>;

class CryptoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The bytes of a string, as a byte view (for labels and test vectors).
inline ByteView bytesOf(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Overwrites memory in a way the compiler may not optimise away.
void secureWipe(void* data, std::size_t size) noexcept;

// Constant-time equality of two byte strings; strings of different lengths are
// unequal (the lengths themselves are not secret).
bool constantTimeEqual(ByteView a, ByteView b) noexcept;

// A fixed number of secret bytes, wiped when the value is dropped or overwritten.
// Equality is constant-time, so comparing two keys leaks nothing about where they
// differ.
template <std::size_t N>
class SecretBytes
{
public:
    SecretBytes() = default;

    // Throws CryptoError unless `bytes` holds exactly N bytes.
    explicit SecretBytes(ByteView bytes)
    {
        if (bytes.size() != N)
            throw CryptoError("secret has the wrong length");
        std::copy(bytes.begin(), bytes.end(), m_bytes.begin());
    }

    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;

    // A move leaves no second copy behind in the source.
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(other.m_bytes) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        if (this != &other) {
            m_bytes = other.m_bytes;
            other.wipe();
        }
        return *this;
    }

    ~SecretBytes() { wipe(); }

    static constexpr std::size_t size() { return N; }
    std::span<const std::uint8_t, N> bytes() const { return std::span<const std::uint8_t, N>(m_bytes); }
    std::span<std::uint8_t, N> mutableBytes() { return std::span<std::uint8_t, N>(m_bytes); }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b)
    {
        return constantTimeEqual(a.m_bytes, b.m_bytes);
    }

    // Deliberately not printable: a key must never reach a log or a test report.
    friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

private:
    void wipe() noexcept { secureWipe(m_bytes.data(), N); }

    std::array<std::uint8_t, N> m_bytes{};
};

using SymmetricKey = SecretBytes<keySize>;
using SharedSecret = SecretBytes<keySize>;

// Bytes from the system's secure generator. Throws CryptoError when the generator
// reports a failure: a zeroed buffer would pass for a key or token that anyone can
// guess.
Bytes randomBytes(std::size_t count);
void fillRandom(std::span<std::uint8_t> out);

Bytes sha256(ByteView data);
Bytes hmacSha256(ByteView key, ByteView message);

// SHA-256 over data that arrives in pieces (a download hashed as it is written).
// Throws CryptoError when the library fails.
class Sha256Hasher
{
public:
    Sha256Hasher();
    Sha256Hasher(Sha256Hasher&&) noexcept = default;
    Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;
    ~Sha256Hasher();

    void update(ByteView data);
    // The digest of everything given so far. The hasher starts afresh afterwards.
    Bytes finish();

private:
    struct ContextDeleter
    {
        void operator()(evp_md_ctx_st* context) const noexcept;
    };
    std::unique_ptr<evp_md_ctx_st, ContextDeleter> m_context;
};

// Whether `signature` is a valid Ed25519 signature of `message` under the raw 32-byte
// `publicKey`. Any malformed input (a key or signature of the wrong length, a key that
// is not a curve point) is simply not valid; never throws for bad input.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept;

// HKDF-SHA256 (extract then expand) into `out`, at most 255 * 32 bytes. An empty
// salt means the RFC's string of 32 zero bytes; an empty info means no info.
void hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::span<std::uint8_t> out);
SymmetricKey hkdfSha256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info);

// An X25519 private key. Copies share OpenSSL's key object, which wipes the private
// scalar when the last copy is dropped.
class X25519PrivateKey
{
public:
    // A new key from the secure generator.
    static X25519PrivateKey generate();
    // Throws CryptoError unless `raw` is exactly 32 bytes.
    static X25519PrivateKey fromRaw(ByteView raw);

    X25519PrivateKey(const X25519PrivateKey& other);
    X25519PrivateKey& operator=(const X25519PrivateKey& other);
    X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
    X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept = default;
    ~X25519PrivateKey();

    SecretBytes<keySize> rawRepresentation() const;
    // The raw 32-byte public key.
    const std::array<std::uint8_t, keySize>& publicKey() const { return m_publicKey; }

    // X25519 with a peer's raw public key. Throws CryptoError when the peer key is
    // not 32 bytes or the agreement fails, which includes every low-order peer key
    // (the all-zero result is refused, so a peer cannot force a known secret).
    SharedSecret sharedSecret(ByteView peerPublicKey) const;

    friend std::ostream& operator<<(std::ostream&, const X25519PrivateKey&) = delete;

private:
    struct KeyDeleter
    {
        void operator()(evp_pkey_st* key) const noexcept;
    };
    using KeyHandle = std::unique_ptr<evp_pkey_st, KeyDeleter>;

    explicit X25519PrivateKey(KeyHandle key);

    KeyHandle m_key;
    std::array<std::uint8_t, keySize> m_publicKey{};
};

// ChaCha20-Poly1305 (RFC 8439) under one key. The sealed form is the ciphertext,
// exactly as long as the plaintext, followed by the 16-byte tag. The cipher context
// is made once and reused, so sealing a small frame costs no allocation beyond its
// output, and none at all with the Into forms and a buffer the caller keeps.
class ChaChaPoly
{
public:
    explicit ChaChaPoly(const SymmetricKey& key);
    ChaChaPoly(const ChaChaPoly& other);
    ChaChaPoly& operator=(const ChaChaPoly& other);
    ChaChaPoly(ChaChaPoly&&) noexcept = default;
    ChaChaPoly& operator=(ChaChaPoly&&) noexcept = default;
    ~ChaChaPoly();

    const SymmetricKey& key() const { return m_key; }

    // Throws CryptoError when the cipher fails.
    Bytes seal(const Nonce& nonce, ByteView plaintext, ByteView associatedData = {});
    // Empty when the input is shorter than a tag or does not authenticate.
    std::optional<Bytes> open(const Nonce& nonce, ByteView sealed, ByteView associatedData = {});

    // The same, written over a buffer the caller keeps between frames: its capacity is
    // reused, so a steady run of frames costs no allocation and no pass over memory
    // beyond the cipher's own. The input may be the buffer's own bytes from its first
    // byte on, which seals or opens in place; it must not overlap the buffer otherwise.
    //
    // sealInto throws CryptoError when the cipher fails, leaving `sealed` empty.
    // openInto answers false when the input is shorter than a tag or does not
    // authenticate, leaving `plaintext` empty: what was decrypted before the tag
    // check failed is wiped, never handed out.
    void sealInto(const Nonce& nonce, ByteView plaintext, Bytes& sealed, ByteView associatedData = {});
    [[nodiscard]] bool openInto(const Nonce& nonce, ByteView sealed, Bytes& plaintext,
                                ByteView associatedData = {});

    friend std::ostream& operator<<(std::ostream&, const ChaChaPoly&) = delete;

private:
    struct ContextDeleter
    {
        void operator()(evp_cipher_ctx_st* context) const noexcept;
    };

    void makeContext();
    // The cipher over `size` bytes from `in` to `out`, which may be the same memory
    // (not otherwise overlapping). sealRaw writes the tag to `tag`; openRaw checks the
    // tag and answers whether it matched, leaving OpenSSL's error queue empty.
    void sealRaw(const Nonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                 std::uint8_t* tag, ByteView associatedData);
    bool openRaw(const Nonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                 const std::uint8_t* tag, ByteView associatedData);

    SymmetricKey m_key;
    std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> m_context;
};

} // namespace lw::crypto
