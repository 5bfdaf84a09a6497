#include "platform/crypto.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace lw::crypto {
namespace {

using test::bytesOf;
using test::fromHex;
using test::toHex;

std::string hexOf(const SecretBytes<32>& secret)
{
    return toHex(secret.bytes());
}

// RFC 7748 section 5.2: the two single-step vectors, then the iterated function
// k, u <- X25519(k, u), k starting from k = u = 9.
TEST(X25519, MatchesRfc7748ScalarMultiplicationVectors)
{
    struct Case
    {
        const char* name;
        const char* scalar;
        const char* u;
        const char* result;
    };
    const Case cases[] = {
        {"first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // The top bit of this u is set: X25519 must ignore it.
        {"second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto key = X25519PrivateKey::fromRaw(fromHex(c.scalar));
        EXPECT_EQ(hexOf(key.sharedSecret(fromHex(c.u))), c.result);
    }

    Bytes k(32, 0), u(32, 0);
    k[0] = 9;
    u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        const auto secret = X25519PrivateKey::fromRaw(k).sharedSecret(u);
        u = k;
        k.assign(secret.bytes().begin(), secret.bytes().end());
        if (i == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748 section 6.1: both parties' public keys and their common secret.
TEST(X25519, MatchesRfc7748DiffieHellmanExample)
{
    const auto alice = X25519PrivateKey::fromRaw(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRaw(
        fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    EXPECT_EQ(toHex(alice.publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob.publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    EXPECT_EQ(hexOf(alice.sharedSecret(bob.publicKey())), shared);
    EXPECT_EQ(hexOf(bob.sharedSecret(alice.publicKey())), shared);
}

TEST(X25519, RawRepresentationRoundTripsAndFreshKeysDiffer)
{
    const auto a = X25519PrivateKey::generate();
    const auto b = X25519PrivateKey::generate();
    EXPECT_NE(a.publicKey(), b.publicKey());
    const auto again = X25519PrivateKey::fromRaw(a.rawRepresentation().bytes());
    EXPECT_EQ(again.publicKey(), a.publicKey());
    EXPECT_TRUE(a.sharedSecret(b.publicKey()) == b.sharedSecret(a.publicKey()));

    const X25519PrivateKey copy = a; // shares the key object
    EXPECT_EQ(copy.publicKey(), a.publicKey());
    EXPECT_TRUE(copy.rawRepresentation() == a.rawRepresentation());
}

// A peer that sends a low-order point would force a secret everyone knows; the
// agreement must fail with an error, and leave no stale error behind.
TEST(X25519, RefusesLowOrderAndMalformedPeerKeys)
{
    const auto key = X25519PrivateKey::generate();
    struct Case
    {
        const char* name;
        Bytes peer;
    };
    Bytes one(32, 0);
    one[0] = 1;
    const Case cases[] = {
        {"all zeros", Bytes(32, 0)},
        {"the point 1", one},
        {"order-8 point", fromHex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
        {"31 bytes", Bytes(31, 7)},
        {"33 bytes", Bytes(33, 7)},
        {"empty", Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)key.sharedSecret(c.peer), CryptoError);
        EXPECT_EQ(ERR_peek_error(), 0UL);
    }
    for (std::size_t size : {0U, 31U, 33U}) {
        SCOPED_TRACE(size);
        EXPECT_THROW((void)X25519PrivateKey::fromRaw(Bytes(size, 1)), CryptoError);
    }
}

// RFC 5869 appendix A, cases 1 and 3 (case 3 has an empty salt and info).
TEST(Hkdf, MatchesRfc5869Vectors)
{
    struct Case
    {
        const char* name;
        Bytes salt;
        Bytes info;
        const char* okm;
    };
    const Case cases[] = {
        {"A.1", fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"A.3",
         {},
         {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    const Bytes ikm(22, 0x0b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes okm(42);
        hkdfSha256(ikm, c.salt, c.info, okm);
        EXPECT_EQ(toHex(okm), c.okm);
    }
    // The 32-byte form is the first 32 bytes of the same output.
    EXPECT_EQ(hexOf(hkdfSha256Key(ikm, {}, {})), std::string(cases[1].okm).substr(0, 64));
    // An absent salt is 32 zero bytes.
    Bytes zeroSalt(42);
    hkdfSha256(ikm, Bytes(32, 0), {}, zeroSalt);
    EXPECT_EQ(toHex(zeroSalt), cases[1].okm);
}

// RFC 4231 test cases 1 and 2.
TEST(Hmac, MatchesRfc4231Vectors)
{
    EXPECT_EQ(toHex(hmacSha256(Bytes(20, 0x0b), bytesOf("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(toHex(hmacSha256(bytesOf("Jefe"), bytesOf("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Sha256, MatchesKnownDigests)
{
    EXPECT_EQ(toHex(sha256(bytesOf("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(toHex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, PiecesHashLikeTheWholeAndTheHasherStartsAfresh)
{
    std::string data(100000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 31 + 7);
    }
    Sha256Hasher hasher;
    hasher.update({});
    for (std::size_t at = 0; at < data.size(); at += 4093) {
        hasher.update(bytesOf(std::string_view(data).substr(at, 4093)));
    }
    EXPECT_EQ(toHex(hasher.finish()), toHex(sha256(bytesOf(data))));
    hasher.update(bytesOf("abc"));
    EXPECT_EQ(toHex(hasher.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 8032 section 7.1, tests 1 and 2, and what must not verify.
TEST(Ed25519, VerifiesRfc8032VectorsAndRefusesEverythingElse)
{
    const auto key1 = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig1 = fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
                              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const auto key2 = fromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto sig2 = fromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                              "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    const auto message2 = fromHex("72");
    EXPECT_TRUE(ed25519Verify(key1, {}, sig1));
    EXPECT_TRUE(ed25519Verify(key2, message2, sig2));

    auto flipped = sig2;
    flipped[10] ^= 1;
    const auto shortSig = Bytes(sig2.begin(), sig2.end() - 1);
    const auto shortKey = Bytes(key2.begin(), key2.end() - 1);
    EXPECT_FALSE(ed25519Verify(key2, message2, flipped));
    EXPECT_FALSE(ed25519Verify(key2, bytesOf("s"), sig2));
    EXPECT_FALSE(ed25519Verify(key1, message2, sig2));
    EXPECT_FALSE(ed25519Verify(key2, message2, shortSig));
    EXPECT_FALSE(ed25519Verify(shortKey, message2, sig2));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Random, FillsTheRequestedCountWithFreshBytes)
{
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes a = randomBytes(32);
    const Bytes b = randomBytes(32);
    EXPECT_EQ(a.size(), 32U);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

TEST(ConstantTimeEqual, ComparesContentAndLength)
{
    EXPECT_TRUE(constantTimeEqual(bytesOf("abc"), bytesOf("abc")));
    EXPECT_TRUE(constantTimeEqual({}, {}));
    EXPECT_FALSE(constantTimeEqual(bytesOf("abc"), bytesOf("abd")));
    EXPECT_FALSE(constantTimeEqual(bytesOf("abc"), bytesOf("abcd")));
    EXPECT_FALSE(constantTimeEqual(bytesOf("abc"), {}));
}

TEST(SecretBytes, MovingLeavesNoCopyBehind)
{
    SecretBytes<4> secret(fromHex("01020304"));
    SecretBytes<4> moved = std::move(secret);
    EXPECT_EQ(toHex(moved.bytes()), "01020304");
    EXPECT_EQ(toHex(secret.bytes()), "00000000");
    EXPECT_THROW(SecretBytes<4>(fromHex("010203")), CryptoError);
}

// RFC 8439 section 2.8.2.
struct Rfc8439
{
    const SymmetricKey key{fromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f")};
    const Nonce nonce{0x07, 0x00, 0x00, 0x00, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
    const Bytes aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plaintext =
        bytesOf("Ladies and Gentlemen of the class of '99: If I could offer you only one tip "
                "for the future, sunscreen would be it.");
    const Bytes sealed = fromHex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
        "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
        "3ff4def08e4b7a9de576d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691");
};

TEST(ChaChaPoly, MatchesRfc8439AeadVector)
{
    const Rfc8439 v;
    ChaChaPoly cipher(v.key);
    EXPECT_EQ(toHex(cipher.seal(v.nonce, v.plaintext, v.aad)), toHex(v.sealed));
    const auto opened = cipher.open(v.nonce, v.sealed, v.aad);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, v.plaintext);

    // A copy works on its own context, and the original keeps working after it.
    ChaChaPoly copy = cipher;
    EXPECT_EQ(copy.seal(v.nonce, v.plaintext, v.aad), v.sealed);
    EXPECT_EQ(cipher.open(v.nonce, v.sealed, v.aad), v.plaintext);
}

// The kept-buffer forms give the same bytes whatever the buffer held before, and in
// place, where the input is the buffer's own bytes.
TEST(ChaChaPoly, IntoAKeptBufferOrInPlaceMatchesTheVector)
{
    const Rfc8439 v;
    struct Case
    {
        const char* name;
        Bytes kept;
        bool inPlace;
    };
    const Case cases[] = {
        {"empty buffer", Bytes{}, false},
        {"buffer holding a longer frame", Bytes(4096, 0xee), false},
        {"buffer holding a shorter frame", Bytes(7, 0xee), false},
        {"in place", Bytes{}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChaChaPoly cipher(v.key);
        Bytes sealed = c.inPlace ? v.plaintext : c.kept;
        cipher.sealInto(v.nonce, c.inPlace ? ByteView(sealed) : ByteView(v.plaintext), sealed, v.aad);
        EXPECT_EQ(toHex(sealed), toHex(v.sealed));

        Bytes opened = c.inPlace ? v.sealed : c.kept;
        ASSERT_TRUE(
            cipher.openInto(v.nonce, c.inPlace ? ByteView(opened) : ByteView(v.sealed), opened, v.aad));
        EXPECT_EQ(opened, v.plaintext);
    }

    // An empty plaintext seals to the tag alone and opens to nothing.
    ChaChaPoly cipher(v.key);
    Bytes sealed(100, 0xee);
    cipher.sealInto(v.nonce, {}, sealed);
    EXPECT_EQ(sealed, cipher.seal(v.nonce, {}));
    Bytes opened(100, 0xee);
    ASSERT_TRUE(cipher.openInto(v.nonce, sealed, opened));
    EXPECT_TRUE(opened.empty());
}

TEST(ChaChaPoly, EmptyPlaintextSealsToATagAlone)
{
    ChaChaPoly cipher(SymmetricKey(Bytes(32, 1)));
    const Nonce nonce{};
    const Bytes sealed = cipher.seal(nonce, {});
    EXPECT_EQ(sealed.size(), tagSize);
    const auto opened = cipher.open(nonce, sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
}

TEST(ChaChaPoly, TamperedFramesDoNotOpen)
{
    const Rfc8439 v;
    Nonce otherNonce = v.nonce;
    otherNonce[11] ^= 1;
    Bytes otherKey(32, 0x80);

    struct Case
    {
        const char* name;
        Bytes sealed;
        Nonce nonce;
        Bytes aad;
        Bytes key;
    };
    const Bytes key(v.key.bytes().begin(), v.key.bytes().end());
    auto flipped = [&](std::size_t index, std::uint8_t mask) {
        Bytes copy = v.sealed;
        copy[index] ^= mask;
        return copy;
    };
    Bytes truncated = v.sealed;
    truncated.pop_back();
    Bytes extended = v.sealed;
    extended.push_back(0);
    const Case cases[] = {
        {"first ciphertext bit", flipped(0, 0x01), v.nonce, v.aad, key},
        {"last ciphertext bit", flipped(v.sealed.size() - tagSize - 1, 0x80), v.nonce, v.aad, key},
        {"first tag bit", flipped(v.sealed.size() - tagSize, 0x01), v.nonce, v.aad, key},
        {"last tag bit", flipped(v.sealed.size() - 1, 0x80), v.nonce, v.aad, key},
        {"one byte cut off", truncated, v.nonce, v.aad, key},
        {"one byte appended", extended, v.nonce, v.aad, key},
        {"tag only", Bytes(v.sealed.end() - tagSize, v.sealed.end()), v.nonce, v.aad, key},
        {"15 bytes", Bytes(15, 0), v.nonce, v.aad, key},
        {"empty", Bytes{}, v.nonce, v.aad, key},
        {"other nonce", v.sealed, otherNonce, v.aad, key},
        {"no associated data", v.sealed, v.nonce, Bytes{}, key},
        {"other key", v.sealed, v.nonce, v.aad, otherKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChaChaPoly cipher{SymmetricKey(c.key)};
        EXPECT_FALSE(cipher.open(c.nonce, c.sealed, c.aad).has_value());
        EXPECT_EQ(ERR_peek_error(), 0UL);
        // Into a kept buffer or in place: nothing decrypted is left behind, and the
        // stale contents of the buffer do not pass for a plaintext either.
        Bytes kept(64, 0xee);
        EXPECT_FALSE(cipher.openInto(c.nonce, c.sealed, kept, c.aad));
        EXPECT_TRUE(kept.empty());
        Bytes inPlace = c.sealed;
        EXPECT_FALSE(cipher.openInto(c.nonce, inPlace, inPlace, c.aad));
        EXPECT_TRUE(inPlace.empty());
        EXPECT_EQ(ERR_peek_error(), 0UL);
        // A failed open leaves the cipher usable.
        EXPECT_EQ(ChaChaPoly(v.key).open(v.nonce, v.sealed, v.aad), v.plaintext);
    }
    // The same context, after failures, still opens the genuine frame.
    ChaChaPoly cipher(v.key);
    EXPECT_FALSE(cipher.open(v.nonce, flipped(3, 0x10), v.aad).has_value());
    EXPECT_EQ(cipher.open(v.nonce, v.sealed, v.aad), v.plaintext);
}

} // namespace
} // namespace lw::crypto
