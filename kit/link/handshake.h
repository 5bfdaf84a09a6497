#pragma once

// The key-agreement handshake that opens every connection, both ends.
//
// The phone sends one unsealed JSON ClientHello; the computer answers with one
// unsealed JSON ServerHello; from then on every frame is sealed with the Session
// both ends derive. The handshake mixes both long-term identities into the key
// agreement, lets a new phone prove it scanned the pairing QR code (the pairing
// proof over the invite token), tells the phone whether and why it was refused,
// and yields the six-digit code both screens show when the user is asked.
//
// Key schedule: ee = X25519(computer ephemeral, phone ephemeral), se = X25519(
// computer ephemeral, device key), es = X25519(computer long-term, phone
// ephemeral); the phone-to-computer key is HKDF-SHA256(ee || se || es, salt = the
// transcript, info = clientToServerInfo), the other direction the same with
// serverToClientInfo. The labels are in kit/link/handshake_labels.h.
//
// Errors: HandshakeError (version, rejected) for protocol outcomes, and
// crypto::CryptoError when a key is refused or an agreement fails (a low-order
// key, for one); in both cases nothing is to be sent.
//
// Thread-safety: pure computations over their arguments (apart from drawing
// ephemeral keys); any thread may call them at once.

#include "kit/link/identity.h"
#include "kit/link/session.h"
#include "kit/model/value.h"
#include "kit/wire/handshake_failure.h"
#include "platform/crypto.h"

#include <cstdint>
#include <optional>
#include <string>

namespace lw {

struct Handshake
{
    Handshake() = delete;

    // The only handshake version.
    static constexpr std::int64_t version = 1;

    using Failure = HandshakeFailure;

    // The phone's first frame. JSON keys are the member names.
    struct ClientHello
    {
        std::int64_t v = version;
        Data deviceKey; // the device's long-term raw public key, 32 bytes
        Data eph;       // the phone's ephemeral raw public key, new per connection
        std::string deviceName;
        std::string platform;
        std::optional<Data> pairProof; // only when pairing with an invite token
        std::string hostId;            // fingerprint of the computer key the phone expects
        std::optional<bool> ask;       // true when the phone asks the user at the computer
    };

    // The computer's answer; `eph` is fresh for every answer, refusals included.
    struct ServerHello
    {
        using Status = ServerHelloStatus;
        std::int64_t v = version;
        Data eph;
        Status status = Status::ok;
    };

    // The phone's hello and the ephemeral private key it keeps for the answer.
    struct Hello
    {
        ClientHello hello;
        crypto::X25519PrivateKey ephemeral;
    };

    // The computer's answer, and its session for `ok` and `pending`.
    struct Response
    {
        ServerHello hello;
        std::optional<Session> session;
    };

    // HMAC-SHA256 keyed with the token over deviceKey || eph.
    static Data pairProof(crypto::ByteView token, crypto::ByteView deviceKey, crypto::ByteView eph);

    // SHA-256 over transcriptLabel, the hello's deviceKey and eph, the computer's
    // raw public key and the ServerHello's eph. On the phone `hostKey` is the key it
    // was given, never one received in the handshake.
    static Data transcript(const ClientHello& hello, crypto::ByteView serverEph, crypto::ByteView hostKey);

    // Six decimal digits from SHA-256(confirmationLabel || transcript).
    static std::string confirmationCode(const ClientHello& hello, crypto::ByteView serverEph,
                                        crypto::ByteView hostKey);
    // The digits of a digest: its first 4 bytes big-endian, modulo 1,000,000, as
    // exactly six digits with leading zeros.
    static std::string confirmationCodeOfDigest(crypto::ByteView digest);

    // Phone: a new hello for the device, with a pairing proof when a token is given
    // and `ask` only when asking is wanted.
    static Hello hello(const Identity& device, std::string deviceName, std::string platform,
                       crypto::ByteView hostKey, const std::optional<Data>& token, bool ask);

    // Phone: the session from the computer's answer. Throws HandshakeError with
    // `version` for another version, `rejected(status)` for any status but `ok`
    // (or `pending` when the hello asked).
    // `es`, when given, is X25519(ephemeral, hostKey) worked out while the answer was on its
    // way; without it (or when working it out failed) it is worked out here.
    static Session finish(const ClientHello& hello, const crypto::X25519PrivateKey& ephemeral,
                          const ServerHello& serverHello, crypto::ByteView hostKey, const Identity& device,
                          const std::optional<crypto::SharedSecret>& es = std::nullopt);

    // Computer: decides the answer to a hello, in this order: a version other than
    // 1 or a key that is not 32 bytes throws HandshakeError(version); a hostId that
    // is not this computer's gives wrongHost; a known, unrevoked device gives ok; a
    // pairing proof gives ok when it matches the current token, else badProof; a
    // hello that asks, where asking is allowed, gives pending; otherwise revoked or
    // unknownDevice. `ok` and `pending` come with the session.
    static Response respond(const ClientHello& hello, const Identity& identity, bool known, bool revoked,
                            const std::optional<Data>& token, bool allowAsk);
    // Computer, in steps, so that the answer can leave before the last of the agreement is
    // worked out. `prepare`, while the admission verdict is on its way: the fresh ephemeral key
    // (drawn by the caller with `generate()`, used once) and, for a well-formed hello to this
    // computer, se and es, the agreements that show whether the phone's keys can agree at all;
    // it never throws on the hello's account. `answer`, once the verdict is in: the same answer
    // and the same errors as `respond`. Then, for `ok` and `pending`, `session` (ee and the
    // keys), which only the phone's first sealed frame needs.
    struct Agreements
    {
        crypto::SharedSecret se;
        crypto::SharedSecret es;
    };
    struct Prepared
    {
        crypto::X25519PrivateKey ephemeral;
        // None: refused whatever the verdict, or a key that cannot agree.
        std::optional<Agreements> agreements;
    };
    static Prepared prepare(const ClientHello& hello, const Identity& identity,
                            crypto::X25519PrivateKey ephemeral);
    static ServerHello answer(const ClientHello& hello, const Identity& identity, bool known, bool revoked,
                              const std::optional<Data>& token, bool allowAsk, const Prepared& prepared);
    static Session session(const ClientHello& hello, const Identity& identity, const Prepared& prepared);
};

LW_RECORD(Handshake::ClientHello, (v, deviceKey, eph, deviceName, platform, pairProof, hostId, ask))
LW_RECORD(Handshake::ServerHello, (v, eph, status))

} // namespace lw
