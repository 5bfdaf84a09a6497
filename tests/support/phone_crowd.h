#pragma once

// Many paired phones against one host at once, for the load test and the many-phones benchmark.
// Each phone connects over 127.0.0.1 through the kit's own Peer::connect (as HostPhone does),
// subscribes to machine and runs, opens one port forward, then makes calls one after another,
// each waiting for its answer and a short pause, until told to stop. It counts every call made,
// answered and failed, and for each phone how many machine and runs events it received and the
// last run list (not the events themselves, so a long run's memory stays flat).
//
// Thread-safety: every member may be called from any thread, but not on an I/O thread (the
// waiting ones wait for the I/O pool). One caller drives a crowd at a time.

#include "kit/link/identity.h"
#include "kit/model/run.h"
#include "kit/wire/call.h"
#include "kit/wire/event.h"
#include "tests/support/host_phone.h"
#include "tests/support/watched.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

class PhoneCrowd
{
public:
    struct Totals
    {
        std::uint64_t calls = 0;    // calls made
        std::uint64_t answered = 0; // with a reply that is not an error
        std::uint64_t failed = 0;   // time-outs, lost connections and error replies
    };

    // What one phone has received.
    struct Received
    {
        std::size_t machine = 0;
        std::size_t runs = 0;
        std::vector<Run> lastRuns;
        bool closed = false;
    };

    explicit PhoneCrowd(std::size_t count);
    ~PhoneCrowd();
    PhoneCrowd(const PhoneCrowd&) = delete;
    PhoneCrowd& operator=(const PhoneCrowd&) = delete;

    std::size_t size() const { return m_phones.size(); }
    // The device keys, to pair the phones with the host before they connect.
    std::vector<Data> deviceKeys() const;
    std::vector<std::string> deviceIds() const;

    // Connects every phone at once as a known device, subscribes each to machine and runs and
    // opens a port forward on `forwardPort`. False (with the first failure) when one failed.
    bool connectAll(std::uint16_t port, const Data& hostKey, std::uint16_t forwardPort, std::string& failure);

    // Starts every phone's loop of calls, taking each call from `nextCall` (phone index, how
    // many it made before) and pausing `pause` after each answer.
    void startCalling(std::function<Call(std::size_t phone, std::uint64_t made)> nextCall,
                      std::chrono::milliseconds pause);
    // Lets each phone finish the call it is making, then stops; waits for that.
    bool stopCalling(std::chrono::milliseconds timeout = std::chrono::seconds{30});

    Totals totals() const;
    // The error of the first call that failed, if any.
    std::string firstFailure() const;
    Received received(std::size_t index) const;
    // Waits until what every phone has received satisfies `predicate`.
    bool waitEach(const std::function<bool(const Received&)>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds{30}) const;

    // Closes every connection and waits until each phone's peer has ended.
    bool disconnectAll(std::chrono::milliseconds timeout = std::chrono::seconds{30});

    struct Shared;

private:
    std::vector<std::unique_ptr<HostPhone>> m_phones;
    std::vector<std::shared_ptr<Peer>> m_peers;
    std::vector<std::shared_ptr<Watched<Received>>> m_received;
    std::shared_ptr<Shared> m_shared;
};

// A rotation of calls that touch the host's state, the listings and the main queue: the call
// phone `phone` makes as its `made`-th.
Call crowdCall(std::size_t phone, std::uint64_t made);

// This process's resident memory, in bytes.
std::size_t residentBytes();

} // namespace lw::test
