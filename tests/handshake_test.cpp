#include "kit/link/handshake.h"
#include "kit/link/handshake_labels.h"
#include "kit/wire/json_coding.h"
#include "tests/support/hex.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>

namespace lw {
namespace {

using Status = Handshake::ServerHello::Status;
using test::fromHex;
using test::toHex;

std::string hexOf(const crypto::SymmetricKey& key)
{
    return toHex(key.bytes());
}

std::map<std::string, std::string> readGolden()
{
    std::ifstream file(std::string(LW_FIXTURES_DIR) + "/handshake_golden.txt");
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find(" = ");
        values[line.substr(0, eq)] = line.substr(eq + 3);
    }
    return values;
}

TEST(HandshakeLabels, AreTheProjectsFixedAsciiStrings)
{
    EXPECT_EQ(transcriptLabel, "lwk/hs");
    EXPECT_EQ(confirmationLabel, "lwk/confirm");
    EXPECT_EQ(clientToServerInfo, "lwk/c2s");
    EXPECT_EQ(serverToClientInfo, "lwk/s2c");
}

// Fixed keys in, values computed outside the kit out: any change to the labels,
// the order of the transcript or the key schedule breaks existing phone apps.
TEST(Handshake, MatchesTheGoldenFixture)
{
    auto golden = readGolden();
    ASSERT_EQ(golden.size(), 14U);
    const Identity device = Identity::fromRawRepresentation(fromHex(golden["devicePrivate"]));
    const Identity host = Identity::fromRawRepresentation(fromHex(golden["hostPrivate"]));
    const auto phoneEphemeral = crypto::X25519PrivateKey::fromRaw(fromHex(golden["phoneEphemeralPrivate"]));
    const auto serverEphemeral = crypto::X25519PrivateKey::fromRaw(fromHex(golden["serverEphemeralPrivate"]));
    const Data token = fromHex(golden["token"]);
    ASSERT_EQ(toHex(device.publicKey()), golden["deviceKey"]);
    ASSERT_EQ(toHex(host.publicKey()), golden["hostKey"]);
    ASSERT_EQ(toHex(phoneEphemeral.publicKey()), golden["phoneEphemeral"]);
    ASSERT_EQ(toHex(serverEphemeral.publicKey()), golden["serverEphemeral"]);

    Handshake::ClientHello hello;
    hello.deviceKey = device.publicKey();
    hello.eph = fromHex(golden["phoneEphemeral"]);
    hello.hostId = host.id();
    const Data serverEph = fromHex(golden["serverEphemeral"]);

    EXPECT_EQ(toHex(Handshake::pairProof(token, hello.deviceKey, hello.eph)), golden["pairProof"]);
    EXPECT_EQ(toHex(Handshake::transcript(hello, serverEph, host.publicKey())), golden["transcript"]);
    EXPECT_EQ(Handshake::confirmationCode(hello, serverEph, host.publicKey()), golden["confirmationCode"]);

    const Session phone = Handshake::finish(
        hello, phoneEphemeral, Handshake::ServerHello{1, serverEph, Status::ok}, host.publicKey(), device);
    EXPECT_EQ(hexOf(phone.sendKey()), golden["clientToServerKey"]);
    EXPECT_EQ(hexOf(phone.receiveKey()), golden["serverToClientKey"]);
}

TEST(Handshake, ConfirmationCodeIsSixDigitsOfTheDigest)
{
    struct Case
    {
        const char* digest;
        const char* code;
    };
    const Case cases[] = {
        {"0000002a", "000042"}, {"ffffffff", "967295"},
        {"00000000", "000000"}, {"000f423f", "999999"}, // 999,999
        {"000f4240", "000000"},                         // 1,000,000
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.digest);
        Data digest = fromHex(c.digest);
        digest.resize(32, 0xAB); // only the first four bytes count
        EXPECT_EQ(Handshake::confirmationCodeOfDigest(digest), c.code);
    }
}

// The computer's side of one test: its identity and the current invite token.
class HandshakeDecision : public ::testing::Test
{
protected:
    // The computer's answer made in steps, as admission makes it, in the form `respond` gives.
    Handshake::Response answerInSteps(const Handshake::ClientHello& hello, bool known, bool revoked,
                                      const std::optional<Data>& token, bool allowAsk) const
    {
        const auto prepared = Handshake::prepare(hello, m_host, crypto::X25519PrivateKey::generate());
        Handshake::Response response{
            Handshake::answer(hello, m_host, known, revoked, token, allowAsk, prepared), std::nullopt};
        if (response.hello.status == Status::ok || response.hello.status == Status::pending)
            response.session = Handshake::session(hello, m_host, prepared);
        return response;
    }

