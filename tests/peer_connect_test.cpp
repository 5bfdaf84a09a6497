// The phone's connect over an in-memory link pair, against a computer played by hand: each
// answer the computer can give, and each way it can fail, leads to exactly one outcome.

#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"
#include "tests/support/io_threads.h"
#include "tests/support/memory_link.h"
#include "tests/support/raw_end.h"

#include <future>
#include <gtest/gtest.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using Status = ServerHelloStatus;
using test::RawEnd;

// The computer's end, played by the test.
class Computer
{
public:
    Computer(std::shared_ptr<Link> link, Identity identity)
        : m_end(std::move(link)), m_identity(std::move(identity))
    {
    }

    std::optional<Handshake::ClientHello> waitHello()
    {
        if (!m_end.waitFor([](const RawEnd::Seen& s) { return !s.rawFrames.empty(); })) {
            return std::nullopt;
        }
        const auto frame = m_end.seen().rawFrames[0];
        return json::decode<Handshake::ClientHello>(frame);
    }

    // Answers with `status` (and version `v`) over keys made as for a known device, so any
    // status can be sent with working keys; the end then opens the phone's sealed frames.
    Handshake::ServerHello answer(const Handshake::ClientHello& hello, Status status, std::int64_t v = 1)
    {
        auto response = Handshake::respond(hello, m_identity, true, false, std::nullopt, false);
        response.hello.status = status;
        response.hello.v = v;
        m_end.setSession(std::move(*response.session));
        sendJson(json::encode(response.hello));
        return response.hello;
    }

    void sendJson(const std::string& text) { m_end.sendRaw(Data(text.begin(), text.end())); }

    std::optional<MessageCase::Call> waitCall()
    {
        if (!m_end.waitFor([](const RawEnd::Seen& s) { return !s.packets.empty(); })) {
            return std::nullopt;
        }
        const auto packet = m_end.seen().packets[0];
        return std::get<MessageCase::Call>(std::get<Message>(packet.value));
    }

    void reply(std::uint32_t id, Reply reply)
    {
        m_end.send(Packet{Message{MessageCase::Reply{id, std::move(reply)}}});
    }

    RawEnd& end() { return m_end; }

private:
    RawEnd m_end;
    Identity m_identity;
};

class ConnectTest : public ::testing::Test
{
protected:
    struct Attempt
    {
        std::future<Peer::ConnectResult> result;
        std::shared_ptr<std::vector<std::string>> codes = std::make_shared<std::vector<std::string>>();
    };

    // Starts the phone's connect on the phone's end of a fresh pair; the computer's end is
    // returned in `computer`.
    Attempt connect(std::optional<Data> pairToken, bool withAsk, std::chrono::milliseconds timeout = 10s,
                    std::optional<Data> hostKey = std::nullopt)
    {
        auto links = test::makeMemoryLinkPair(io.executor());
        computer = std::make_unique<Computer>(links.b, host);
        phoneLink = links.a;
        Attempt attempt;
        auto promise = std::make_shared<std::promise<Peer::ConnectResult>>();
        attempt.result = promise->get_future();
        Peer::PhoneAskHandler onAsk;
        if (withAsk) {
            onAsk = [codes = attempt.codes](std::string code) { codes->push_back(std::move(code)); };
        }
        Peer::connect(
            links.a, device, Peer::Target{hostKey.value_or(host.publicKey()), pairToken}, "Phone", "test",
            timeout, std::move(onAsk),
            [promise](Peer::ConnectResult result) { promise->set_value(std::move(result)); },
            ConnectTiming{{std::chrono::hours{1}, std::chrono::hours{2}}, 200ms});
        return attempt;
    }

    static std::optional<Peer::ConnectResult> wait(Attempt& attempt, std::chrono::milliseconds timeout = 10s)
    {
        if (attempt.result.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return attempt.result.get();
    }

    nettest::IoThreads io{3};
    const Identity host = Identity::generate();
    const Identity device = Identity::generate();
    std::unique_ptr<Computer> computer;
    std::shared_ptr<Link> phoneLink;
};

TEST_F(ConnectTest, AKnownPhoneThatMayAskConnectsWithoutAskingWhenAnsweredOk)
{
    auto attempt = connect(std::nullopt, true);
    const auto hello = computer->waitHello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->ask, std::optional<bool>(true));
    EXPECT_FALSE(hello->pairProof);
    EXPECT_EQ(hello->hostId, host.id());
    EXPECT_EQ(hello->deviceKey, device.publicKey());
    computer->answer(*hello, Status::ok);
    const auto call = computer->waitCall();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->id, 1U);
    EXPECT_EQ(call->_1, Call{CallCase::Hello{"Phone"}});
    HostInfo info;
    info.hostId = host.id();
    info.name = "Mac";
    computer->reply(call->id, ReplyCase::Hello{info});
    auto result = wait(attempt);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << result->errorText;
    EXPECT_EQ(result->host.name, "Mac");
    EXPECT_TRUE(attempt.codes->empty());
    EXPECT_TRUE(result->peer->authenticated());
}

