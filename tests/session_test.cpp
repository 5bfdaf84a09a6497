#include "kit/link/handshake.h"
#include "kit/link/session.h"
#include "kit/wire/handshake_failure.h"
#include "tests/support/hex.h"

#include <gtest/gtest.h>
#include <limits>

namespace lw {
namespace {

using test::bytesOf;
using test::toHex;

constexpr std::uint64_t lastCounter = std::numeric_limits<std::uint64_t>::max();

// Both ends of one real handshake.
struct SessionPair
{
    Session computer;
    Session phone;
};

SessionPair handshake()
{
    const Identity host = Identity::generate();
    const Identity device = Identity::generate();
    auto [hello, ephemeral] = Handshake::hello(device, "Phone", "iOS", host.publicKey(), std::nullopt, false);
    auto response = Handshake::respond(hello, host, true, false, std::nullopt, false);
    Session phone = Handshake::finish(hello, ephemeral, response.hello, host.publicKey(), device);
    return SessionPair{std::move(*response.session), std::move(phone)};
}

// The frame fails to open with auth through each form (a fresh buffer, a kept buffer,
// in place), each failure leaving the counter, and no form hands out any bytes.
void expectAuthFailure(Session& session, const Data& frame)
{
    const std::uint64_t before = session.receiveCounter();
    auto expectAuth = [&](const char* form, auto open) {
        SCOPED_TRACE(form);
        try {
            open();
            ADD_FAILURE() << "the frame opened";
        } catch (const HandshakeError& error) {
            EXPECT_EQ(error.failure, HandshakeFailure::auth());
            EXPECT_STREQ(error.what(), "The connection couldn't be verified. Pair again.");
        }
        EXPECT_EQ(session.receiveCounter(), before);
    };
    expectAuth("fresh buffer", [&] { (void)session.open(frame); });
    Data kept(64, 0xee);
    expectAuth("kept buffer", [&] { session.openInto(frame, kept); });
    EXPECT_TRUE(kept.empty());
    Data inPlace = frame;
    expectAuth("in place", [&] { session.openInto(inPlace, inPlace); });
    EXPECT_TRUE(inPlace.empty());
}

TEST(Session, NonceIsFourZeroBytesThenTheCounterLittleEndian)
{
    EXPECT_EQ(toHex(Session::nonce(0)), "000000000000000000000000");
    EXPECT_EQ(toHex(Session::nonce(1)), "000000000100000000000000");
    EXPECT_EQ(toHex(Session::nonce(0x0102030405060708)), "000000000807060504030201");
    EXPECT_EQ(toHex(Session::nonce(lastCounter)), "00000000ffffffffffffffff");
}

TEST(Session, FramesUseTheCounterNonceAndCarryNoHeader)
{
    auto [computer, phone] = handshake();
    crypto::ChaChaPoly reference(phone.sendKey());
    const Data first = phone.seal(bytesOf("first"));
    const Data second = phone.seal(bytesOf("second"));
    EXPECT_EQ(first, reference.seal(Session::nonce(0), bytesOf("first")));
    EXPECT_EQ(second, reference.seal(Session::nonce(1), bytesOf("second")));
    EXPECT_EQ(second.size(), 6 + crypto::tagSize);
    EXPECT_EQ(phone.sendCounter(), 2U);

    EXPECT_EQ(computer.open(first), bytesOf("first"));
    EXPECT_EQ(computer.open(second), bytesOf("second"));
    EXPECT_EQ(computer.receiveCounter(), 2U);
}

TEST(Session, BothDirectionsCarryFramesInOrder)
{
    auto [computer, phone] = handshake();
    for (int i = 0; i < 5; ++i) {
        const Data call = bytesOf("call " + std::to_string(i));
        EXPECT_EQ(computer.open(phone.seal(call)), call);
        const Data reply = bytesOf("reply " + std::to_string(i));
        EXPECT_EQ(phone.open(computer.seal(reply)), reply);
    }
    EXPECT_EQ(computer.sendCounter(), 5U);
    EXPECT_EQ(phone.receiveCounter(), 5U);
}

// One kept buffer through frames that grow and shrink, and the same frames sealed and
// opened in place: the bytes are those of the fresh forms, under the same counters.
TEST(Session, KeptBufferFormsMatchTheFreshForms)
{
    const std::size_t sizes[] = {5, 100000, 0, 3, 70000, 70000};
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "in place" : "kept buffer");
        auto [computer, phone] = handshake();
        crypto::ChaChaPoly reference(phone.sendKey());
        Data sealed;
        Data opened;
        std::uint64_t counter = 0;
        for (const std::size_t size : sizes) {
            SCOPED_TRACE(size);
            Data plaintext(size);
            for (std::size_t i = 0; i < size; ++i)
                plaintext[i] = static_cast<std::uint8_t>(i * 7 + size);
            if (inPlace) {
                sealed = plaintext;
                phone.sealInto(sealed, sealed);
            } else {
                phone.sealInto(plaintext, sealed);
            }
            EXPECT_EQ(sealed, reference.seal(Session::nonce(counter), plaintext));
            if (inPlace) {
                opened = sealed;
                computer.openInto(opened, opened);
            } else {
                computer.openInto(sealed, opened);
            }
            EXPECT_EQ(opened, plaintext);
            ++counter;
            EXPECT_EQ(phone.sendCounter(), counter);
            EXPECT_EQ(computer.receiveCounter(), counter);
        }
        // The fresh forms carry on from the same counters.
        EXPECT_EQ(computer.open(phone.seal(bytesOf("after"))), bytesOf("after"));
    }
}

