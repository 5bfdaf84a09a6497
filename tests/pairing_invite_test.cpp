#include "kit/link/identity.h"
#include "kit/link/pairing_invite.h"
#include "kit/wire/json_coding.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

PairingInvite makeInvite(std::string name, std::vector<std::string> addresses,
                         std::optional<std::string> relay)
{
    return PairingInvite{std::move(name), randomBytes(32), randomBytes(32), std::move(addresses),
                         std::move(relay)};
}

TEST(PairingInvite, UrlRoundTrips)
{
    struct Case
    {
        const char* name;
        PairingInvite invite;
    };
    const Case cases[] = {
        {"plain",
         makeInvite("Studio", {"10.0.0.2:47100", "[fe80::1%25en0]:47100"}, "wss://relay.example.net")},
        {"no addresses, no relay", makeInvite("Studio", {}, std::nullopt)},
        {"spaces and non-ASCII", makeInvite("Mac mini de José ☕", {"10.0.0.2:47100"}, std::nullopt)},
        {"query delimiters in the name", makeInvite("a&b=c#d+e%f?g/h", {}, std::nullopt)},
        {"empty name", makeInvite("", {}, std::nullopt)},
        {"empty relay", makeInvite("Studio", {}, std::string())},
        {"relay with its own query", makeInvite("Studio", {}, "https://relay.example.net/x?a=1&b=2")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = c.invite.url();
        const auto read = PairingInvite::fromUrl(url);
        ASSERT_TRUE(read.has_value()) << url;
        EXPECT_EQ(*read, c.invite);
        EXPECT_EQ(read->hostName, c.invite.hostName); // byte for byte, not just equivalent
        EXPECT_EQ(read->relay.has_value(), c.invite.relay.has_value());
    }
}

TEST(PairingInvite, WritesItemsInOrderWithAnEmptyAddressItem)
{
    PairingInvite invite{"My Mac", Data(32, 0), Data(32, 0xFF), {}, std::nullopt};
    EXPECT_EQ(invite.url(), "lanternwick://pair?n=My%20Mac&k=" + std::string(43, 'A') +
                                "&t=" + std::string(42, '_') + "8&a=");
    invite.addresses = {"10.0.0.2:47100", "10.0.0.3:47100"};
    invite.relay = "wss://r.example";
    EXPECT_EQ(invite.url(), "lanternwick://pair?n=My%20Mac&k=" + std::string(43, 'A') +
                                "&t=" + std::string(42, '_') +
                                "8&a=10.0.0.2%3A47100%2C10.0.0.3%3A47100&r=wss%3A%2F%2Fr.example");
}

TEST(PairingInvite, ReadsTheLenientPartsOfAUrl)
{
    const Data key(32, 0);
    const std::string k = base64url(key);
    const std::string kt = "&k=" + k + "&t=" + k;
    struct Case
    {
        const char* name;
        std::string url;
        std::string hostName;
        std::vector<std::string> addresses;
        std::optional<std::string> relay;
    };
    const Case cases[] = {
        {"empty address segments are dropped",
         "lanternwick://pair?n=M" + kt + "&a=,,10.0.0.2:47100,,10.0.0.3:47100,",
         "M",
         {"10.0.0.2:47100", "10.0.0.3:47100"},
         std::nullopt},
        {"address segments are not trimmed",
         "lanternwick://pair?n=M" + kt + "&a=%20x%20",
         "M",
         {" x "},
         std::nullopt},
        {"missing a is no addresses", "lanternwick://pair?n=M" + kt, "M", {}, std::nullopt},
        {"a without a value is no addresses", "lanternwick://pair?n=M" + kt + "&a", "M", {}, std::nullopt},
        {"the first n counts", "lanternwick://pair?n=First" + kt + "&n=Second", "First", {}, std::nullopt},
        {"an empty n is a name", "lanternwick://pair?n=" + kt, "", {}, std::nullopt},
        {"plus is not a space", "lanternwick://pair?n=a+b" + kt, "a+b", {}, std::nullopt},
        {"percent escapes in any case", "lanternwick://pair?n=%c3%a9%C3%A9" + kt, "éé", {}, std::nullopt},
        {"empty r is a present relay", "lanternwick://pair?n=M" + kt + "&r=", "M", {}, std::string()},
        {"unknown items are ignored", "lanternwick://pair?x=1&n=M&y" + kt + "&z=%41", "M", {}, std::nullopt},
        {"item order does not matter",
         "lanternwick://pair?t=" + k + "&k=" + k + "&n=M",
         "M",
         {},
         std::nullopt},
        {"a fragment is not part of the query",
         "lanternwick://pair?n=M" + kt + "#n=Other",
         "M",
         {},
         std::nullopt},
        {"a path and a port are allowed", "lanternwick://pair:1/?n=M" + kt, "M", {}, std::nullopt},
        {"padded standard Base64 keys",
         "lanternwick://pair?n=M&k=" + k + "%3D&t=" + k + "=",
         "M",
         {},
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = PairingInvite::readUrl(c.url);
        ASSERT_TRUE(std::holds_alternative<PairingInvite>(result)) << c.url;
        const auto& invite = std::get<PairingInvite>(result);
        EXPECT_EQ(invite.hostName, c.hostName);
        EXPECT_EQ(invite.hostKey, key);
        EXPECT_EQ(invite.token, key);
        EXPECT_EQ(invite.addresses, c.addresses);
        EXPECT_EQ(invite.relay, c.relay);
    }
}

TEST(PairingInvite, RefusesMalformedUrlsWithTheirReason)
{
    const std::string k = base64url(Data(32, 1));
    const std::string kt = "&k=" + k + "&t=" + k;
    const std::string k31 = base64url(Data(31, 1));
    const std::string k33 = base64url(Data(33, 1));
    struct Case
    {
        const char* name;
        std::string url;
        InviteUrlError error;
    };
    const Case cases[] = {
        {"empty text", "", InviteUrlError::notAUrl},
        {"no scheme", "pair?n=M" + kt, InviteUrlError::notAUrl},
        {"a raw space", "lanternwick://pair?n=My Mac" + kt, InviteUrlError::notAUrl},
        {"raw non-ASCII", "lanternwick://pair?n=Jos\xC3\xA9" + kt, InviteUrlError::notAUrl},
        {"a broken escape", "lanternwick://pair?n=%zz" + kt, InviteUrlError::notAUrl},
        {"a cut-off escape", "lanternwick://pair?n=M" + kt + "&x=%4", InviteUrlError::notAUrl},
        {"scheme in capitals", "LANTERNWICK://pair?n=M" + kt, InviteUrlError::wrongScheme},
        {"another scheme", "https://pair?n=M" + kt, InviteUrlError::wrongScheme},
        {"host in capitals", "lanternwick://PAIR?n=M" + kt, InviteUrlError::wrongHost},
        {"another host", "lanternwick://pairing?n=M" + kt, InviteUrlError::wrongHost},
        {"no host", "lanternwick:pair?n=M" + kt, InviteUrlError::wrongHost},
        {"no query", "lanternwick://pair", InviteUrlError::noQuery},
        {"a query only in the fragment", "lanternwick://pair#?n=M" + kt, InviteUrlError::noQuery},
        {"no n", "lanternwick://pair?k=" + k + "&t=" + k, InviteUrlError::noHostName},
        {"first n without a value", "lanternwick://pair?n&n=M" + kt, InviteUrlError::noHostName},
        {"no k", "lanternwick://pair?n=M&t=" + k, InviteUrlError::badHostKey},
        {"k of 31 bytes", "lanternwick://pair?n=M&k=" + k31 + "&t=" + k, InviteUrlError::badHostKey},
        {"k of 33 bytes", "lanternwick://pair?n=M&k=" + k33 + "&t=" + k, InviteUrlError::badHostKey},
        {"k not Base64", "lanternwick://pair?n=M&k=" + k.substr(1) + "!&t=" + k, InviteUrlError::badHostKey},
        {"k with unused bits set", "lanternwick://pair?n=M&k=" + k.substr(0, 42) + "F&t=" + k,
         InviteUrlError::badHostKey},
        {"no t", "lanternwick://pair?n=M&k=" + k, InviteUrlError::badToken},
        {"t of 31 bytes", "lanternwick://pair?n=M&k=" + k + "&t=" + k31, InviteUrlError::badToken},
        {"t of 33 bytes", "lanternwick://pair?n=M&k=" + k + "&t=" + k33, InviteUrlError::badToken},
        {"t without a value", "lanternwick://pair?n=M&k=" + k + "&t", InviteUrlError::badToken},
        {"name not UTF-8", "lanternwick://pair?n=%FF" + kt, InviteUrlError::invalidText},
        {"relay not UTF-8", "lanternwick://pair?n=M" + kt + "&r=%C3", InviteUrlError::invalidText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = PairingInvite::readUrl(c.url);
        ASSERT_TRUE(std::holds_alternative<InviteUrlError>(result)) << c.url;
        EXPECT_EQ(std::get<InviteUrlError>(result), c.error) << c.url;
        EXPECT_FALSE(PairingInvite::fromUrl(c.url).has_value());
    }
}

TEST(PairingInvite, EqualityAndHostId)
{
    const PairingInvite a = makeInvite("Studio", {"10.0.0.2:1", "10.0.0.3:1"}, std::nullopt);
    EXPECT_EQ(a.hostId(), fingerprint(a.hostKey));

    PairingInvite reordered = a;
    std::swap(reordered.addresses[0], reordered.addresses[1]);
    EXPECT_FALSE(reordered == a);

    PairingInvite emptyRelay = a;
    emptyRelay.relay = std::string();
    EXPECT_FALSE(emptyRelay == a);

    PairingInvite decomposed = a;
    PairingInvite precomposedName = a;
    precomposedName.hostName = "Jos\xC3\xA9";
    decomposed.hostName = "Jose\xCC\x81";
    EXPECT_TRUE(decomposed == precomposedName); // canonically equivalent text
}

TEST(PairingInvite, JsonFormUsesTheFieldNames)
{
    const PairingInvite invite = makeInvite("Studio", {"10.0.0.2:47100"}, std::nullopt);
    const std::string text = json::encode(invite);
    EXPECT_NE(text.find("\"hostName\":\"Studio\""), std::string::npos);
    EXPECT_EQ(text.find("relay"), std::string::npos);
    EXPECT_EQ(json::decode<PairingInvite>(text), invite);
}

} // namespace
} // namespace lw
