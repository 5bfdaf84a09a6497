// The computer's side of the handshake: Peer::accept.

#include "kit/link/peer.h"
#include "kit/wire/json_coding.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace lw {

namespace asio = boost::asio;

namespace {

// One ephemeral key drawn ahead of need, so that answering a hello does not wait for a draw.
// Each key is handed out once; the next is drawn after an answer has left, while the strand
// would otherwise wait for the phone. The stock lives as long as the process (it is never
// destroyed, so no I/O thread can reach it after it is gone).
class SpareKey
{
public:
    static crypto::X25519PrivateKey take()
    {
        Stock& stock = instance();
        std::unique_lock lock(stock.mutex);
        if (stock.key) {
            auto key = std::move(*stock.key);
            stock.key.reset();
            return key;
        }
        lock.unlock();
        return crypto::X25519PrivateKey::generate();
    }

    static void refill() noexcept
    {
        Stock& stock = instance();
        if (std::lock_guard lock(stock.mutex); stock.key) {
            return;
        }
        try {
            auto key = crypto::X25519PrivateKey::generate();
            std::lock_guard lock(stock.mutex);
            if (!stock.key) {
                stock.key = std::move(key);
            }
        } catch (const std::exception&) {
            // Drawn when it is needed instead, where a failure is handled.
        }
    }

private:
    struct Stock
    {
        std::mutex mutex;
        std::optional<crypto::X25519PrivateKey> key;
    };

    static Stock& instance()
    {
        static Stock* const stock = new Stock;
        return *stock;
    }
};

} // namespace

// One accepted link on its way to a peer. Everything runs on the link's strand. Ownership:
// while the hello is awaited the hello timer's pending wait holds this state (and through it
// the link); then the admission answer does, then the step that makes the peer, then the decide
// function while the user is asked.
// The link's own handlers hold it only weakly, so no cycle outlives the link.
struct AcceptState : std::enable_shared_from_this<AcceptState>
{
    AcceptState(std::shared_ptr<Link> l, Identity id, Peer::AdmissionFunction admissionFunction,
                Peer::AcceptHandler acceptHandler, Peer::FailHandler failHandler, Peer::AskHandler askHandler,
                AcceptTiming acceptTiming)
        : link(std::move(l)), identity(std::move(id)), admission(std::move(admissionFunction)),
          onAccept(std::move(acceptHandler)), onFail(std::move(failHandler)), onAsk(std::move(askHandler)),
          timing(acceptTiming), helloTimer(link->executor())
    {
    }

    void begin(Peer::Clock::duration helloTimeout);
    void firstFrame(std::vector<std::uint8_t> frame);
    // A frame after the hello, before a peer took the link over: kept for the peer.
    void laterFrame(std::vector<std::uint8_t> frame);
    // Hands the kept frames, in order, to the peer that has just started.
    void handOverLaterFrames(const std::shared_ptr<Peer>& started);
    void answer(Peer::Admission verdict);
    // Makes the peer of an `ok` or `pending` answer that has left.
    void admit(ServerHelloStatus status, bool isNew, const Data& serverEph, std::optional<Session> session);
    void decide(bool allow);
    // Reports a failure (at most once, and never after the peer was handed over or the user
    // asked) and closes the link at once.
    void failAndClose();
    void fail(std::optional<ServerHelloStatus> status);

    const std::shared_ptr<Link> link;
    const Identity identity;
    Peer::AdmissionFunction admission;
    Peer::AcceptHandler onAccept;
    Peer::FailHandler onFail;
    Peer::AskHandler onAsk;
    const AcceptTiming timing;

    asio::steady_timer helloTimer;
    bool waitOver = false;  // the hello arrived, the link closed, or the time ran out
    bool concluded = false; // onFail, onAccept or onAsk has run
    bool answered = false;  // the admission answer arrived
    bool decided = false;   // the user's decision arrived
    Handshake::ClientHello hello;
    std::optional<Handshake::Prepared> prepared; // worked out while the verdict is awaited
    std::shared_ptr<Peer> peer;                  // while the user is asked
    // Frames that followed the hello before the peer started, in arrival order. Each is at most
    // unadmittedMaxFrame (the link's cap until admission) and there are at most maxEarlyCalls.
    std::vector<std::vector<std::uint8_t>> laterFrames;
};