    Identity m_host = Identity::generate();
    Data m_token = randomBytes(32);
    Identity m_device = Identity::generate();
};

TEST_F(HandshakeDecision, FollowsTheDecisionOrder)
{
    enum class Proof
    {
        none,
        valid,
        garbage,
        staleToken,
        wrongLength
    };
    struct Case
    {
        const char* name;
        Proof proof;
        bool known;
        bool revoked;
        bool tokenCurrent;
        bool allowAsk;
        std::optional<bool> ask;
        bool wrongHost;
        Status expected;
    };
    const Case cases[] = {
        {"wrong host beats a known device with a valid proof", Proof::valid, true, false, true, true, true,
         true, Status::wrongHost},
        {"wrong host for an unknown device that asks", Proof::none, false, false, true, true, true, true,
         Status::wrongHost},
        {"known device", Proof::none, true, false, false, false, std::nullopt, false, Status::ok},
        {"known device with a garbage proof", Proof::garbage, true, false, false, false, std::nullopt, false,
         Status::ok},
        {"new device with a valid proof", Proof::valid, false, false, true, false, std::nullopt, false,
         Status::ok},
        {"revoked device with a valid proof pairs again", Proof::valid, true, true, true, false, std::nullopt,
         false, Status::ok},
        {"proof while no token is current", Proof::valid, false, false, false, true, std::nullopt, false,
         Status::badProof},
        {"proof made with an older token", Proof::staleToken, false, false, true, true, std::nullopt, false,
         Status::badProof},
        {"proof of the wrong length", Proof::wrongLength, false, false, true, true, std::nullopt, false,
         Status::badProof},
        {"a bad proof wins over asking", Proof::garbage, false, false, true, true, true, false,
         Status::badProof},
        {"new device asks on the LAN", Proof::none, false, false, true, true, true, false, Status::pending},
        {"revoked device asks on the LAN", Proof::none, true, true, true, true, true, false, Status::pending},
        {"new device asks over the relay", Proof::none, false, false, true, false, true, false,
         Status::unknownDevice},
        {"revoked device asks over the relay", Proof::none, true, true, true, false, true, false,
         Status::revoked},
        {"ask sent as false", Proof::none, false, false, true, true, false, false, Status::unknownDevice},
        {"revoked device without proof", Proof::none, true, true, true, true, std::nullopt, false,
         Status::revoked},
        {"unknown device without proof", Proof::none, false, false, true, true, std::nullopt, false,
         Status::unknownDevice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data hostKey = c.wrongHost ? Identity::generate().publicKey() : m_host.publicKey();
        const std::optional<Data> proofToken = c.proof == Proof::staleToken ? randomBytes(32) : m_token;
        auto [hello, ephemeral] =
            Handshake::hello(m_device, "Phone", "iOS", hostKey,
                             c.proof == Proof::none ? std::nullopt : proofToken, c.ask.value_or(false));
        hello.ask = c.ask;
        if (c.proof == Proof::garbage)
            hello.pairProof = randomBytes(32);
        if (c.proof == Proof::wrongLength)
            hello.pairProof->pop_back();

        const std::optional<Data> token = c.tokenCurrent ? std::optional<Data>(m_token) : std::nullopt;
        // Answered at once, and in steps from the work done while the verdict was awaited; the
        // phone finishes with es worked out while it waited, and without.
        for (const bool prepared : {false, true}) {
            SCOPED_TRACE(prepared ? "in steps" : "at once");
            const auto response =
                prepared ? answerInSteps(hello, c.known, c.revoked, token, c.allowAsk)
                         : Handshake::respond(hello, m_host, c.known, c.revoked, token, c.allowAsk);
            EXPECT_EQ(response.hello.status, c.expected);
            EXPECT_EQ(response.hello.v, 1);
            EXPECT_EQ(response.hello.eph.size(), 32U);
            const bool admitted = c.expected == Status::ok || c.expected == Status::pending;
            ASSERT_EQ(response.session.has_value(), admitted);
            if (!admitted)
                continue;

            // Both ends derive crossed keys and show the same code.
            const std::optional<crypto::SharedSecret> es =
                prepared ? std::optional(ephemeral.sharedSecret(hostKey)) : std::nullopt;
            const Session phone =
                Handshake::finish(hello, ephemeral, response.hello, m_host.publicKey(), m_device, es);
            EXPECT_TRUE(phone.sendKey() == response.session->receiveKey());
            EXPECT_TRUE(phone.receiveKey() == response.session->sendKey());
            EXPECT_FALSE(phone.sendKey() == phone.receiveKey());
            // The computer uses its own key, the phone the key it was given.
            const std::string code =
                Handshake::confirmationCode(hello, response.hello.eph, m_host.publicKey());
            EXPECT_EQ(code, Handshake::confirmationCode(hello, response.hello.eph, hostKey));
            EXPECT_EQ(code.size(), 6U);
            EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
            EXPECT_EQ(phone.sendCounter(), 0U);
            EXPECT_EQ(response.session->receiveCounter(), 0U);
        }
    }
}

TEST_F(HandshakeDecision, AnswersNothingToAWrongVersionOrKeyLength)
{
    struct Case
    {
        const char* name;
        std::int64_t v;
        std::size_t deviceKeySize;
        std::size_t ephSize;
    };
    const Case cases[] = {
        {"version 2", 2, 32, 32},
        {"version 0", 0, 32, 32},
        {"31-byte device key", 1, 31, 32},
        {"33-byte device key", 1, 33, 32},
        {"31-byte ephemeral key", 1, 32, 31},
        {"empty ephemeral key", 1, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [hello, ephemeral] =
            Handshake::hello(m_device, "Phone", "iOS", m_host.publicKey(), m_token, false);
        hello.v = c.v;
        hello.deviceKey.resize(c.deviceKeySize, 1);
        hello.eph.resize(c.ephSize, 1);
        // Even a known device with a valid proof and a wrong host id gets no answer; preparing
        // the answer leaves that to the answer.
        try {
            (void)Handshake::respond(hello, m_host, true, false, m_token, true);
            ADD_FAILURE() << "answered";
        } catch (const HandshakeError& error) {
            EXPECT_EQ(error.failure, HandshakeFailure::version());
        }
        const auto prepared = Handshake::prepare(hello, m_host, crypto::X25519PrivateKey::generate());
        EXPECT_FALSE(prepared.agreements);
        try {
            (void)Handshake::answer(hello, m_host, true, false, m_token, true, prepared);
            ADD_FAILURE() << "answered";
        } catch (const HandshakeError& error) {
            EXPECT_EQ(error.failure, HandshakeFailure::version());
        }
    }
}

// A low-order key would force a secret anyone can compute; the agreement fails
// and nothing is answered.
TEST_F(HandshakeDecision, AnswersNothingWhenTheKeyAgreementFails)
{
    auto [hello, ephemeral] =
        Handshake::hello(m_device, "Phone", "iOS", m_host.publicKey(), std::nullopt, true);
    Handshake::ClientHello zeroEph = hello;
    zeroEph.eph = Data(32, 0);
    EXPECT_THROW((void)Handshake::respond(zeroEph, m_host, true, false, std::nullopt, false),
                 crypto::CryptoError);

    Handshake::ClientHello zeroDevice = hello;
    zeroDevice.deviceKey = Data(32, 0);
    EXPECT_THROW((void)Handshake::respond(zeroDevice, m_host, false, false, std::nullopt, true),
                 crypto::CryptoError);

    // A refusal computes no keys, so it is still answered.
    EXPECT_EQ(Handshake::respond(zeroEph, m_host, false, false, std::nullopt, false).hello.status,
              Status::unknownDevice);

    // In steps: preparing never throws; the failure waits for a verdict that needs the keys.
    for (const auto& bad : {zeroEph, zeroDevice}) {
        const auto prepared = Handshake::prepare(bad, m_host, crypto::X25519PrivateKey::generate());
        EXPECT_THROW((void)Handshake::answer(bad, m_host, true, false, std::nullopt, false, prepared),
                     crypto::CryptoError);
        EXPECT_EQ(Handshake::answer(bad, m_host, false, false, std::nullopt, false, prepared).status,
                  Status::unknownDevice);
    }
}

TEST_F(HandshakeDecision, EveryAnswerHasAFreshEphemeralKey)
{
    auto [hello, ephemeral] =
        Handshake::hello(m_device, "Phone", "iOS", m_host.publicKey(), std::nullopt, false);
    const auto first = Handshake::respond(hello, m_host, true, false, std::nullopt, false);
    const auto second = Handshake::respond(hello, m_host, true, false, std::nullopt, false);
    EXPECT_NE(first.hello.eph, second.hello.eph);
    EXPECT_FALSE(first.session->sendKey() == second.session->sendKey());
    const auto refusal1 = Handshake::respond(hello, m_host, false, false, std::nullopt, false);
    const auto refusal2 = Handshake::respond(hello, m_host, false, false, std::nullopt, false);
    EXPECT_NE(refusal1.hello.eph, refusal2.hello.eph);
}

TEST_F(HandshakeDecision, AnAnswerInStepsUsesTheKeyDrawnBeforeTheVerdict)
{
    auto [hello, ephemeral] =
        Handshake::hello(m_device, "Phone", "iOS", m_host.publicKey(), std::nullopt, false);
    const auto drawn = crypto::X25519PrivateKey::generate();
    const Data drawnPublic(drawn.publicKey().begin(), drawn.publicKey().end());
    const auto prepared = Handshake::prepare(hello, m_host, drawn);
    const auto answer = Handshake::answer(hello, m_host, true, false, std::nullopt, false, prepared);
    ASSERT_EQ(answer.status, Status::ok);
    EXPECT_EQ(answer.eph, drawnPublic);
    // A refusal answers with it too.
    EXPECT_EQ(Handshake::answer(hello, m_host, false, false, std::nullopt, false, prepared).eph, drawnPublic);
    // A hello for another computer is refused whatever the verdict: no agreement is worked out.
    auto elsewhere = hello;
    elsewhere.hostId = Identity::generate().id();
    const auto refused = Handshake::prepare(elsewhere, m_host, drawn);
    EXPECT_FALSE(refused.agreements);
    EXPECT_EQ(Handshake::answer(elsewhere, m_host, true, false, std::nullopt, false, refused).status,
              Status::wrongHost);
}

TEST_F(HandshakeDecision, APhoneThatTalksToAnotherComputerGetsOtherKeys)
{
    // The phone believes it talks to m_host, but an impostor answers ok: the
    // transcript and es differ, so no frame opens and the codes differ.
    const Identity impostor = Identity::generate();
    auto [hello, ephemeral] =
        Handshake::hello(m_device, "Phone", "iOS", m_host.publicKey(), std::nullopt, false);
    hello.hostId = impostor.id();
    const auto response = Handshake::respond(hello, impostor, true, false, std::nullopt, false);
    ASSERT_EQ(response.hello.status, Status::ok);
    const Session phone = Handshake::finish(hello, ephemeral, response.hello, m_host.publicKey(), m_device);
    EXPECT_FALSE(phone.sendKey() == response.session->receiveKey());
    EXPECT_NE(Handshake::confirmationCode(hello, response.hello.eph, m_host.publicKey()),
              Handshake::confirmationCode(hello, response.hello.eph, impostor.publicKey()));
}

TEST(HandshakeHello, CarriesTheDeviceTheProofAndTheAsk)
{
    const Identity device = Identity::generate();
    const Identity host = Identity::generate();
    const Data token = randomBytes(32);

    const auto pairing = Handshake::hello(device, "Ada's phone", "iOS 18", host.publicKey(), token, false);
    EXPECT_EQ(pairing.hello.v, 1);
    EXPECT_EQ(pairing.hello.deviceKey, device.publicKey());
    EXPECT_EQ(Data(pairing.ephemeral.publicKey().begin(), pairing.ephemeral.publicKey().end()),
              pairing.hello.eph);
    EXPECT_EQ(pairing.hello.deviceName, "Ada's phone");
    EXPECT_EQ(pairing.hello.platform, "iOS 18");
    EXPECT_EQ(pairing.hello.hostId, host.id());
    EXPECT_EQ(pairing.hello.pairProof,
              Handshake::pairProof(token, pairing.hello.deviceKey, pairing.hello.eph));
    EXPECT_FALSE(pairing.hello.ask.has_value()); // never sent as false

    const auto asking =
        Handshake::hello(device, "Ada's phone", "iOS 18", host.publicKey(), std::nullopt, true);
    EXPECT_FALSE(asking.hello.pairProof.has_value());
    EXPECT_EQ(asking.hello.ask, true);
    EXPECT_NE(asking.hello.eph, pairing.hello.eph);
}

TEST(HandshakeFinish, RefusesEveryAnswerButOkOrAnAskedForPending)
{
    const Identity device = Identity::generate();
    const Identity host = Identity::generate();
    struct Case
    {
        const char* name;
        std::int64_t v;
        Status status;
        bool asked;
        std::optional<HandshakeFailure> failure;
        const char* sentence;
    };
    const Case cases[] = {
        {"ok", 1, Status::ok, false, std::nullopt, ""},
        {"pending after asking", 1, Status::pending, true, std::nullopt, ""},
        {"another version", 2, Status::ok, false, HandshakeFailure::version(),
         "The Mac and this app need the same version. Update both."},
        {"pending without asking", 1, Status::pending, false, HandshakeFailure::rejected(Status::pending),
         "Unexpected answer from the Mac."},
        {"unknown device", 1, Status::unknownDevice, true, HandshakeFailure::rejected(Status::unknownDevice),
         "This Mac doesn't know this device yet. Pair it again from the Mac's menu."},
        {"bad proof", 1, Status::badProof, false, HandshakeFailure::rejected(Status::badProof),
         "The pairing code has expired. Show a new one on the Mac."},
        {"revoked", 1, Status::revoked, false, HandshakeFailure::rejected(Status::revoked),
         "This device was removed on the Mac. Pair it again."},
        {"wrong host", 1, Status::wrongHost, false, HandshakeFailure::rejected(Status::wrongHost),
         "That's a different Mac than the one paired."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [hello, ephemeral] =
            Handshake::hello(device, "P", "iOS", host.publicKey(), std::nullopt, c.asked);
        const auto serverEph = crypto::X25519PrivateKey::generate().publicKey();
        const Handshake::ServerHello answer{c.v, Data(serverEph.begin(), serverEph.end()), c.status};
        if (!c.failure) {
            EXPECT_NO_THROW((void)Handshake::finish(hello, ephemeral, answer, host.publicKey(), device));
            continue;
        }
        try {
            (void)Handshake::finish(hello, ephemeral, answer, host.publicKey(), device);
            ADD_FAILURE() << "finished";
        } catch (const HandshakeError& error) {
            EXPECT_EQ(error.failure, *c.failure);
            EXPECT_STREQ(error.what(), c.sentence);
        }
    }

    // An ok answer carrying a low-order key is the key library's error.
    const auto [hello, ephemeral] =
        Handshake::hello(device, "P", "iOS", host.publicKey(), std::nullopt, false);
    EXPECT_THROW((void)Handshake::finish(hello, ephemeral, Handshake::ServerHello{1, Data(32, 0), Status::ok},
                                         host.publicKey(), device),
                 crypto::CryptoError);
}

TEST(HandshakeJson, HellosRoundTripThroughTheSharedCoder)
{
    const Identity device = Identity::generate();
    const Identity host = Identity::generate();
    const auto [hello, ephemeral] =
        Handshake::hello(device, "Ada / phone", "iOS", host.publicKey(), std::nullopt, false);
    const std::string text = json::encode(hello);
    EXPECT_EQ(text.find("pairProof"), std::string::npos); // absent optionals are left out
    EXPECT_EQ(text.find("\"ask\""), std::string::npos);
    const Data key = device.publicKey();
    const std::string standardBase64 =
        base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), 32));
    EXPECT_EQ(standardBase64.size(), 44U);
    std::string written; // the writer escapes the solidus
    for (char c : standardBase64)
        written += c == '/' ? std::string("\\/") : std::string(1, c);
    EXPECT_NE(text.find("\"deviceKey\":\"" + written + "\""), std::string::npos) << text;
    EXPECT_EQ(json::decode<Handshake::ClientHello>(text), hello);

    const Handshake::ServerHello answer{1, randomBytes(32), Status::wrongHost};
    const std::string answerText = json::encode(answer);
    EXPECT_NE(answerText.find("\"status\":\"wrongHost\""), std::string::npos);
    EXPECT_EQ(json::decode<Handshake::ServerHello>(answerText), answer);
}

