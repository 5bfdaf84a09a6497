#include "kit/link/link_fuzz.h"

#include "kit/link/handshake.h"
#include "kit/link/identity.h"
#include "kit/link/length_prefix.h"
#include "kit/link/pairing_invite.h"
#include "kit/wire/json_coding.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
namespace {

FuzzOutcome finding(const char* what)
{
    std::fprintf(stderr, "link fuzz finding: %s\n", what);
    return FuzzOutcome::broken;
}

std::string_view textOf(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fixed keys, so every run answers the same way; only the ephemeral keys are fresh.
const Identity& computerIdentity()
{
    static const Identity identity = Identity::fromRawRepresentation(Data(crypto::keySize, 0x42));
    return identity;
}

const Identity& phoneIdentity()
{
    static const Identity identity = Identity::fromRawRepresentation(Data(crypto::keySize, 0x17));
    return identity;
}

const Data& pairingToken()
{
    static const Data token(32, 0x5A);
    return token;
}

// Decodes `text` as T; empty when the reader refuses it with its own error. Any other error
// is a finding, reported through `outcome`.
template <class T>
std::optional<T> readHello(std::string_view text, FuzzOutcome& outcome)
{
    try {
        return json::decode<T>(text);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        outcome = finding("the hello reader failed with an unexpected error");
        return std::nullopt;
    }
}

template <class T>
bool readsBackEqual(const T& hello)
{
    try {
        return json::decode<T>(json::encode(hello)) == hello;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return false;
    }
}

FuzzOutcome answerClientHello(const Handshake::ClientHello& hello)
{
    Handshake::Response response;
    try {
        response = Handshake::respond(hello, computerIdentity(), false, false, pairingToken(), true);
    } catch (const HandshakeError& e) {
        if (!(e.failure == HandshakeFailure::version())) {
            return finding("respond() refused a hello with a failure other than version");
        }
        return FuzzOutcome::decoded;
    } catch (const crypto::CryptoError&) {
        return FuzzOutcome::decoded; // a refused key or a failed agreement: nothing is answered
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("respond() failed with an unexpected error");
    }
    const bool admitted =
        response.hello.status == ServerHelloStatus::ok || response.hello.status == ServerHelloStatus::pending;
    if (admitted != response.session.has_value()) {
        return finding("respond() gave a session with a refusal, or none with ok or pending");
    }
    if (!readsBackEqual(response.hello)) {
        return finding("the answer to a hello did not read back equal");
    }
    return FuzzOutcome::decoded;
}

FuzzOutcome finishServerHello(const Handshake::ServerHello& answer)
{
    static const Handshake::Hello asked =
        Handshake::hello(phoneIdentity(), "phone", "ios", computerIdentity().publicKey(), std::nullopt, true);
    try {
        Handshake::finish(asked.hello, asked.ephemeral, answer, computerIdentity().publicKey(),
                          phoneIdentity());
    } catch (const HandshakeError&) {
    } catch (const crypto::CryptoError&) {
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("finish() failed with an unexpected error");
    }
    return FuzzOutcome::decoded;
}

} // namespace

FuzzOutcome exerciseHelloDecoding(std::span<const std::uint8_t> frame)
{
    FuzzOutcome outcome = FuzzOutcome::rejected;
    const std::string_view text = textOf(frame);
    if (auto client = readHello<Handshake::ClientHello>(text, outcome)) {
        if (!readsBackEqual(*client)) {
            return finding("a decoded ClientHello did not read back equal after encoding");
        }
        if (answerClientHello(*client) == FuzzOutcome::broken) {
            return FuzzOutcome::broken;
        }
        outcome = FuzzOutcome::decoded;
    }
    if (outcome == FuzzOutcome::broken) {
        return outcome;
    }
    if (auto server = readHello<Handshake::ServerHello>(text, outcome)) {
        if (!readsBackEqual(*server)) {
            return finding("a decoded ServerHello did not read back equal after encoding");
        }
        if (finishServerHello(*server) == FuzzOutcome::broken) {
            return FuzzOutcome::broken;
        }
        outcome = FuzzOutcome::decoded;
    }
    return outcome;
}

FuzzOutcome exerciseInviteUrl(std::span<const std::uint8_t> url)
{
    try {
        auto read = PairingInvite::readUrl(textOf(url));
        const auto* invite = std::get_if<PairingInvite>(&read);
        if (!invite) {
            return FuzzOutcome::rejected;
        }
        const std::string written = invite->url();
        auto again = PairingInvite::readUrl(written);
        const auto* back = std::get_if<PairingInvite>(&again);
        if (!back) {
            std::fprintf(stderr, "written: %s\n", written.c_str());
            return finding("an invite that read wrote a URL that does not read");
        }
        if (!(*back == *invite)) {
            std::fprintf(stderr, "written: %s\n", written.c_str());
            return finding("an invite did not read back equal from its own URL");
        }
        if (back->url() != written) {
            return finding("an invite read back from its own URL wrote a different URL");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return finding("the invite reader threw");
    }
    return FuzzOutcome::decoded;
}

FuzzOutcome exerciseFrameSplitting(std::span<const std::uint8_t> input)
{
    if (input.size() < 3) {
        return FuzzOutcome::rejected;
    }
    const std::size_t limit = std::size_t{input[0]} * 4;
    const std::size_t slice = std::size_t{input[1]} + 1;
    const std::size_t splitCount = std::min<std::size_t>(input[2] % 16, input.size() - 3);
    const auto splits = input.subspan(3, splitCount);
    const auto stream = input.subspan(3 + splitCount);

    // The plain reading: the whole stream at once.
    std::vector<std::vector<std::uint8_t>> expected;
    std::optional<std::size_t> expectedStop; // where a too-large header ends
    std::size_t wholeFramesEnd = 0;
    for (std::size_t at = 0; stream.size() - at >= lengthPrefixSize;) {
        const std::size_t length = (std::size_t{stream[at]} << 24) | (std::size_t{stream[at + 1]} << 16) |
                                   (std::size_t{stream[at + 2]} << 8) | std::size_t{stream[at + 3]};
        if (length > limit) {
            expectedStop = at + lengthPrefixSize;
            break;
        }
        if (stream.size() - at - lengthPrefixSize < length) {
            break;
        }
        const auto body = stream.subspan(at + lengthPrefixSize, length);
        expected.emplace_back(body.begin(), body.end());
        at += lengthPrefixSize + length;
        wholeFramesEnd = at;
    }

    // The reader, fed in the input's splits.
    LengthPrefixReader reader(slice);
    std::vector<std::vector<std::uint8_t>> frames;
    std::optional<std::size_t> stop;
    std::size_t at = 0;
    std::size_t frameReceived = 0;
    for (std::size_t turn = 0; at < stream.size(); ++turn) {
        const auto space = reader.space();
        if (space.empty()) {
            return finding("the reader offered no space in the middle of a stream");
        }
        std::size_t count = std::min(space.size(), stream.size() - at);
        if (!splits.empty()) {
            count = std::min<std::size_t>(count, std::size_t{splits[turn % splits.size()]} + 1);
        }
        std::memcpy(space.data(), stream.data() + at, count);
        at += count;
        const auto step = reader.filled(count, limit);
        if (step == LengthPrefixReader::Step::tooLarge) {
            stop = at;
            break;
        }
        if (step == LengthPrefixReader::Step::frame) {
            frames.push_back(reader.takeFrame());
            frameReceived = 0;
            continue;
        }
        // Counts the frame's header too: four bytes of slack on the bound below.
        frameReceived += count;
        if (reader.reserved() > 2 * (frameReceived + slice)) {
            return finding("the reader reserved more than twice the bytes received plus two slices");
        }
    }

    if (frames != expected) {
        return finding("the frames differ from those of the whole stream read at once");
    }
    if (stop != expectedStop) {
        return finding("a too-large header stopped the reader at another byte, or not at all");
    }
    if (!stop && reader.midFrame() != (wholeFramesEnd < stream.size())) {
        return finding("the reader's view of a cut frame differs from the bytes left over");
    }

    // Written again with the writer's prefix, the frames are exactly the bytes they came from.
    std::vector<std::uint8_t> written;
    for (const auto& frame : frames) {
        const auto prefix = lengthPrefix(static_cast<std::uint32_t>(frame.size()));
        written.insert(written.end(), prefix.begin(), prefix.end());
        written.insert(written.end(), frame.begin(), frame.end());
    }
    if (!std::equal(written.begin(), written.end(), stream.begin(),
                    stream.begin() + static_cast<std::ptrdiff_t>(wholeFramesEnd))) {
        return finding("the frames written again differ from the bytes they were read from");
    }
    return stop ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

} // namespace lw