TEST_F(ConnectTest, PairingByInviteSendsAProofAndNeverAsks)
{
    const Data token = randomBytes(32);
    auto attempt = connect(token, /*withAsk=*/true);
    const auto hello = computer->waitHello();
    ASSERT_TRUE(hello);
    EXPECT_FALSE(hello->ask);
    ASSERT_TRUE(hello->pairProof);
    EXPECT_EQ(*hello->pairProof, Handshake::pairProof(token, hello->deviceKey, hello->eph));
    computer->answer(*hello, Status::pending);
    auto result = wait(attempt);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, handshakeErrorCode(HandshakeFailure::rejected(Status::pending)));
    EXPECT_EQ(result->errorText, "Unexpected answer from the Mac.");
    EXPECT_TRUE(attempt.codes->empty());
    EXPECT_TRUE(computer->end().waitClosed());
}

TEST_F(ConnectTest, APendingAnswerShowsTheComputersCodeAndADeclineEndsAsDeclined)
{
    struct Case
    {
        const char* name;
        bool answerWithError; // the computer answers the hello call "not allowed"; else nobody answers
    };
    for (const auto& c : {Case{"the user declines", true}, Case{"nobody answers in time", false}}) {
        SCOPED_TRACE(c.name);
        auto attempt = connect(std::nullopt, true, 10s);
        const auto hello = computer->waitHello();
        ASSERT_TRUE(hello);
        const auto answer = computer->answer(*hello, Status::pending);
        const auto call = computer->waitCall();
        ASSERT_TRUE(call) << "the first call leaves at once, before any decision";
        ASSERT_EQ(attempt.codes->size(), 1U);
        EXPECT_EQ(attempt.codes->at(0), Handshake::confirmationCode(*hello, answer.eph, host.publicKey()));
        if (c.answerWithError) {
            computer->reply(call->id, ReplyCase::Error{"The Mac didn't allow this device."});
        }
        auto result = wait(attempt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, handshakeErrorCode(HandshakeFailure::declined()));
        EXPECT_EQ(result->errorText, "The Mac didn't allow this device, or no one answered in time.");
        EXPECT_TRUE(computer->end().waitClosed());
    }
}

// The phone works out its agreement with the computer's key while the answer is on its way;
// a key that cannot agree (low order) fails then, and is reported once the answer is in.
TEST_F(ConnectTest, AComputerKeyThatCannotAgreeIsRefusedWhenTheAnswerComes)
{
    auto attempt = connect(std::nullopt, false, 10s, Data(32, 0));
    const auto hello = computer->waitHello();
    ASSERT_TRUE(hello);
    computer->answer(*hello, Status::ok);
    auto result = wait(attempt);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->peer);
    EXPECT_EQ(result->error, make_error_code(PeerError::keyRefused));
    EXPECT_TRUE(computer->end().waitClosed());
}

