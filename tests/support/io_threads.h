#pragma once

// An io_context run by a few threads of its own, for tests of asynchronous network code.
// Objects using it must be destroyed before it (declare it first).

#include "platform/dispatch.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace lw::nettest {

class IoThreads
{
public:
    explicit IoThreads(int threads = 2) : m_guard(boost::asio::make_work_guard(m_io))
    {
        for (int i = 0; i < threads; ++i) {
            m_threads.emplace_back([this] { m_io.run(); });
        }
    }

    ~IoThreads()
    {
        m_guard.reset();
        m_io.stop();
        for (auto& thread : m_threads) {
            thread.join();
        }
        // Work its handlers handed to the main queue (a peer's admission, say) may still hold
        // this context's timers and sockets: it runs, and lets them go, while the context exists.
        Queue::main().sync([] {});
    }

    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    boost::asio::any_io_executor executor() { return m_io.get_executor(); }

private:
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_guard;
    std::vector<std::thread> m_threads;
};

} // namespace lw::nettest