void Peer::accept(std::shared_ptr<Link> link, Identity identity, AdmissionFunction admission,
                  AcceptHandler onAccept, Clock::duration helloTimeout, FailHandler onFail, AskHandler onAsk,
                  AcceptTiming timing)
{
    // Until the device has authenticated and is admitted, anyone on the network can send
    // frames here; a real hello is under 1 KiB.
    link->setMaxFrame(unadmittedMaxFrame);
    auto state =
        std::make_shared<AcceptState>(link, std::move(identity), std::move(admission), std::move(onAccept),
                                      std::move(onFail), std::move(onAsk), timing);
    asio::post(link->executor(), [state, helloTimeout] { state->begin(helloTimeout); });
}

void AcceptState::begin(Peer::Clock::duration helloTimeout)
{
    std::weak_ptr<AcceptState> weak = weak_from_this();
    link->setOnFrame([weak](std::vector<std::uint8_t> frame) {
        if (auto self = weak.lock()) {
            self->firstFrame(std::move(frame));
        }
    });
    // Stays installed until a peer replaces it; after the hello it has nothing left to do.
    link->setOnClose([weak](std::error_code) {
        auto self = weak.lock();
        if (!self || self->waitOver) {
            return;
        }
        self->waitOver = true;
        self->helloTimer.cancel();
        self->fail(std::nullopt);
    });
    helloTimer.expires_after(helloTimeout);
    helloTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->waitOver) {
            return;
        }
        self->waitOver = true;
        self->failAndClose();
    });
    link->start();
}

void AcceptState::firstFrame(std::vector<std::uint8_t> frame)
{
    // Only the first frame is the hello. What follows it (a phone that sends before it has the
    // answer, or a first call that arrives before the verdict) is kept for the peer, which opens
    // it: a frame that does not open then ends the link whatever the timing, and a sealed one is
    // never lost.
    std::weak_ptr<AcceptState> weak = weak_from_this();
    link->setOnFrame([weak](std::vector<std::uint8_t> later) {
        if (auto self = weak.lock()) {
            self->laterFrame(std::move(later));
        }
    });
    if (waitOver) {
        return;
    }
    waitOver = true;
    helloTimer.cancel();
    try {
        hello = json::decode<Handshake::ClientHello>(frame);
    } catch (const std::exception&) {
        failAndClose();
        return;
    }
    // The owner reads its state elsewhere (the host on its main queue) and answers later, so
    // the strand is not held while it does.
    auto verdictOf = std::exchange(admission, nullptr);
    verdictOf(hello, [self = shared_from_this()](Peer::Admission verdict) {
        asio::post(self->link->executor(),
                   [self, verdict = std::move(verdict)]() mutable { self->answer(std::move(verdict)); });
    });
    // Every answer, refusals included, carries a fresh ephemeral key (drawn ahead). The
    // agreements that check the phone's keys are worked out now, while the verdict is on its way
    // (it runs on this strand, so after this).
    try {
        prepared = Handshake::prepare(hello, identity, SpareKey::take());
    } catch (const std::exception&) {
        // Drawn again when the answer is made, where a failure is handled.
    }
}

void AcceptState::laterFrame(std::vector<std::uint8_t> frame)
{
    if (concluded || link->closed()) {
        // Refused or failed: the link is on its way out.
        return;
    }
    if (laterFrames.size() >= Peer::maxEarlyCalls) {
        // No phone sends this much before it has its answer.
        laterFrames.clear();
        failAndClose();
        return;
    }
    laterFrames.push_back(std::move(frame));
}

void AcceptState::handOverLaterFrames(const std::shared_ptr<Peer>& started)
{
    auto frames = std::exchange(laterFrames, {});
    for (auto& frame : frames) {
        started->receive(std::move(frame));
    }
}

