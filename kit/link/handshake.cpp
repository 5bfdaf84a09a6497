#include "kit/link/handshake.h"

#include "kit/link/handshake_labels.h"

#include <cstdio>

namespace lw {
namespace {

using crypto::bytesOf;
using crypto::ByteView;

enum class Side
{
    computer,
    phone
};

// HKDF over ee || se || es with the transcript as salt; each end seals with its
// own direction's key.
Session deriveSession(Side side, const crypto::SharedSecret& ee, const crypto::SharedSecret& se,
                      const crypto::SharedSecret& es, ByteView transcript)
{
    crypto::SecretBytes<3 * crypto::keySize> inputKeyMaterial;
    auto out = inputKeyMaterial.mutableBytes();
    std::copy(ee.bytes().begin(), ee.bytes().end(), out.begin());
    std::copy(se.bytes().begin(), se.bytes().end(), out.begin() + crypto::keySize);
    std::copy(es.bytes().begin(), es.bytes().end(), out.begin() + 2 * crypto::keySize);
    const auto clientToServer =
        crypto::hkdfSha256Key(inputKeyMaterial.bytes(), transcript, bytesOf(clientToServerInfo));
    const auto serverToClient =
        crypto::hkdfSha256Key(inputKeyMaterial.bytes(), transcript, bytesOf(serverToClientInfo));
    return side == Side::computer ? Session(serverToClient, clientToServer)
                                  : Session(clientToServer, serverToClient);
}

bool isWellFormed(const Handshake::ClientHello& hello)
{
    return hello.v == Handshake::version && hello.deviceKey.size() == crypto::keySize &&
           hello.eph.size() == crypto::keySize;
}

} // namespace

Data Handshake::pairProof(ByteView token, ByteView deviceKey, ByteView eph)
{
    Data message(deviceKey.begin(), deviceKey.end());
    message.insert(message.end(), eph.begin(), eph.end());
    return crypto::hmacSha256(token, message);
}

Data Handshake::transcript(const ClientHello& hello, ByteView serverEph, ByteView hostKey)
{
    const auto label = bytesOf(transcriptLabel);
    Data input(label.begin(), label.end());
    input.insert(input.end(), hello.deviceKey.begin(), hello.deviceKey.end());
    input.insert(input.end(), hello.eph.begin(), hello.eph.end());
    input.insert(input.end(), hostKey.begin(), hostKey.end());
    input.insert(input.end(), serverEph.begin(), serverEph.end());
    return crypto::sha256(input);
}

std::string Handshake::confirmationCodeOfDigest(ByteView digest)
{
    if (digest.size() < 4)
        throw crypto::CryptoError("a confirmation digest has at least 4 bytes");
    const std::uint32_t value = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                                std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
    char text[8];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000U));
    return text;
}

std::string Handshake::confirmationCode(const ClientHello& hello, ByteView serverEph, ByteView hostKey)
{
    const auto label = bytesOf(confirmationLabel);
    Data input(label.begin(), label.end());
    const Data hash = transcript(hello, serverEph, hostKey);
    input.insert(input.end(), hash.begin(), hash.end());
    return confirmationCodeOfDigest(crypto::sha256(input));
}

namespace {

using Status = Handshake::ServerHello::Status;

bool admits(Status status)
{
    return status == Status::ok || status == Status::pending;
}

// The answer's status, checked in the order the phone expects.
Status decide(const Handshake::ClientHello& hello, const Identity& identity, bool known, bool revoked,
              const std::optional<Data>& token, bool allowAsk)
{
    if (!isWellFormed(hello))
        throw HandshakeError(HandshakeFailure::version());
    if (hello.hostId != identity.id())
        return Status::wrongHost;
    if (known && !revoked) {
        // The device proves it holds its key by its first sealed frame opening.
        return Status::ok;
    }
    if (hello.pairProof) {
        // Compared in constant time: a byte-by-byte compare would let a guesser learn
        // the proof one byte at a time from the answer's timing.
        const bool matches =
            token && crypto::constantTimeEqual(Handshake::pairProof(*token, hello.deviceKey, hello.eph),
                                               *hello.pairProof);
        return matches ? Status::ok : Status::badProof;
    }
    if (allowAsk && hello.ask.value_or(false))
        return Status::pending;
    return revoked ? Status::revoked : Status::unknownDevice;
}

// The computer's session: ee, se and es from its side, se and es worked out here unless given.
Session computerSession(const Handshake::ClientHello& hello, const Identity& identity,
                        const crypto::X25519PrivateKey& ephemeral,
                        const std::optional<Handshake::Agreements>& agreements)
{
    const auto ee = ephemeral.sharedSecret(hello.eph);
    return deriveSession(Side::computer, ee,
                         agreements ? agreements->se : ephemeral.sharedSecret(hello.deviceKey),
                         agreements ? agreements->es : identity.key().sharedSecret(hello.eph),
                         Handshake::transcript(hello, ephemeral.publicKey(), identity.publicKey()));
}

} // namespace

