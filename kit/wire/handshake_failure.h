#pragma once
// The kit's error for handshake and link problems, shared by the wire layer (a
// packet that cannot be read) and the secure link. Each case carries one plain
// sentence for the user.

#include <boost/describe/enum.hpp>
#include <stdexcept>
#include <string_view>

namespace lw {

// The Mac's answer in its hello; written in JSON as the case name.
enum class ServerHelloStatus
{
    ok,
    unknownDevice,
    badProof,
    revoked,
    wrongHost,
    pending
};
BOOST_DESCRIBE_ENUM(ServerHelloStatus, ok, unknownDevice, badProof, revoked, wrongHost, pending)

struct HandshakeFailure
{
    enum class Kind
    {
        rejected, // carries the Mac's status
        badMessage,
        version,
        auth,
        declined
    };

    Kind kind = Kind::badMessage;
    ServerHelloStatus status = ServerHelloStatus::ok; // meaningful for `rejected` only

    static HandshakeFailure rejected(ServerHelloStatus s) { return {Kind::rejected, s}; }
    static HandshakeFailure badMessage() { return {Kind::badMessage, ServerHelloStatus::ok}; }
    static HandshakeFailure version() { return {Kind::version, ServerHelloStatus::ok}; }
    static HandshakeFailure auth() { return {Kind::auth, ServerHelloStatus::ok}; }
    static HandshakeFailure declined() { return {Kind::declined, ServerHelloStatus::ok}; }

    // Equal when the same case and, for `rejected`, the same status.
    friend bool operator==(const HandshakeFailure& a, const HandshakeFailure& b)
    {
        return a.kind == b.kind && (a.kind != Kind::rejected || a.status == b.status);
    }

    std::string_view sentence() const
    {
        switch (kind) {
        case Kind::rejected:
            switch (status) {
            case ServerHelloStatus::unknownDevice:
                return "This Mac doesn't know this device yet. Pair it again from the Mac's menu.";
            case ServerHelloStatus::badProof:
                return "The pairing code has expired. Show a new one on the Mac.";
            case ServerHelloStatus::revoked:
                return "This device was removed on the Mac. Pair it again.";
            case ServerHelloStatus::wrongHost:
                return "That's a different Mac than the one paired.";
            case ServerHelloStatus::ok:
            case ServerHelloStatus::pending:
                return "Unexpected answer from the Mac.";
            }
            break;
        case Kind::badMessage:
            return "The Mac sent something this version can't read.";
        case Kind::version:
            return "The Mac and this app need the same version. Update both.";
        case Kind::auth:
            return "The connection couldn't be verified. Pair again.";
        case Kind::declined:
            return "The Mac didn't allow this device, or no one answered in time.";
        }
        return "The Mac sent something this version can't read.";
    }
};

// Thrown where a handshake or link failure cannot be returned as a value.
class HandshakeError : public std::runtime_error
{
public:
    explicit HandshakeError(HandshakeFailure f) : std::runtime_error(std::string(f.sentence())), failure(f) {}
    HandshakeFailure failure;
};

} // namespace lw
