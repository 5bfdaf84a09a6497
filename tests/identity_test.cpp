#include "kit/link/identity.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>
#include <sstream>

namespace lw {
namespace {

using test::bytesOf;
using test::fromHex;
using test::toHex;

TEST(Fingerprint, IsTheHexOfTheFirstTenDigestBytes)
{
    EXPECT_EQ(fingerprint({}), "e3b0c44298fc1c149afb");
    EXPECT_EQ(fingerprint(bytesOf("abc")), "ba7816bf8f01cfea4141");
    const std::string id = fingerprint(randomBytes(32));
    EXPECT_EQ(id.size(), 20U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Base64url, EncodesWithTheUrlAlphabetAndNoPadding)
{
    struct Case
    {
        const char* name;
        Data bytes;
        std::string text;
    };
    const Case cases[] = {
        {"empty", {}, ""},
        {"both substituted characters", {0xFB, 0xFF}, "-_8"},
        {"32 zero bytes", Data(32, 0), std::string(43, 'A')},
        {"one byte", {0x00}, "AA"},
        {"three bytes, no padding needed", {0x01, 0x02, 0x03}, "AQID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64url(c.bytes), c.text);
        EXPECT_EQ(base64urlDecode(c.text), c.bytes);
    }
    for (std::size_t size = 0; size <= 40; ++size) {
        SCOPED_TRACE(size);
        const Data bytes = randomBytes(size);
        const std::string text = base64url(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64urlDecode(text), bytes);
    }
}

TEST(Base64url, DecodesStandardBase64AndRefusesEverythingElse)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::optional<Data> bytes;
    };
    const Case cases[] = {
        {"standard alphabet with padding", "+/8=", Data{0xFB, 0xFF}},
        {"standard alphabet without padding", "+/8", Data{0xFB, 0xFF}},
        {"padding that completes the length", "AA=", Data{0x00}},
        {"one character", "a", std::nullopt},
        {"five characters", "AAAAA", std::nullopt},
        {"a space", "-_ 8", std::nullopt},
        {"a line break", "-_8\n", std::nullopt},
        {"padding in the middle", "A=AA", std::nullopt},
        {"padding only", "====", std::nullopt},
        {"too much padding", "AA===", std::nullopt},
        {"a character outside the alphabet", "-_8*", std::nullopt},
        {"unused bits set after two bytes", "-_9", std::nullopt},
        {"unused bits set after one byte", "AB", std::nullopt},
        {"a non-ASCII character", "AA\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base64urlDecode(c.text), c.bytes);
    }
}

TEST(Identity, RawRepresentationRoundTrips)
{
    const Identity identity = Identity::generate();
    const auto raw = identity.rawRepresentation();
    const Identity restored = Identity::fromRawRepresentation(raw.bytes());
    EXPECT_EQ(restored.publicKey(), identity.publicKey());
    EXPECT_EQ(restored.id(), identity.id());
    EXPECT_EQ(identity.publicKey().size(), 32U);
    EXPECT_EQ(identity.id(), fingerprint(identity.publicKey()));

    for (std::size_t size : {0U, 31U, 33U}) {
        SCOPED_TRACE(size);
        EXPECT_THROW((void)Identity::fromRawRepresentation(Data(size, 7)), crypto::CryptoError);
    }
}

TEST(Identity, FreshIdentitiesDiffer)
{
    const Identity a = Identity::generate();
    const Identity b = Identity::generate();
    EXPECT_NE(a.publicKey(), b.publicKey());
    EXPECT_NE(a.id(), b.id());
}

TEST(Identity, PrintsItsIdAndNeverItsKey)
{
    const Identity identity = Identity::fromRawRepresentation(
        fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    std::ostringstream out;
    out << identity;
    EXPECT_EQ(out.str(), "Identity(" + identity.id() + ")");
    EXPECT_EQ(out.str().find("77076d0a"), std::string::npos);
}

} // namespace
} // namespace lw