Handshake::Hello Handshake::hello(const Identity& device, std::string deviceName, std::string platform,
                                  ByteView hostKey, const std::optional<Data>& token, bool ask)
{
    auto ephemeral = crypto::X25519PrivateKey::generate();
    ClientHello hello;
    hello.v = version;
    hello.deviceKey = device.publicKey();
    hello.eph = Data(ephemeral.publicKey().begin(), ephemeral.publicKey().end());
    hello.deviceName = std::move(deviceName);
    hello.platform = std::move(platform);
    if (token)
        hello.pairProof = pairProof(*token, hello.deviceKey, hello.eph);
    hello.hostId = fingerprint(hostKey);
    if (ask)
        hello.ask = true;
    return Hello{std::move(hello), std::move(ephemeral)};
}

Session Handshake::finish(const ClientHello& hello, const crypto::X25519PrivateKey& ephemeral,
                          const ServerHello& serverHello, ByteView hostKey, const Identity& device,
                          const std::optional<crypto::SharedSecret>& es)
{
    if (serverHello.v != version)
        throw HandshakeError(Failure::version());
    const bool asked = hello.ask.value_or(false);
    if (serverHello.status != ServerHello::Status::ok &&
        !(serverHello.status == ServerHello::Status::pending && asked))
        throw HandshakeError(Failure::rejected(serverHello.status));

    const auto ee = ephemeral.sharedSecret(serverHello.eph);
    const auto se = device.key().sharedSecret(serverHello.eph);
    return deriveSession(Side::phone, ee, se, es ? *es : ephemeral.sharedSecret(hostKey),
                         transcript(hello, serverHello.eph, hostKey));
}

Handshake::Response Handshake::respond(const ClientHello& hello, const Identity& identity, bool known,
                                       bool revoked, const std::optional<Data>& token, bool allowAsk)
{
    auto ephemeral = crypto::X25519PrivateKey::generate();
    const Status status = decide(hello, identity, known, revoked, token, allowAsk);
    const auto& eph = ephemeral.publicKey();
    Response response{ServerHello{version, Data(eph.begin(), eph.end()), status}, std::nullopt};
    if (admits(status))
        response.session = computerSession(hello, identity, ephemeral, std::nullopt);
    return response;
}

Handshake::Prepared Handshake::prepare(const ClientHello& hello, const Identity& identity,
                                       crypto::X25519PrivateKey ephemeral)
{
    Prepared prepared{std::move(ephemeral), std::nullopt};
    if (isWellFormed(hello) && hello.hostId == identity.id()) {
        try {
            prepared.agreements = Agreements{prepared.ephemeral.sharedSecret(hello.deviceKey),
                                             identity.key().sharedSecret(hello.eph)};
        } catch (const crypto::CryptoError&) {
            // A key that cannot agree: `answer` refuses to answer if the verdict needs the keys.
        }
    }
    return prepared;
}

Handshake::ServerHello Handshake::answer(const ClientHello& hello, const Identity& identity, bool known,
                                         bool revoked, const std::optional<Data>& token, bool allowAsk,
                                         const Prepared& prepared)
{
    const Status status = decide(hello, identity, known, revoked, token, allowAsk);
    // ee fails exactly when es does (both take the phone's ephemeral key), so se and es tell
    // whether the session can be made.
    if (admits(status) && !prepared.agreements)
        throw crypto::CryptoError("X25519 key agreement failed");
    const auto& eph = prepared.ephemeral.publicKey();
    return ServerHello{version, Data(eph.begin(), eph.end()), status};
}

Session Handshake::session(const ClientHello& hello, const Identity& identity, const Prepared& prepared)
{
    return computerSession(hello, identity, prepared.ephemeral, prepared.agreements);
}

} // namespace lw
