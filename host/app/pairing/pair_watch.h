#pragma once

// The running instance's side of one `Lanternwick --pair`: it hands out a fresh invite, then
// reports how that invite ends — a device added while the request is open, or the invite
// expired, replaced (another `--pair`, a new code from a window) or withdrawn. When the
// terminal goes away first, its invite is withdrawn while it is still the current one: a code
// no longer on any screen should not stay valid.
//
// Thread-safety: main queue only (start, connectionLost and every callback). The store must
// outlive the watch.

#include "host/app/pairing/pair_lines.h"
#include "host/server/host_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace lw {

class PairWatch : public std::enable_shared_from_this<PairWatch>
{
public:
    struct Options
    {
        // How long a request made while the host is starting waits for the listener's port, so
        // the invite names the port phones can actually reach.
        std::chrono::steady_clock::duration portWait = std::chrono::seconds{5};
        // How often the invite is looked at while it is out: the host refuses the code on the
        // wall clock too, and nothing tells the watch that the wall clock was set forward.
        std::chrono::steady_clock::duration recheck = std::chrono::seconds{1};
    };
    // Sends one line; the watch sends at most one invite or error, then at most one final line.
    using Send = std::function<void(const PairLine&)>;
    // The watch is over (after its last line); the connection may close once that is written.
    using Finished = std::function<void()>;

    // On the main queue. Makes the invite at once when the port is known, else when it becomes
    // known or after `portWait`, whichever comes first.
    static std::shared_ptr<PairWatch> start(HostStore& store, Send send, Finished finished, Options options);
    static std::shared_ptr<PairWatch> start(HostStore& store, Send send, Finished finished)
    {
        return start(store, std::move(send), std::move(finished), Options());
    }

    ~PairWatch();
    PairWatch(const PairWatch&) = delete;
    PairWatch& operator=(const PairWatch&) = delete;

    // The terminal hung up or was interrupted: withdraws the invite when it is still current,
    // and stops watching. Nothing is sent.
    void connectionLost();

private:
    enum class State
    {
        waitingForPort,
        handedOut,
        finished,
    };

    PairWatch(HostStore& store, Send send, Finished finished, Options options);
    void handOut();
    // Looks at the invite now and again every Options::recheck, and at its end, while it is out.
    void tick();
    void changed(HostStore::Field field);
    void check();
    // The code was used but the new device could not be written: reports the error.
    void pairingNotSaved();
    void finish(std::optional<PairLine> last);

    HostStore& m_store;
    const Options m_options;
    Send m_send;
    Finished m_finished;
    State m_state = State::waitingForPort;
    std::optional<HostStore::ObserverId> m_observer;
    Data m_token;
    std::size_t m_startCount = 0;
    // The invite's end on the steady clock, a few milliseconds late so the store's own
    // comparison agrees.
    std::chrono::steady_clock::time_point m_deadline;
    // The invite's lifetime has run out by the steady clock.
    bool m_deadlinePassed = false;
};

} // namespace lw
