#include "platform/crypto.h"

#include <climits>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <string>

// OpenSSL frees its global state in an exit handler registered at its first initialisation, and
// each thread's state when that thread ends. The queues' threads are statics made on first use and
// joined at exit; if OpenSSL were first used after they exist, its handler would run before they
// are joined and their per-thread state would never be freed. Initialising while the program
// starts puts OpenSSL's handler after the queues have stopped. (With no option bits the call
// returns without initialising anything, hence the configuration flag.)
namespace {
[[maybe_unused]] const int g_opensslInitialised = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
} // namespace

namespace lw::crypto {
namespace {

// Collects OpenSSL's queued reasons into the message and empties the queue, so a
// later, unrelated call does not report this failure as its own.
[[noreturn]] void fail(const char* what)
{
    std::string message = what;
    char reason[256];
    bool first = true;
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, reason, sizeof reason);
        message += first ? ": " : "; ";
        message += reason;
        first = false;
    }
    throw CryptoError(message);
}

// OpenSSL treats a null pointer as "parameter absent" in several places, even with
// a length of zero; an empty std::vector or span may hand out exactly that.
const unsigned char* nonNull(ByteView bytes)
{
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

struct PkeyCtxDeleter
{
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct KdfDeleter
{
    void operator()(EVP_KDF* kdf) const noexcept { EVP_KDF_free(kdf); }
};
struct KdfCtxDeleter
{
    void operator()(EVP_KDF_CTX* context) const noexcept { EVP_KDF_CTX_free(context); }
};
struct CipherDeleter
{
    void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdCtxDeleter
{
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Algorithms are fetched once: an implicit fetch on every call takes a lock and a
// property lookup, which shows in the per-frame cost of sealing.
const EVP_CIPHER* chachaPolyCipher()
{
    static const std::unique_ptr<EVP_CIPHER, CipherDeleter> cipher{
        EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr)};
    if (!cipher)
        fail("ChaCha20-Poly1305 is not available");
    return cipher.get();
}

EVP_KDF* hkdf()
{
    static const std::unique_ptr<EVP_KDF, KdfDeleter> kdf{EVP_KDF_fetch(nullptr, "HKDF", nullptr)};
    if (!kdf)
        fail("HKDF is not available");
    return kdf.get();
}

} // namespace

void secureWipe(void* data, std::size_t size) noexcept
{
    OPENSSL_cleanse(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept
{
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fillRandom(std::span<std::uint8_t> out)
{
    // RAND_bytes takes an int count; larger requests are served in slices.
    constexpr std::size_t slice = 1U << 30;
    for (std::size_t offset = 0; offset < out.size(); offset += slice) {
        const std::size_t count = std::min(slice, out.size() - offset);
        if (RAND_bytes(out.data() + offset, static_cast<int>(count)) != 1) {
            secureWipe(out.data(), out.size());
            fail("the secure random generator failed");
        }
    }
}

Bytes randomBytes(std::size_t count)
{
    Bytes bytes(count);
    fillRandom(bytes);
    return bytes;
}

Bytes sha256(ByteView data)
{
    Bytes digest(digestSize);
    unsigned int length = 0;
    if (EVP_Digest(nonNull(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digestSize)
        fail("SHA-256 failed");
    return digest;
}

void Sha256Hasher::ContextDeleter::operator()(EVP_MD_CTX* context) const noexcept
{
    EVP_MD_CTX_free(context);
}

Sha256Hasher::Sha256Hasher() : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        fail("SHA-256 failed");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(ByteView data)
{
    if (EVP_DigestUpdate(m_context.get(), nonNull(data), data.size()) != 1)
        fail("SHA-256 failed");
}

Bytes Sha256Hasher::finish()
{
    Bytes digest(digestSize);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != digestSize ||
        EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        fail("SHA-256 failed");
    return digest;
}

bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) noexcept
{
    constexpr std::size_t signatureSize = 64;
    if (publicKey.size() != keySize || signature.size() != signatureSize) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    const bool valid = key && context &&
                       EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(context.get(), signature.data(), signature.size(), nonNull(message),
                                        message.size()) == 1;
    // A refusal leaves reasons queued; they are not some later call's failure.
    ERR_clear_error();
    return valid;
}

Bytes hmacSha256(ByteView key, ByteView message)
{
    Bytes mac(digestSize);
    std::size_t length = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, nonNull(key), key.size(), nonNull(message),
                  message.size(), mac.data(), mac.size(), &length) == nullptr ||
        length != digestSize)
        fail("HMAC-SHA256 failed");
    return mac;
}

void hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::span<std::uint8_t> out)
{
    std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> context{EVP_KDF_CTX_new(hkdf())};
    if (!context)
        fail("HKDF context");

    // An empty salt or info is left out rather than passed as (NULL, 0), which
    // OpenSSL refuses; an absent salt is the RFC's string of zeros, so the result is
    // the same.
    char digestName[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(nonNull(inputKeyMaterial)), inputKeyMaterial.size());
    if (!salt.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
    if (!info.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
    params[count] = OSSL_PARAM_construct_end();

    if (out.empty() || EVP_KDF_derive(context.get(), out.data(), out.size(), params) != 1) {
        secureWipe(out.data(), out.size());
        fail("HKDF-SHA256 failed");
    }
}

SymmetricKey hkdfSha256Key(ByteView inputKeyMaterial, ByteView salt, ByteView info)
{
    SymmetricKey key;
    hkdfSha256(inputKeyMaterial, salt, info, key.mutableBytes());
    return key;
}

// X25519 ---------------------------------------------------------------------

void X25519PrivateKey::KeyDeleter::operator()(evp_pkey_st* key) const noexcept
{
    EVP_PKEY_free(key);
}

X25519PrivateKey::X25519PrivateKey(KeyHandle key) : m_key(std::move(key))
{
    std::size_t length = m_publicKey.size();
    if (EVP_PKEY_get_raw_public_key(m_key.get(), m_publicKey.data(), &length) != 1 || length != keySize)
        fail("X25519 public key");
}

X25519PrivateKey X25519PrivateKey::generate()
{
    PkeyCtx context{EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr)};
    EVP_PKEY* key = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &key) != 1)
        fail("X25519 key generation failed");
    return X25519PrivateKey(KeyHandle(key));
}

X25519PrivateKey X25519PrivateKey::fromRaw(ByteView raw)
{
    if (raw.size() != keySize)
        throw CryptoError("an X25519 private key has 32 bytes");
    KeyHandle key{EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, raw.data(), raw.size())};
    if (!key)
        fail("X25519 private key");
    return X25519PrivateKey(std::move(key));
}

X25519PrivateKey::X25519PrivateKey(const X25519PrivateKey& other)
    : m_key(other.m_key.get()), m_publicKey(other.m_publicKey)
{
    // Both copies hold one reference each on the same immutable key object.
    if (m_key && EVP_PKEY_up_ref(m_key.get()) != 1) {
        (void)m_key.release();
        fail("X25519 key reference");
    }
}

X25519PrivateKey& X25519PrivateKey::operator=(const X25519PrivateKey& other)
{
    if (this != &other)
        *this = X25519PrivateKey(other);
    return *this;
}

X25519PrivateKey::~X25519PrivateKey() = default;

SecretBytes<keySize> X25519PrivateKey::rawRepresentation() const
{
    SecretBytes<keySize> raw;
    std::size_t length = keySize;
    if (EVP_PKEY_get_raw_private_key(m_key.get(), raw.mutableBytes().data(), &length) != 1 ||
        length != keySize)
        fail("X25519 private key export");
    return raw;
}

SharedSecret X25519PrivateKey::sharedSecret(ByteView peerPublicKey) const
{
    if (peerPublicKey.size() != keySize)
        throw CryptoError("an X25519 public key has 32 bytes");
    KeyHandle peer{EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublicKey.data(), keySize)};
    if (!peer)
        fail("X25519 public key");
    PkeyCtx context{EVP_PKEY_CTX_new_from_pkey(nullptr, m_key.get(), nullptr)};
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
        fail("X25519 key agreement");
    SharedSecret secret;
    std::size_t length = keySize;
    // OpenSSL refuses an all-zero result, which is what every low-order peer key
    // gives; that failure lands here.
    if (EVP_PKEY_derive(context.get(), secret.mutableBytes().data(), &length) != 1 || length != keySize)
        fail("X25519 key agreement failed");
    return secret;
}