TEST(HandshakeJson, ReadsTheWireFormAndRefusesUnknownStatuses)
{
    const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="; // 32 bytes: 44 characters
    const auto hello = json::decode<Handshake::ClientHello>(
        R"({"v":1,"deviceKey":")" + key + R"(","eph":")" + key +
        R"(","deviceName":"P","platform":"iOS","pairProof":null,"hostId":"0123456789abcdef0123","ask":true,"x":1})");
    EXPECT_EQ(hello.deviceKey, Data(32, 0));
    EXPECT_FALSE(hello.pairProof.has_value());
    EXPECT_EQ(hello.ask, true);

    const auto answer =
        json::decode<Handshake::ServerHello>(R"({"v":1,"eph":")" + key + R"(","status":"pending"})");
    EXPECT_EQ(answer.status, Status::pending);
    for (const char* status : {"maybe", "Pending", "OK"}) {
        SCOPED_TRACE(status);
        EXPECT_THROW((void)json::decode<Handshake::ServerHello>(R"({"v":1,"eph":")" + key +
                                                                R"(","status":")" + status + R"("})"),
                     json::DecodingError);
    }
    EXPECT_THROW((void)json::decode<Handshake::ClientHello>(R"({"v":1})"), json::DecodingError);
}

} // namespace
} // namespace lw
