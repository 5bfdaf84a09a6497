#include "tests/support/memory_link.h"

#include "kit/link/link_transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <mutex>

namespace lw::test {
namespace {

namespace asio = boost::asio;

class MemoryTransport final : public LinkTransport, public std::enable_shared_from_this<MemoryTransport>
{
public:
    explicit MemoryTransport(asio::any_io_executor strand) : m_executor(std::move(strand)) {}

    void join(const std::shared_ptr<MemoryTransport>& other) { m_other = other; }

    const asio::any_io_executor& executor() const override { return m_executor; }

    void open(Events events) override
    {
        if (m_cancelled || m_opened) {
            return;
        }
        m_opened = true;
        m_events = std::move(events);
        if (auto ready = m_events.ready) {
            ready();
        }
        reportWritten();
        // Frames the other end sent before this one opened.
        auto waiting = std::exchange(m_backlog, {});
        for (auto& frame : waiting) {
            if (m_cancelled) {
                return;
            }
            arrive(std::move(frame));
        }
        if (m_otherEnded && !m_cancelled) {
            end({});
        }
    }

    void write(std::vector<std::uint8_t> frame) override
    {
        if (m_cancelled) {
            return;
        }
        if (m_stopped) {
            m_unsent.push_back(std::move(frame));
            return;
        }
        handOver(std::move(frame));
    }

    // Strand only.
    void setStopped(bool stopped)
    {
        m_stopped = stopped;
        while (!m_stopped && !m_cancelled && !m_unsent.empty()) {
            auto frame = std::move(m_unsent.front());
            m_unsent.pop_front();
            handOver(std::move(frame));
        }
    }

    void pauseReading(bool paused) override
    {
        m_readPaused = paused;
        while (!m_readPaused && !m_cancelled && !m_held.empty()) {
            auto frame = std::move(m_held.front());
            m_held.pop_front();
            take(std::move(frame));
        }
    }

    bool readingPaused() const override { return m_readPaused; }

    void handOver(std::vector<std::uint8_t> frame)
    {
        if (auto other = m_other.lock()) {
            asio::post(other->m_executor,
                       [other, frame = std::move(frame)]() mutable { other->arrive(std::move(frame)); });
        }
        // Handed over at once, as to a socket with room; reported once the link listens.
        ++m_unreported;
        reportWritten();
    }

    void cancel() override
    {
        if (m_cancelled) {
            return;
        }
        m_cancelled = true;
        m_events = {};
        m_backlog.clear();
        m_unsent.clear();
        m_held.clear();
        if (auto other = m_other.lock()) {
            asio::post(other->m_executor, [other] { other->otherEnded(); });
        }
    }

private:
    void reportWritten()
    {
        if (m_unreported == 0 || m_cancelled || !m_opened) {
            return;
        }
        if (auto written = m_events.written) {
            written(std::exchange(m_unreported, 0));
        }
    }

    void arrive(std::vector<std::uint8_t> frame)
    {
        if (m_cancelled) {
            return;
        }
        if (!m_opened) {
            m_backlog.push_back(std::move(frame));
            return;
        }
        if (m_readPaused || !m_held.empty()) {
            m_held.push_back(std::move(frame));
            return;
        }
        take(std::move(frame));
    }

    void take(std::vector<std::uint8_t> frame)
    {
        if (frame.size() > maxFrame()) {
            end(LinkError::badMessage);
            return;
        }
        if (auto deliver = m_events.frame) {
            deliver(std::move(frame));
        }
    }

    void otherEnded()
    {
        if (m_cancelled) {
            return;
        }
        if (!m_opened) {
            m_otherEnded = true;
            return;
        }
        end({});
    }

    void end(std::error_code error)
    {
        if (m_cancelled) {
            return;
        }
        auto ended = std::move(m_events.ended);
        cancel();
        if (ended) {
            ended(error);
        }
    }

    const asio::any_io_executor m_executor;
    std::weak_ptr<MemoryTransport> m_other;
    Events m_events;
    std::deque<std::vector<std::uint8_t>> m_backlog;
    std::deque<std::vector<std::uint8_t>> m_unsent; // written while stopped
    std::deque<std::vector<std::uint8_t>> m_held;   // arrived while reading was paused
    bool m_stopped = false;
    bool m_readPaused = false;
    std::size_t m_unreported = 0; // frames written before the link listened
    bool m_opened = false;
    bool m_cancelled = false;
    bool m_otherEnded = false;
};

} // namespace

MemoryLinkPair makeMemoryLinkPair(const boost::asio::any_io_executor& executor)
{
    auto a = std::make_shared<MemoryTransport>(asio::make_strand(executor));
    auto b = std::make_shared<MemoryTransport>(asio::make_strand(executor));
    a->join(b);
    b->join(a);
    const auto stopper = [](const std::shared_ptr<MemoryTransport>& end) {
        return [weak = std::weak_ptr<MemoryTransport>(end)](bool stopped) {
            if (auto transport = weak.lock()) {
                asio::post(transport->executor(), [transport, stopped] { transport->setStopped(stopped); });
            }
        };
    };
    const auto stopNow = [weak = std::weak_ptr<MemoryTransport>(a)](bool stopped) {
        if (auto transport = weak.lock()) {
            transport->setStopped(stopped);
        }
    };
    return {std::make_shared<Link>(a, Link::Framing::lengthPrefixed, Link::connectedLabel),
            std::make_shared<Link>(b, Link::Framing::lengthPrefixed, Link::acceptedLabel), stopper(a), stopper(b),
            stopNow};
}

} // namespace lw::test