// ChaCha20-Poly1305 ----------------------------------------------------------

void ChaChaPoly::ContextDeleter::operator()(evp_cipher_ctx_st* context) const noexcept
{
    EVP_CIPHER_CTX_free(context);
}

ChaChaPoly::ChaChaPoly(const SymmetricKey& key) : m_key(key)
{
    makeContext();
}

ChaChaPoly::ChaChaPoly(const ChaChaPoly& other) : m_key(other.m_key)
{
    makeContext();
}

ChaChaPoly& ChaChaPoly::operator=(const ChaChaPoly& other)
{
    if (this != &other)
        *this = ChaChaPoly(other);
    return *this;
}

ChaChaPoly::~ChaChaPoly() = default;

void ChaChaPoly::makeContext()
{
    m_context.reset(EVP_CIPHER_CTX_new());
    if (!m_context || EVP_CipherInit_ex2(m_context.get(), chachaPolyCipher(), m_key.bytes().data(), nullptr,
                                         1, nullptr) != 1)
        fail("ChaCha20-Poly1305 context");
}

namespace {

// EVP update calls take an int length; frames may in principle be larger.
bool updateInSlices(EVP_CIPHER_CTX* context, std::uint8_t* out, ByteView in)
{
    constexpr std::size_t slice = 1U << 30;
    for (std::size_t offset = 0; offset < in.size(); offset += slice) {
        const std::size_t count = std::min(slice, in.size() - offset);
        int written = 0;
        if (EVP_CipherUpdate(context, out + offset, &written, in.data() + offset, static_cast<int>(count)) !=
                1 ||
            static_cast<std::size_t>(written) != count)
            return false;
    }
    return true;
}

bool addAssociatedData(EVP_CIPHER_CTX* context, ByteView associatedData)
{
    if (associatedData.empty())
        return true;
    if (associatedData.size() > INT_MAX)
        return false;
    int written = 0;
    return EVP_CipherUpdate(context, nullptr, &written, associatedData.data(),
                            static_cast<int>(associatedData.size())) == 1;
}

} // namespace

