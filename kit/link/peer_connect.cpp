// The phone's side of the handshake: Peer::connect. The computer never calls it; it is the
// counterpart the computer's admission answers, and the test phone of every end-to-end test.

#include "kit/link/once.h"
#include "kit/link/peer.h"
#include "kit/link/strand_check.h"
#include "kit/wire/json_coding.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>

namespace lw {

namespace asio = boost::asio;

namespace {

struct Failure
{
    std::error_code code;
    std::string text; // empty: code.message()
};

Peer::ConnectResult failed(Failure failure)
{
    Peer::ConnectResult result;
    result.error = failure.code;
    result.errorText = failure.text.empty() ? failure.code.message() : std::move(failure.text);
    return result;
}

// One connection attempt; everything runs on the link's strand. The link's handlers, the
// time-out and the Once's continuation hold it until the handshake ends; then the first call's
// completion does.
struct ConnectState : std::enable_shared_from_this<ConnectState>
{
    ConnectState(std::shared_ptr<Link> l, Identity d, Peer::Target t, std::string name,
                 Peer::Clock::duration limit, Peer::PhoneAskHandler ask, Peer::ConnectCompletion completion,
                 ConnectTiming connectTiming)
        : link(std::move(l)), device(std::move(d)), target(std::move(t)), deviceName(std::move(name)),
          timeout(limit), askWanted(ask != nullptr && !target.pairToken), onAsk(std::move(ask)),
          done(std::move(completion)), timing(connectTiming), timer(link->executor())
    {
    }

    void begin(std::string platform);
    void makeHello(std::string platform);
    void sendHello();
    void answerFrame(const std::vector<std::uint8_t>& frame);
    void handshakeEnded(Once<Session, Failure>::Outcome outcome);
    void firstCallEnded(const std::shared_ptr<Peer>& peer, std::error_code error, Reply reply);
    void finish(Peer::ConnectResult result);

    const std::shared_ptr<Link> link;
    const Identity device;
    const Peer::Target target;
    const std::string deviceName;
    const Peer::Clock::duration timeout;
    const bool askWanted; // a phone that pairs by invite never asks
    Peer::PhoneAskHandler onAsk;
    Peer::ConnectCompletion done;
    const ConnectTiming timing;

    asio::steady_timer timer;
    bool ready = false; // connected
    std::optional<Handshake::Hello> hello;
    bool helloSent = false;
    std::optional<crypto::SharedSecret> es; // worked out while the answer is awaited
    bool pending = false;                   // the computer is asking its user
    std::unique_ptr<Once<Session, Failure>> once;
};

void ConnectState::begin(std::string platform)
{
    once = std::make_unique<Once<Session, Failure>>(
        [self = shared_from_this()](Once<Session, Failure>::Outcome outcome) {
            self->handshakeEnded(std::move(outcome));
        });

    std::weak_ptr<ConnectState> weak = weak_from_this();
    link->setOnReady([weak] {
        if (auto self = weak.lock()) {
            self->ready = true;
            self->sendHello();
        }
    });
    link->setOnFrame([weak](std::vector<std::uint8_t> frame) {
        if (auto self = weak.lock()) {
            self->answerFrame(frame);
        }
    });
    link->setOnClose([weak](std::error_code error) {
        if (auto self = weak.lock()) {
            self->once->fail({error ? error : make_error_code(PeerError::networkConnectionLost), {}});
        }
    });
    // The time-out holds the attempt, so an unanswered hello still ends.
    timer.expires_after(timeout);
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        if (self->once->fail({make_error_code(PeerError::timedOut), {}})) {
            self->link->close();
        }
    });
    link->start();
    // The hello's key is drawn while the connection is being made: start() only posts, so this
    // runs once the connect is under way, and before it can be reported.
    asio::post(link->executor(), [self = shared_from_this(), platform = std::move(platform)]() mutable {
        self->makeHello(std::move(platform));
    });
}

void ConnectState::makeHello(std::string platform)
{
    if (once->finished()) {
        return;
    }
    try {
        hello = Handshake::hello(device, deviceName, std::move(platform), target.hostKey, target.pairToken,
                                 askWanted);
    } catch (const std::exception& error) {
        if (once->fail({make_error_code(PeerError::helloFailed), error.what()})) {
            link->close();
        }
        return;
    }
    sendHello();
}

void ConnectState::sendHello()
{
    if (!ready || !hello || helloSent || once->finished()) {
        return;
    }
    helloSent = true;
    std::string text;
    try {
        text = json::encode(hello->hello);
    } catch (const std::exception& error) {
        if (once->fail({make_error_code(PeerError::helloFailed), error.what()})) {
            link->close();
        }
        return;
    }
    link->send(std::vector<std::uint8_t>(text.begin(), text.end()));
    // The part of the agreement that needs no answer is worked out while the answer is on its
    // way, posted so that the hello (which send() posts too) leaves first. Should it fail,
    // finishing meets the failure again and reports it.
    asio::post(link->executor(), [self = shared_from_this()] {
        if (self->once->finished()) {
            return;
        }
        try {
            self->es = self->hello->ephemeral.sharedSecret(self->target.hostKey);
        } catch (const std::exception&) {
        }
    });
}

