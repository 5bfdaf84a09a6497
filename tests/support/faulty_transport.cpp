#include "tests/support/faulty_transport.h"

namespace lw::test {
namespace {

class FaultyTransport final : public LinkTransport, public std::enable_shared_from_this<FaultyTransport>
{
public:
    FaultyTransport(std::shared_ptr<LinkTransport> inner, FaultPlan plan, std::shared_ptr<FaultRecord> record)
        : m_inner(std::move(inner)), m_plan(plan), m_record(std::move(record))
    {
    }

    const boost::asio::any_io_executor& executor() const override { return m_inner->executor(); }

    void open(Events events) override
    {
        m_events = std::move(events);
        std::weak_ptr<FaultyTransport> weak = weak_from_this();
        m_inner->open({
            [weak] {
                if (auto self = weak.lock(); self && self->m_events.ready) {
                    self->m_events.ready();
                }
            },
            [weak](std::vector<std::uint8_t> frame) {
                if (auto self = weak.lock()) {
                    self->read(std::move(frame));
                }
            },
            [weak](std::error_code error) {
                if (auto self = weak.lock()) {
                    self->end(error);
                }
            },
            [weak](std::size_t frames) {
                if (auto self = weak.lock(); self && self->m_events.written) {
                    self->m_events.written(frames);
                }
            },
        });
    }

    void write(std::vector<std::uint8_t> frame) override
    {
        if (m_ended) {
            return;
        }
        if (spoil(FaultPlan::Operation::write, frame)) {
            return;
        }
        m_inner->write(std::move(frame));
    }

    void cancel() override
    {
        if (!m_ended) {
            m_record->framesReadAtClose.store(m_record->framesRead.load());
            m_record->closedByOwner.store(true);
        }
        stop();
    }

    std::uint64_t bytesTaken() override { return m_inner->bytesTaken(); }
    bool passesBytesOn() const override { return m_inner->passesBytesOn(); }
    void pauseReading(bool paused) override { m_inner->pauseReading(paused); }
    bool readingPaused() const override { return m_inner->readingPaused(); }

    // The inner transport reads the length headers, so it must know the link's limit.
    void setMaxFrame(std::size_t limit) override
    {
        LinkTransport::setMaxFrame(limit);
        m_inner->setMaxFrame(limit);
    }

private:
    void read(std::vector<std::uint8_t> frame)
    {
        if (m_ended) {
            return;
        }
        // The link's frame limit is set on this decorator; the inner transport has its own.
        if (frame.size() > maxFrame()) {
            end(LinkError::badMessage);
            return;
        }
        if (spoil(FaultPlan::Operation::read, frame)) {
            return;
        }
        m_record->framesRead.fetch_add(1);
        if (m_events.frame) {
            m_events.frame(std::move(frame));
        }
    }

    // True when the operation failed (the connection has ended).
    bool spoil(FaultPlan::Operation kind, std::vector<std::uint8_t>& frame)
    {
        if (m_plan.at == FaultPlan::never ||
            (m_plan.operation != FaultPlan::Operation::any && m_plan.operation != kind)) {
            return false;
        }
        const std::size_t index = m_record->operations.fetch_add(1);
        if (index != m_plan.at) {
            return false;
        }
        m_record->fired.store(true);
        if (m_plan.action == FaultPlan::Action::tamper && !frame.empty()) {
            frame[frame.size() / 2] ^= 0x10;
            return false;
        }
        end(std::make_error_code(std::errc::connection_reset));
        return true;
    }

    void end(std::error_code error)
    {
        if (m_ended) {
            return;
        }
        m_record->setEnded(error);
        auto ended = std::move(m_events.ended);
        stop();
        if (ended) {
            ended(error);
        }
    }

    void stop()
    {
        m_ended = true;
        m_events = {};
        m_inner->cancel();
    }

    const std::shared_ptr<LinkTransport> m_inner;
    const FaultPlan m_plan;
    const std::shared_ptr<FaultRecord> m_record;
    Events m_events;
    bool m_ended = false;
};

} // namespace

std::shared_ptr<LinkTransport> withFault(std::shared_ptr<LinkTransport> inner, FaultPlan plan,
                                         std::shared_ptr<FaultRecord> record)
{
    return std::make_shared<FaultyTransport>(std::move(inner), plan, std::move(record));
}

} // namespace lw::test