void ChaChaPoly::sealRaw(const Nonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                         std::uint8_t* tag, ByteView associatedData)
{
    EVP_CIPHER_CTX* context = m_context.get();
    int finalLength = 0;
    if (EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
        !addAssociatedData(context, associatedData) || !updateInSlices(context, out, ByteView(in, size)) ||
        EVP_CipherFinal_ex(context, tag, &finalLength) != 1 || finalLength != 0 ||
        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag) != 1)
        fail("ChaCha20-Poly1305 sealing failed");
}

bool ChaChaPoly::openRaw(const Nonce& nonce, const std::uint8_t* in, std::uint8_t* out, std::size_t size,
                         const std::uint8_t* tag, ByteView associatedData)
{
    EVP_CIPHER_CTX* context = m_context.get();
    // OpenSSL takes the expected tag through a non-const pointer.
    std::array<std::uint8_t, tagSize> expected;
    std::copy(tag, tag + tagSize, expected.begin());
    std::array<std::uint8_t, tagSize> noOutput;
    int finalLength = 0;
    const bool opened = EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
                        EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                                            expected.data()) == 1 &&
                        addAssociatedData(context, associatedData) &&
                        updateInSlices(context, out, ByteView(in, size)) &&
                        EVP_CipherFinal_ex(context, noOutput.data(), &finalLength) == 1 && finalLength == 0;
    if (!opened) {
        // A forged frame is the peer's doing, not ours: no error report, and the
        // unauthenticated plaintext is not kept.
        secureWipe(out, size);
        ERR_clear_error();
    }
    return opened;
}

Bytes ChaChaPoly::seal(const Nonce& nonce, ByteView plaintext, ByteView associatedData)
{
    // Copy, then encrypt in place: a vector made at its final size would first be
    // zero-filled, an extra pass over memory that the copy turns into a cache warm-up.
    Bytes sealed;
    sealed.reserve(plaintext.size() + tagSize);
    sealed.assign(plaintext.begin(), plaintext.end());
    std::array<std::uint8_t, tagSize> tag;
    sealRaw(nonce, sealed.data(), sealed.data(), sealed.size(), tag.data(), associatedData);
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return sealed;
}

std::optional<Bytes> ChaChaPoly::open(const Nonce& nonce, ByteView sealed, ByteView associatedData)
{
    if (sealed.size() < tagSize)
        return std::nullopt;
    const std::size_t size = sealed.size() - tagSize;
    // Decrypted in place in a copy, for the same reason as in seal.
    Bytes plaintext(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(size));
    if (!openRaw(nonce, plaintext.data(), plaintext.data(), size, sealed.data() + size, associatedData))
        return std::nullopt;
    return plaintext;
}

void ChaChaPoly::sealInto(const Nonce& nonce, ByteView plaintext, Bytes& sealed, ByteView associatedData)
{
    const std::size_t size = plaintext.size();
    // Sealing in place: the plaintext is the buffer's own bytes, which a growing
    // resize moves along with the buffer.
    const bool inPlace = size != 0 && plaintext.data() == sealed.data();
    // A kept buffer of the same size is not touched here; only growth is zero-filled.
    sealed.resize(size + tagSize);
    const std::uint8_t* in = inPlace ? sealed.data() : plaintext.data();
    try {
        sealRaw(nonce, in, sealed.data(), size, sealed.data() + size, associatedData);
    } catch (...) {
        sealed.clear();
        throw;
    }
}

bool ChaChaPoly::openInto(const Nonce& nonce, ByteView sealed, Bytes& plaintext, ByteView associatedData)
{
    if (sealed.size() < tagSize) {
        plaintext.clear();
        return false;
    }
    const std::size_t size = sealed.size() - tagSize;
    // Opening in place: the frame is the buffer's own bytes, decrypted where they lie
    // and then cut short of the tag (which never moves the bytes).
    const bool inPlace = sealed.data() == plaintext.data();
    if (!inPlace)
        plaintext.resize(size);
    const bool opened =
        openRaw(nonce, sealed.data(), plaintext.data(), size, sealed.data() + size, associatedData);
    if (inPlace)
        plaintext.resize(size);
    if (!opened)
        plaintext.clear();
    return opened;
}

} // namespace lw::crypto
