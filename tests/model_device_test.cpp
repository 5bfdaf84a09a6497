// Paired devices and host info: the device id is the fingerprint of its key,
// derived on read, never written and unaffected by the other fields; the stored
// and sent forms keep their required keys.

#include "kit/model/fingerprint.h"
#include "tests/support/hex.h"
#include "tests/support/model_samples.h"

#include <gtest/gtest.h>
#include <string>

namespace lw {
namespace {

using test::decodeFailure;
using test::withMember;
using test::without;

using test::bytesOf;

TEST(Fingerprint, KnownDigests)
{
    EXPECT_EQ(fingerprint(Data{}), "e3b0c44298fc1c149afb");
    EXPECT_EQ(fingerprint(bytesOf("abc")), "ba7816bf8f01cfea4141");
    const std::string id = fingerprint(Data(32, 0xFF));
    EXPECT_EQ(id.size(), 20U);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

TEST(PairedDevice, IdIsTheKeysFingerprintAndNeverWritten)
{
    const PairedDevice device = test::samplePairedDevice();
    EXPECT_EQ(device.id(), fingerprint(device.key));

    PairedDevice changed = device;
    changed.name = "Renamed";
    changed.readOnly = !changed.readOnly;
    changed.lastSeen.reset();
    EXPECT_EQ(changed.id(), device.id());
    EXPECT_FALSE(changed == device);

    PairedDevice rekeyed = device;
    rekeyed.key[31] ^= 1;
    EXPECT_NE(rekeyed.id(), device.id()) << "a new key is a new device";

    const std::string text = json::encode(changed);
    EXPECT_EQ(test::keysOf(text), (std::set<std::string>{"key", "name", "platform", "paired", "readOnly"}));
    EXPECT_NE(text.find(R"("readOnly":false)"), std::string::npos) << text;
    EXPECT_EQ(text.find(device.id()), std::string::npos) << "the id is derived, never stored";
    // 32 bytes are 44 Base64 characters.
    const auto key = nlohmann::json::parse(text).at("key").get<std::string>();
    EXPECT_EQ(key.size(), 44U);
}

TEST(PairedDevice, StoredListReadsStrictly)
{
    const std::string element =
        R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","name":"Pad","platform":"iPadOS 18",)"
        R"("paired":1767000000,"readOnly":false})";
    const auto list = json::decode<std::vector<PairedDevice>>("[" + element + "]");
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0].key.size(), 32U);
    EXPECT_EQ(list[0].key[31], 31);
    EXPECT_EQ(list[0].lastSeen, std::nullopt);

    struct Case
    {
        const char* name;
        std::string text;
        std::optional<json::ErrorKind> error;
    };
    const Case cases[] = {
        {"lastSeen null", withMember(element, R"("lastSeen":null)"), {}},
        {"an id member is ignored", withMember(element, R"("id":"0000000000")"), {}},
        {"without readOnly", without(element, "readOnly"), json::ErrorKind::keyNotFound},
        {"key not Base64", withMember(element, R"("key":"!!!!")"), json::ErrorKind::dataCorrupted},
        {"key unpadded", withMember(element, R"("key":"AAE")"), json::ErrorKind::dataCorrupted},
        {"readOnly as a number", withMember(element, R"("readOnly":0)"), json::ErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeFailure<std::vector<PairedDevice>>("[" + c.text + "]"), c.error);
    }
    // A stored "id" cannot override the one derived from the key.
    const auto spoofed = json::decode<PairedDevice>(withMember(element, R"("id":"0000000000")"));
    EXPECT_EQ(spoofed.id(), fingerprint(spoofed.key));
}

TEST(HostInfo, CapabilitiesRequiredRelayOptional)
{
    HostInfo info = test::sampleHostInfo();
    info.relay.reset();
    info.capabilities = {"tmux", "gh"};
    const std::string text = json::encode(info);
    EXPECT_EQ(text.find("relay"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("capabilities":["tmux","gh"])"), std::string::npos) << text;

    HostInfo none = info;
    none.capabilities.clear();
    const std::string noneText = json::encode(none);
    EXPECT_NE(noneText.find(R"("capabilities":[])"), std::string::npos) << noneText;
    EXPECT_TRUE(json::decode<HostInfo>(noneText) == none);
    EXPECT_EQ(decodeFailure<HostInfo>(without(noneText, "capabilities")), json::ErrorKind::keyNotFound);

    HostInfo reordered = info;
    reordered.capabilities = {"gh", "tmux"};
    EXPECT_FALSE(reordered == info) << "capabilities compare in order";
}

} // namespace
} // namespace lw