TEST(Session, EmptyPlaintextIsATagAlone)
{
    auto [computer, phone] = handshake();
    const Data frame = phone.seal({});
    EXPECT_EQ(frame.size(), crypto::tagSize);
    EXPECT_TRUE(computer.open(frame).empty());
    EXPECT_EQ(computer.receiveCounter(), 1U);
}

// Each bad frame fails with auth, moves no counter, and the genuine next frame
// still opens afterwards.
TEST(Session, BadFramesFailWithAuthAndLeaveTheCounter)
{
    auto [computer, phone] = handshake();
    const Data a = phone.seal(bytesOf("frame A holds some bytes"));
    const Data b = phone.seal(bytesOf("frame B"));
    auto flipped = [&](std::size_t index, std::uint8_t mask) {
        Data copy = a;
        copy[index] ^= mask;
        return copy;
    };
    const Data fromComputer = computer.seal(bytesOf("frame A holds some bytes"));
    auto [otherComputer, otherPhone] = handshake();
    const Data fromAnotherSession = otherPhone.seal(bytesOf("frame A holds some bytes"));

    struct Case
    {
        const char* name;
        Data frame;
    };
    const Case cases[] = {
        {"empty", Data{}},
        {"15 bytes", Data(a.begin(), a.begin() + 15)},
        {"tag cut short", Data(a.begin(), a.end() - 1)},
        {"ciphertext cut short", Data(a.begin() + 1, a.end())},
        {"a byte appended",
         [&] {
             Data copy = a;
             copy.push_back(0);
             return copy;
         }()},
        {"first bit flipped", flipped(0, 0x01)},
        {"middle bit flipped", flipped(a.size() / 2, 0x10)},
        {"last ciphertext bit flipped", flipped(a.size() - crypto::tagSize - 1, 0x80)},
        {"first tag bit flipped", flipped(a.size() - crypto::tagSize, 0x01)},
        {"last tag bit flipped", flipped(a.size() - 1, 0x80)},
        {"reordered: B before A", b},
        {"reflected: the computer's own frame", fromComputer},
        {"from another session", fromAnotherSession},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectAuthFailure(computer, c.frame);
    }
    EXPECT_EQ(computer.open(a), bytesOf("frame A holds some bytes"));
    expectAuthFailure(computer, a); // replayed
    EXPECT_EQ(computer.open(b), bytesOf("frame B"));
    EXPECT_EQ(computer.receiveCounter(), 2U);
}

TEST(Session, EveryBitOfAFrameIsCovered)
{
    auto [computer, phone] = handshake();
    const Data frame = phone.seal(bytesOf("abc"));
    for (std::size_t bit = 0; bit < frame.size() * 8; ++bit) {
        SCOPED_TRACE(bit);
        Data copy = frame;
        copy[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        expectAuthFailure(computer, copy);
    }
    EXPECT_EQ(computer.open(frame), bytesOf("abc"));
}

// A counter that wrapped to 0 would reuse a nonce; sealing stops one short of it.
TEST(Session, RefusesToSealOnceTheCounterIsUsedUp)
{
    const crypto::SymmetricKey key(Data(32, 3));
    Session sender(key, key, lastCounter - 1, 0);
    Session receiver(key, key, 0, lastCounter - 1);
    const Data frame = sender.seal(bytesOf("last"));
    EXPECT_EQ(sender.sendCounter(), lastCounter);
    EXPECT_THROW((void)sender.seal(bytesOf("one more")), crypto::CryptoError);
    EXPECT_EQ(sender.sendCounter(), lastCounter);
    Data kept(64, 0xee);
    EXPECT_THROW(sender.sealInto(bytesOf("one more"), kept), crypto::CryptoError);
    EXPECT_TRUE(kept.empty());
    EXPECT_EQ(sender.sendCounter(), lastCounter);

    EXPECT_EQ(receiver.open(frame), bytesOf("last"));
    EXPECT_EQ(receiver.receiveCounter(), lastCounter);
    crypto::ChaChaPoly forger(key);
    expectAuthFailure(receiver, forger.seal(Session::nonce(lastCounter), bytesOf("forged")));
}

} // namespace
} // namespace lw
