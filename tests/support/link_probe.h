#pragma once

// Records everything a Link reports, and lets a test wait for it with a deadline.

#include "kit/link/link.h"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace lw::nettest {

using namespace std::chrono_literals;

class LinkProbe
{
public:
    struct Seen
    {
        int ready = 0;
        std::vector<std::vector<std::uint8_t>> frames;
        int closes = 0;
        std::optional<std::error_code> closeError; // the first close's error
        bool frameAfterClose = false;
        bool callbackOffStrand = false;
    };

    // Installs the three callbacks; call before start().
    void attach(const std::shared_ptr<Link>& link)
    {
        auto state = m_state;
        auto executor = link->executor();
        link->setOnReady([state, executor] {
            state->update([&](Seen& s) {
                s.ready++;
                check(s, executor);
            });
        });
        link->setOnFrame([state, executor](std::vector<std::uint8_t> frame) {
            state->update([&](Seen& s) {
                if (s.closes > 0) {
                    s.frameAfterClose = true;
                }
                s.frames.push_back(std::move(frame));
                check(s, executor);
            });
        });
        link->setOnClose([state, executor](std::error_code error) {
            state->update([&](Seen& s) {
                if (s.closes++ == 0) {
                    s.closeError = error;
                }
                check(s, executor);
            });
        });
    }

    Seen seen() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->seen;
    }

    template <class Predicate>
    bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 10s) const
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return predicate(m_state->seen); });
    }

    bool waitReady(std::chrono::milliseconds timeout = 10s) const
    {
        return waitFor([](const Seen& s) { return s.ready > 0 || s.closes > 0; }, timeout) &&
               seen().ready > 0;
    }
    bool waitClosed(std::chrono::milliseconds timeout = 10s) const
    {
        return waitFor([](const Seen& s) { return s.closes > 0; }, timeout);
    }
    bool waitFrames(std::size_t count, std::chrono::milliseconds timeout = 10s) const
    {
        return waitFor([count](const Seen& s) { return s.frames.size() >= count; }, timeout);
    }

private:
    struct State
    {
        mutable std::mutex mutex;
        std::condition_variable changed;
        Seen seen;

        template <class Change>
        void update(Change change)
        {
            {
                std::lock_guard lock(mutex);
                change(seen);
            }
            changed.notify_all();
        }
    };

    static void check(Seen& s, const boost::asio::any_io_executor& executor)
    {
        // Every callback must run on the link's strand.
        if (!executor.target<boost::asio::strand<boost::asio::any_io_executor>>() ||
            !executor.target<boost::asio::strand<boost::asio::any_io_executor>>()->running_in_this_thread()) {
            s.callbackOffStrand = true;
        }
    }

    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace lw::nettest