void AcceptState::answer(Peer::Admission verdict)
{
    if (answered) {
        return;
    }
    answered = true;
    if (link->closed()) {
        fail(std::nullopt);
        return;
    }
    Handshake::ServerHello answerHello;
    std::optional<Session> session; // made with the answer when nothing was prepared
    std::string answerText;
    try {
        // Checks the version and key lengths after the verdict, as the phone expects.
        const bool askAllowed = verdict.askAllowed && onAsk != nullptr;
        if (prepared) {
            answerHello = Handshake::answer(hello, identity, verdict.known, verdict.revoked, verdict.token,
                                            askAllowed, *prepared);
        } else {
            auto response = Handshake::respond(hello, identity, verdict.known, verdict.revoked, verdict.token,
                                               askAllowed);
            answerHello = std::move(response.hello);
            session = std::move(response.session);
        }
        answerText = json::encode(answerHello);
    } catch (const std::exception&) {
        // Another version, a key that is not 32 bytes, a refused key or a failed agreement:
        // nothing is answered.
        failAndClose();
        return;
    }
    link->send(std::vector<std::uint8_t>(answerText.begin(), answerText.end()));

    const ServerHelloStatus status = answerHello.status;
    const bool admitted = status == ServerHelloStatus::ok || status == ServerHelloStatus::pending;
    if (admitted) {
        // The rest of the agreement is worked out once the answer has left (send() posts the
        // write, so this runs after it): only the phone's first sealed frame needs it, and that
        // comes after the phone has worked out its own.
        const bool isNew = !(verdict.known && !verdict.revoked);
        asio::post(link->executor(),
                   [self = shared_from_this(), status, isNew, serverEph = std::move(answerHello.eph),
                    session = std::move(session)]() mutable {
                       self->admit(status, isNew, serverEph, std::move(session));
                   });
    }
    // The next answer's key is drawn after that, while the phone works out its keys.
    asio::post(link->executor(), [] { SpareKey::refill(); });
    if (admitted) {
        return;
    }
    fail(status);
    // The answer gets time to leave; the timer keeps the link until then.
    auto timer = std::make_shared<asio::steady_timer>(link->executor(), timing.refusalClose);
    timer->async_wait([l = link, timer](boost::system::error_code) { l->close(); });
}

void AcceptState::admit(ServerHelloStatus status, bool isNew, const Data& serverEph,
                        std::optional<Session> session)
{
    // Carried out even when the connection closed since the answer: the owner then receives a
    // closed peer and learns of the end from it, as if the close had come a moment later.
    if (!session) {
        try {
            session = Handshake::session(hello, identity, *prepared);
        } catch (const std::exception&) {
            failAndClose();
            return;
        }
    }
    prepared.reset();
    auto started = Peer::make(link, std::move(*session), timing.peer);
    if (status == ServerHelloStatus::ok) {
        started->start();
        started->admit();
        auto proofTimer = std::make_shared<asio::steady_timer>(link->executor(), timing.proofTimeout);
        proofTimer->async_wait([weak = std::weak_ptr<Peer>(started), proofTimer](boost::system::error_code ec) {
            if (const auto unproved = weak.lock(); !ec && unproved && !unproved->authenticated()) {
                unproved->close();
            }
        });
        concluded = true;
        onFail = nullptr;
        onAsk = nullptr;
        auto accepted = std::exchange(onAccept, nullptr);
        accepted(started, std::move(hello), isNew);
        // The owner has the peer before any frame after the hello is handled.
        handOverLaterFrames(started);
        return;
    }

    started->awaitAdmission();
    started->start();
    peer = started;
    concluded = true;
    onFail = nullptr;
    const auto code = Handshake::confirmationCode(hello, serverEph, identity.publicKey());
    auto ask = std::move(onAsk);
    onAsk = nullptr;
    ask(hello, code, [self = shared_from_this()](bool allow) {
        asio::post(self->link->executor(), [self, allow] { self->decide(allow); });
    });
    handOverLaterFrames(started);
}

void AcceptState::decide(bool allow)
{
    if (decided) {
        return;
    }
    decided = true;
    auto admitted = std::exchange(peer, nullptr);
    if (allow) {
        // Carried out even when the connection closed meanwhile: the owner then receives a
        // closed peer and learns of the end from it.
        admitted->admit();
        auto accepted = std::exchange(onAccept, nullptr);
        accepted(std::move(admitted), hello, true);
    } else {
        admitted->rejectQueuedCalls(replySentence::notAllowed, timing.declineClose);
        onAccept = nullptr;
    }
}

void AcceptState::failAndClose()
{
    fail(std::nullopt);
    link->close();
}

void AcceptState::fail(std::optional<ServerHelloStatus> status)
{
    if (concluded) {
        return;
    }
    concluded = true;
    auto failed = std::exchange(onFail, nullptr);
    onAccept = nullptr;
    onAsk = nullptr;
    if (failed) {
        failed(status);
    }
}

} // namespace lw
