#include "host/app/pairing/pair_watch.h"

#include "platform/dispatch.h"

#include <algorithm>
#include <utility>

namespace lw {

PairWatch::PairWatch(HostStore& store, Send send, Finished finished, Options options)
    : m_store(store), m_options(options), m_send(std::move(send)), m_finished(std::move(finished))
{
}

PairWatch::~PairWatch()
{
    if (m_observer) {
        m_store.removeObserver(*m_observer);
    }
}

std::shared_ptr<PairWatch> PairWatch::start(HostStore& store, Send send, Finished finished, Options options)
{
    const std::shared_ptr<PairWatch> watch(new PairWatch(store, std::move(send), std::move(finished), options));
    const std::weak_ptr<PairWatch> weak = watch;
    // The observer only forwards: a notification can arrive while the watch itself is inside
    // startPairing(), which is why changed() ignores everything until the invite is handed out.
    watch->m_observer = store.addObserver([weak](HostStore::Field field) {
        if (const auto self = weak.lock()) {
            self->changed(field);
        }
    });
    if (store.port()) {
        watch->handOut();
    } else {
        Queue::main().after(options.portWait, [weak] {
            if (const auto self = weak.lock()) {
                self->handOut();
            }
        });
    }
    return watch;
}

void PairWatch::handOut()
{
    if (m_state != State::waitingForPort) {
        return;
    }
    const std::optional<Data> previous = m_store.pairing() ? std::optional(m_store.pairing()->token) : std::nullopt;
    m_store.startPairing();
    const auto& invite = m_store.pairing();
    const auto expires = m_store.pairingExpires();
    if (!invite || !expires || invite->token == previous) {
        finish(pairline::Error{m_store.lastError().value_or(std::string(HostStore::pairingCodeFailed) +
                                                            "no code was made.")});
        return;
    }
    m_token = invite->token;
    m_startCount = m_store.devices().size();
    m_state = State::handedOut;

    const auto now = std::chrono::system_clock::now();
    const auto left = *expires > now ? std::chrono::duration_cast<std::chrono::milliseconds>(*expires - now)
                                     : std::chrono::milliseconds{0};
    m_send(pairline::Invite{static_cast<std::uint64_t>(left.count()), invite->url()});
    m_deadline = std::chrono::steady_clock::now() + left + std::chrono::milliseconds{20};
    tick();
}

void PairWatch::tick()
{
    if (m_state != State::handedOut) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    m_deadlinePassed = now >= m_deadline;
    // The store refuses the code once either clock says it has run out; the terminal counts on
    // the steady clock and hears "expired" as soon as the store refuses.
    check();
    if (m_state != State::handedOut) {
        return;
    }
    const auto next = m_deadlinePassed ? m_options.recheck : std::min(m_options.recheck, m_deadline - now);
    Queue::main().after(next, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->tick();
        }
    });
}

void PairWatch::changed(HostStore::Field field)
{
    switch (field) {
    case HostStore::Field::port:
        handOut();
        return;
    case HostStore::Field::devices:
    case HostStore::Field::pairing:
    case HostStore::Field::pairingExpires:
        check();
        return;
    case HostStore::Field::lastError:
        pairingNotSaved();
        return;
    case HostStore::Field::connected:
    case HostStore::Field::advertisementError:
        return;
    }
}

void PairWatch::check()
{
    if (m_state != State::handedOut) {
        return;
    }
    // Devices are stored before the invite is cleared, so a phone pairing is seen as such.
    if (m_store.devices().size() > m_startCount) {
        finish(pairline::Paired{});
        return;
    }
    const auto& current = m_store.pairing();
    if (current && current->token == m_token) {
        if (!m_store.pairingToken()) {
            finish(pairline::Expired{});
        }
        return;
    }
    if (!current && m_store.inviteUsed(m_token)) {
        // A phone proved the code and is finishing its handshake; its device is added next. Should
        // it never be, the time-out at the invite's end reports the invite expired.
        if (!m_deadlinePassed) {
            return;
        }
    }
    finish(pairline::Expired{});
}

void PairWatch::pairingNotSaved()
{
    // A phone used the code but its device couldn't be written: it is not paired, and saying
    // "Paired" would be a promise the next start breaks.
    if (m_state != State::handedOut || m_store.pairing() || !m_store.inviteUsed(m_token) ||
        m_store.devices().size() > m_startCount) {
        return;
    }
    const auto& error = m_store.lastError();
    if (error && error->starts_with(HostStore::devicesSaveFailed)) {
        finish(pairline::Error{*error});
    }
}

void PairWatch::connectionLost()
{
    if (m_state == State::handedOut) {
        if (const auto& current = m_store.pairing(); current && current->token == m_token) {
            m_store.clearPairing();
        }
    }
    m_state = State::finished;
    if (m_observer) {
        m_store.removeObserver(*m_observer);
        m_observer.reset();
    }
    m_send = {};
    m_finished = {};
}

void PairWatch::finish(std::optional<PairLine> last)
{
    m_state = State::finished;
    if (m_observer) {
        m_store.removeObserver(*m_observer);
        m_observer.reset();
    }
    if (last) {
        m_send(*last);
    }
    if (const auto finished = std::exchange(m_finished, {})) {
        finished();
    }
    // They may hold the connection, which may hold this watch.
    m_send = {};
}

} // namespace lw