void ConnectState::answerFrame(const std::vector<std::uint8_t>& frame)
{
    // Only the first frame is the answer; the peer installs its own handler for the rest.
    link->setOnFrame(nullptr);
    if (once->finished()) {
        return;
    }
    if (!helloSent) {
        // Nothing was asked yet, so nothing can be the answer.
        if (once->fail({make_error_code(PeerError::unreadableAnswer), {}})) {
            link->close();
        }
        return;
    }
    Handshake::ServerHello answer;
    try {
        answer = json::decode<Handshake::ServerHello>(frame);
    } catch (const std::exception&) {
        if (once->fail({make_error_code(PeerError::unreadableAnswer), {}})) {
            link->close();
        }
        return;
    }
    const bool asked = hello->hello.ask.value_or(false);
    if (asked && answer.status == ServerHelloStatus::pending) {
        pending = true;
        if (onAsk) {
            onAsk(Handshake::confirmationCode(hello->hello, answer.eph, target.hostKey));
        }
    }
    Failure failure;
    try {
        auto session = Handshake::finish(hello->hello, hello->ephemeral, answer, target.hostKey, device, es);
        once->succeed(std::move(session));
        return;
    } catch (const HandshakeError& error) {
        failure = {handshakeErrorCode(error.failure), {}};
    } catch (const std::exception&) {
        failure = {make_error_code(PeerError::keyRefused), {}};
    }
    if (once->fail(std::move(failure))) {
        link->close();
    }
}

void ConnectState::handshakeEnded(Once<Session, Failure>::Outcome outcome)
{
    timer.cancel();
    if (outcome.index() == 1) {
        finish(failed(std::get<1>(std::move(outcome))));
        return;
    }
    auto peer = Peer::make(link, std::get<0>(std::move(outcome)), timing.peer);
    peer->start();
    const auto limit = pending ? timing.approvalWait : timeout;
    // The completion holds the peer until the first call ends; nobody else does yet.
    peer->call(CallCase::Hello{deviceName}, limit,
               [self = shared_from_this(), peer](std::error_code error, Reply reply) {
                   self->firstCallEnded(peer, error, std::move(reply));
               });
}

void ConnectState::firstCallEnded(const std::shared_ptr<Peer>& peer, std::error_code error, Reply reply)
{
    if (!error) {
        if (auto* info = std::get_if<ReplyCase::Hello>(&reply)) {
            Peer::ConnectResult result;
            result.peer = peer;
            result.host = std::move(info->_0);
            finish(std::move(result));
            return;
        }
    }
    peer->close();
    if (pending) {
        // The user said no, or nobody answered in time: whatever went wrong, that is the story.
        finish(failed({handshakeErrorCode(HandshakeFailure::declined()), {}}));
    } else if (error) {
        finish(failed({error, {}}));
    } else if (auto sentence = errorText(reply)) {
        finish(failed({make_error_code(PeerError::hostError), *sentence}));
    } else {
        finish(failed({handshakeErrorCode(HandshakeFailure::auth()), {}}));
    }
}

void ConnectState::finish(Peer::ConnectResult result)
{
    auto completion = std::move(done);
    done = nullptr;
    onAsk = nullptr;
    if (completion) {
        completion(std::move(result));
    }
}

} // namespace

void Peer::connect(std::shared_ptr<Link> link, Identity device, Target target, std::string name,
                   std::string platform, Clock::duration timeout, PhoneAskHandler onAsk,
                   ConnectCompletion done, ConnectTiming timing)
{
    auto state = std::make_shared<ConnectState>(link, std::move(device), std::move(target), std::move(name),
                                                timeout, std::move(onAsk), std::move(done), timing);
    asio::post(link->executor(),
               [state, platform = std::move(platform)]() mutable { state->begin(std::move(platform)); });
}

Peer::ConnectResult Peer::connectAndWait(std::shared_ptr<Link> link, Identity device, Target target,
                                         std::string name, std::string platform, Clock::duration timeout,
                                         PhoneAskHandler onAsk, ConnectTiming timing)
{
    if (runningOnIoThread(link->executor())) {
        throw std::logic_error("Peer::connectAndWait on an I/O thread would wait for itself");
    }
    auto promise = std::make_shared<std::promise<ConnectResult>>();
    auto future = promise->get_future();
    connect(
        std::move(link), std::move(device), std::move(target), std::move(name), std::move(platform), timeout,
        std::move(onAsk), [promise](ConnectResult result) { promise->set_value(std::move(result)); }, timing);
    return future.get();
}

} // namespace lw