TEST_F(ConnectTest, EachFailureEndsWithItsOwnError)
{
    struct Case
    {
        const char* name;
        std::function<void(Computer&, const Handshake::ClientHello&)> script;
        std::error_code error;
        std::string text;
    };
    const auto rejected = [](Status s) { return handshakeErrorCode(HandshakeFailure::rejected(s)); };
    const std::vector<Case> cases = {
        {"unknownDevice", [](Computer& c, const auto& h) { c.answer(h, Status::unknownDevice); },
         rejected(Status::unknownDevice),
         "This Mac doesn't know this device yet. Pair it again from the Mac's menu."},
        {"badProof", [](Computer& c, const auto& h) { c.answer(h, Status::badProof); },
         rejected(Status::badProof), "The pairing code has expired. Show a new one on the Mac."},
        {"revoked", [](Computer& c, const auto& h) { c.answer(h, Status::revoked); },
         rejected(Status::revoked), "This device was removed on the Mac. Pair it again."},
        {"wrongHost", [](Computer& c, const auto& h) { c.answer(h, Status::wrongHost); },
         rejected(Status::wrongHost), "That's a different Mac than the one paired."},
        {"pending without asking", [](Computer& c, const auto& h) { c.answer(h, Status::pending); },
         rejected(Status::pending), "Unexpected answer from the Mac."},
        {"version 2", [](Computer& c, const auto& h) { c.answer(h, Status::ok, 2); },
         handshakeErrorCode(HandshakeFailure::version()),
         "The Mac and this app need the same version. Update both."},
        {"an answer that is no ServerHello", [](Computer& c, const auto&) { c.sendJson(R"({"v":1})"); },
         make_error_code(PeerError::unreadableAnswer), "The Mac sent something this version can't read."},
        {"an all-zero ephemeral key",
         [](Computer& c, const auto&) {
             c.sendJson(json::encode(Handshake::ServerHello{1, Data(32, 0), Status::ok}));
         },
         make_error_code(PeerError::keyRefused), "The connection couldn't be verified. Pair again."},
        {"the hello call answered with an error sentence",
         [](Computer& c, const auto& h) {
             c.answer(h, Status::ok);
             const auto call = c.waitCall();
             c.reply(call->id, ReplyCase::Error{"This device is read-only."});
         },
         make_error_code(PeerError::hostError), "This device is read-only."},
        {"the hello call answered with another kind",
         [](Computer& c, const auto& h) {
             c.answer(h, Status::ok);
             const auto call = c.waitCall();
             c.reply(call->id, ReplyCase::Ok{});
         },
         handshakeErrorCode(HandshakeFailure::auth()), "The connection couldn't be verified. Pair again."},
        {"the computer hangs up before answering", [](Computer& c, const auto&) { c.end().link()->close(); },
         make_error_code(PeerError::networkConnectionLost), "The network connection was lost."},
        {"the computer hangs up during the hello call",
         [](Computer& c, const auto& h) {
             c.answer(h, Status::ok);
             (void)c.waitCall();
             c.end().link()->close();
         },
         make_error_code(PeerError::networkConnectionLost), "The network connection was lost."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attempt = connect(std::nullopt, false);
        const auto hello = computer->waitHello();
        ASSERT_TRUE(hello);
        EXPECT_FALSE(hello->ask);
        c.script(*computer, *hello);
        auto result = wait(attempt);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->peer);
        EXPECT_EQ(result->error, c.error) << result->error.message();
        EXPECT_EQ(result->errorText, c.text);
        EXPECT_TRUE(computer->end().waitClosed()) << "the phone closed its link";
        EXPECT_TRUE(phoneLink->closed());
    }
}

TEST_F(ConnectTest, AComputerThatAnswersNothingTimesOut)
{
    struct Case
    {
        const char* name;
        bool answerHello; // answer the hello, then leave the first call unanswered
    };
    for (const auto& c : {Case{"no answer to the hello", false}, Case{"no answer to the first call", true}}) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto attempt = connect(std::nullopt, false, 150ms);
        const auto hello = computer->waitHello();
        ASSERT_TRUE(hello);
        if (c.answerHello) {
            computer->answer(*hello, Status::ok);
        }
        auto result = wait(attempt);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->error, make_error_code(PeerError::timedOut));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
        EXPECT_TRUE(computer->end().waitClosed());
        if (!c.answerHello) {
            computer->answer(*hello, Status::ok); // too late: changes nothing
        }
    }
}

TEST_F(ConnectTest, AgainstTheRealAdmissionBothEndsShowTheSameCode)
{
    auto links = test::makeMemoryLinkPair(io.executor());
    // Shared with the host's ask handler, which runs on a strand of the fixture's threads and
    // so may come after this body when a wait below fails.
    auto shown = std::make_shared<std::promise<std::string>>();
    Peer::accept(
        links.b, host,
        [](const Handshake::ClientHello&, Peer::AdmissionAnswer answer) {
            answer(Peer::Admission{false, false, std::nullopt, true});
        },
        [](std::shared_ptr<Peer>, Handshake::ClientHello, bool) {}, 10s, [](std::optional<Status>) {},
        [shown](Handshake::ClientHello, std::string code, Peer::DecideFunction decide) {
            shown->set_value(code);
            decide(false);
        });
    std::string phoneCode;
    const auto result =
        Peer::connectAndWait(links.a, device, Peer::Target{host.publicKey(), std::nullopt}, "Phone", "test",
                             10s, [&phoneCode](std::string code) { phoneCode = std::move(code); });
    EXPECT_EQ(result.error, handshakeErrorCode(HandshakeFailure::declined()));
    auto hostCode = shown->get_future();
    ASSERT_EQ(hostCode.wait_for(10s), std::future_status::ready);
    const auto code = hostCode.get();
    EXPECT_EQ(code.size(), 6U);
    EXPECT_EQ(phoneCode, code);
}

} // namespace
} // namespace lw
