// What the phone makes of one Bonjour result: the host's id from TXT `id`, and its key from
// `k` only when the key's fingerprint is exactly that id, so a key placed next to someone
// else's id is never trusted. Also the key encodings the TXT record uses.

#include "kit/link/host_browser.h"
#include "kit/link/identity.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

// SHA-256 of 32 zero bytes starts 66687aadf862bd776c8f...; in base64url the key is 43 "A"s.
const std::string zeroKeyId = "66687aadf862bd776c8f";
const std::string zeroKeyText(43, 'A');
const std::vector<std::uint8_t> zeroKey(32, 0);

mdns::ServiceEndpoint endpointNamed(const std::string& name, const std::string& address = "10.0.0.2")
{
    return {name, "_lanternwick._tcp", "local", 2, "host.local", address, 47100};
}

TEST(HostBrowser, TrustsTheKeyOnlyWhenItsFingerprintIsTheId)
{
    struct Case
    {
        const char* name;
        std::optional<mdns::TxtRecord> txt;
        std::optional<std::string> hostId;
        bool keyTrusted;
    };
    const Case cases[] = {
        {"id with the key it names", mdns::TxtRecord{"id=" + zeroKeyId, "v=1", "k=" + zeroKeyText}, zeroKeyId,
         true},
        {"the key of another host beside the id",
         mdns::TxtRecord{"id=" + zeroKeyId, "v=1", "k=" + std::string(43, 'B')}, zeroKeyId, false},
        {"a key without an id", mdns::TxtRecord{"v=1", "k=" + zeroKeyText}, std::nullopt, false},
        {"no TXT record", std::nullopt, std::nullopt, false},
        {"id without a key", mdns::TxtRecord{"id=" + zeroKeyId, "v=1"}, zeroKeyId, false},
        {"a key that is not base64url", mdns::TxtRecord{"id=" + zeroKeyId, "k=AAAA AAAA"}, zeroKeyId, false},
        {"a key cut short", mdns::TxtRecord{"id=" + zeroKeyId, "k=" + std::string(42, 'A')}, zeroKeyId,
         false},
        {"a padded key decodes too", mdns::TxtRecord{"id=" + zeroKeyId, "k=" + zeroKeyText + "="}, zeroKeyId,
         true},
        {"an id in upper case is another id", mdns::TxtRecord{"id=66687AADF862BD776C8F", "k=" + zeroKeyText},
         std::string("66687AADF862BD776C8F"), false},
        {"keys are matched without regard to case", mdns::TxtRecord{"ID=" + zeroKeyId, "K=" + zeroKeyText},
         zeroKeyId, true},
        {"the first id counts",
         mdns::TxtRecord{"id=" + zeroKeyId, "id=ffffffffffffffffffff", "k=" + zeroKeyText}, zeroKeyId, true},
        {"an id without a value is no id", mdns::TxtRecord{"id", "k=" + zeroKeyText}, std::nullopt, false},
        {"an empty id", mdns::TxtRecord{"id=", "k=" + zeroKeyText}, std::string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto host = HostBrowser::found({endpointNamed("Ann's laptop"), c.txt});
        EXPECT_EQ(host.name, "Ann's laptop");
        EXPECT_EQ(host.endpoint, endpointNamed("Ann's laptop"));
        EXPECT_EQ(host.hostId, c.hostId);
        EXPECT_EQ(host.hostKey, c.keyTrusted ? std::optional(zeroKey) : std::nullopt);
    }
}

TEST(HostBrowser, ResultsThatDifferOnlyInTheirEndpointAreDistinctHosts)
{
    const mdns::TxtRecord txt{"id=" + zeroKeyId, "v=1", "k=" + zeroKeyText};
    const auto overWifi = HostBrowser::found({endpointNamed("Mac", "10.0.0.2"), txt});
    const auto overCable = HostBrowser::found({endpointNamed("Mac", "10.0.1.2"), txt});
    EXPECT_NE(overWifi, overCable);
    EXPECT_EQ(overWifi, HostBrowser::found({endpointNamed("Mac", "10.0.0.2"), txt}));
}

TEST(KeyText, EncodingsMatchTheirVectors)
{
    EXPECT_EQ(base64url(std::vector<std::uint8_t>{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(base64url(zeroKey), zeroKeyText);
    EXPECT_EQ(base64url(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(base64urlDecode("-_8"), (std::vector<std::uint8_t>{0xFB, 0xFF}));
    EXPECT_EQ(base64urlDecode("+/8="), (std::vector<std::uint8_t>{0xFB, 0xFF}));
    EXPECT_EQ(base64urlDecode(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(base64urlDecode("a"), std::nullopt);
    EXPECT_EQ(base64urlDecode("AA A"), std::nullopt);
    EXPECT_EQ(base64urlDecode("A=AA"), std::nullopt);
    EXPECT_EQ(fingerprint(std::vector<std::uint8_t>{}), "e3b0c44298fc1c149afb");
    EXPECT_EQ(fingerprint(std::vector<std::uint8_t>{'a', 'b', 'c'}), "ba7816bf8f01cfea4141");
    EXPECT_EQ(fingerprint(zeroKey), zeroKeyId);
}

} // namespace
} // namespace lw
