#include "host/agents/hooks/hook_server.h"

#include "platform/dispatch.h"
#include "platform/file_error.h"
#include "platform/paths.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <future>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace lw {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::size_t readSize = 65536;
constexpr int listenBacklog = 16;
// A failed accept (out of descriptors, say) is tried again after this pause rather than at once.
constexpr std::chrono::milliseconds acceptPause{100};

} // namespace

std::filesystem::path hookSocketPath()
{
    return appFolderPath() / "hook.sock";
}

bool jsonDepthWithin(std::string_view text, int limit)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped character cannot end the string
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<HookRequest> readHookRequest(std::string_view received)
{
    std::string_view line;
    std::size_t start = 0;
    while (start < received.size() && line.empty()) {
        std::size_t end = received.find('\n', start);
        if (end == std::string_view::npos) {
            end = received.size();
        }
        line = received.substr(start, end - start);
        start = end + 1;
    }
    if (line.empty() || !jsonDepthWithin(line, hookJsonDepthLimit)) {
        return std::nullopt;
    }
    nlohmann::json object = nlohmann::json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) { // also a text that did not decode (discarded)
        return std::nullopt;
    }
    const auto event = object.find("event");
    const auto payload = object.find("payload");
    if (event == object.end() || !event->is_string() || payload == object.end() || !payload->is_object()) {
        return std::nullopt;
    }
    return HookRequest{event->get<std::string>(), std::move(*payload)};
}

std::string hookRequestLine(const HookRequest& request)
{
    const nlohmann::json object = {{"event", request.event}, {"payload", request.payload}};
    return object.dump() + '\n';
}

// One accepted connection: read on its own strand, then held by its responders until answered.
struct HookResponder::Connection : std::enable_shared_from_this<HookResponder::Connection>
{
    Connection(const asio::any_io_executor& strand, std::weak_ptr<HookServer::State> owner)
        : socket(strand), timer(strand), server(std::move(owner))
    {
    }

    void readMore();
    void judge();
    void watchForHangUp();
    void send(std::optional<std::string> answer);
    void close()
    {
        boost::system::error_code ignored;
        socket.shutdown(Local::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // On the strand.
    Local::socket socket;
    asio::steady_timer timer;
    std::weak_ptr<HookServer::State> server;
    std::array<char, readSize> buffer{};
    std::string received;
    std::uint64_t readNumber = 0;
    bool endedByClient = false;
    std::string answer;
    std::int32_t peerPid = 0; // set before the first read, then only read

    // Any thread.
    std::mutex lock;
    bool answered = false;
    bool hungUp = false;
    std::function<void()> onHangUp;
};

struct HookServer::State : std::enable_shared_from_this<HookServer::State>
{
    explicit State(Options serverOptions)
        : options(std::move(serverOptions)), strand(asio::make_strand(ioContext())), acceptor(strand), pause(strand)
    {
    }

    void accept();

    Options options;
    std::filesystem::path path;
    asio::strand<asio::io_context::executor_type> strand;
    Local::acceptor acceptor; // on strand
    asio::steady_timer pause; // on strand
    bool started = false;

    // Held while the handler runs, so the server's end waits for a call in progress.
    std::mutex handlerLock;
    OnRequest handler;
};

void HookResponder::Connection::readMore()
{
    const std::uint64_t number = ++readNumber;
    const std::chrono::milliseconds silence = [&] {
        auto s = server.lock();
        return s ? s->options.silence : std::chrono::milliseconds{0};
    }();
    timer.expires_after(silence);
    timer.async_wait([self = shared_from_this(), number](boost::system::error_code ec) {
        // A read that completed while this expiry was already queued moved the number on.
        if (!ec && number == self->readNumber) {
            boost::system::error_code ignored;
            self->socket.cancel(ignored);
        }
    });
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                           std::size_t n) {
        ++self->readNumber;
        self->timer.cancel();
        if (ec || n == 0) {
            // End of input is the client closing its side; an error or the silence ends it too.
            self->endedByClient = ec == asio::error::eof;
            self->judge();
            return;
        }
        const std::size_t before = self->received.size();
        self->received.append(self->buffer.data(), n);
        auto owner = self->server.lock();
        const std::size_t limit = owner ? owner->options.requestLimit : 0;
        if (self->received.find('\n', before) != std::string::npos || self->received.size() > limit) {
            self->judge();
            return;
        }
        self->readMore();
    });
}

void HookResponder::Connection::judge()
{
    std::optional<HookRequest> request = readHookRequest(received);
    std::string().swap(received);
    auto state = server.lock();
    if (!request || !state) {
        close();
        return;
    }
    {
        std::lock_guard guard(state->handlerLock);
        if (!state->handler) {
            close();
            return;
        }
        state->handler(std::move(request->event), std::move(request->payload),
                       HookResponder(shared_from_this()));
    }
    if (!endedByClient) {
        watchForHangUp();
    }
}

void HookResponder::Connection::watchForHangUp()
{
    {
        std::lock_guard guard(lock);
        if (answered) {
            return;
        }
    }
    // Bytes after the request line are ignored; the read only waits for the end of the connection.
    socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](boost::system::error_code ec,
                                                                           std::size_t n) {
        if (ec == asio::error::operation_aborted) {
            return; // the answer closed the connection
        }
        if (!ec && n > 0) {
            self->watchForHangUp();
            return;
        }
        std::function<void()> report;
        {
            std::lock_guard guard(self->lock);
            if (self->answered || self->hungUp) {
                return;
            }
            self->hungUp = true;
            report = std::move(self->onHangUp);
        }
        if (report) {
            report();
        }
    });
}

void HookResponder::Connection::send(std::optional<std::string> reply)
{
    if (!reply) {
        close();
        return;
    }
    answer = std::move(*reply);
    answer.push_back('\n');
    // One write of the whole answer; Asio sends with MSG_NOSIGNAL, so a client that left gives
    // an error here and never a SIGPIPE.
    asio::async_write(socket, asio::buffer(answer),
                      [self = shared_from_this()](boost::system::error_code, std::size_t) { self->close(); });
}

HookResponder::HookResponder(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

void HookResponder::operator()(std::optional<std::string> answer) const
{
    {
        std::lock_guard guard(m_connection->lock);
        if (m_connection->answered) {
            return;
        }
        m_connection->answered = true;
        m_connection->onHangUp = nullptr;
    }
    asio::post(m_connection->socket.get_executor(),
               [connection = m_connection, answer = std::move(answer)]() mutable {
                   connection->send(std::move(answer));
               });
}

std::int32_t HookResponder::peerPid() const
{
    return m_connection->peerPid;
}

void HookResponder::onHangUp(std::function<void()> fn) const
{
    {
        std::lock_guard guard(m_connection->lock);
        if (m_connection->answered) {
            return;
        }
        if (!m_connection->hungUp) {
            m_connection->onHangUp = std::move(fn);
            return;
        }
    }
    fn();
}

void HookServer::State::accept()
{
    if (!acceptor.is_open()) {
        return;
    }
    // Each connection gets a strand of its own, on the I/O pool's threads in turn.
    auto connection = std::make_shared<HookResponder::Connection>(asio::make_strand(nextIoContext()),
                                                                 weak_from_this());
    acceptor.async_accept(connection->socket, [weak = weak_from_this(), connection](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self || ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
            return;
        }
        if (ec) {
            self->pause.expires_after(acceptPause);
            self->pause.async_wait([weak](boost::system::error_code waitError) {
                auto again = weak.lock();
                if (again && !waitError) {
                    again->accept();
                }
            });
            return;
        }
        // Who called: the kernel's word for the client's process, which leads to its agent.
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(connection->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
            size == sizeof peer) {
            connection->peerPid = peer.pid;
        }
        asio::post(connection->socket.get_executor(), [connection] { connection->readMore(); });
        self->accept();
    });
}

HookServer::HookServer() : HookServer(Options{}) {}

HookServer::HookServer(Options options) : m_state(std::make_shared<State>(std::move(options))) {}

HookServer::~HookServer()
{
    {
        std::lock_guard guard(m_state->handlerLock);
        m_state->handler = nullptr;
    }
    if (!m_state->started) {
        return;
    }
    auto stopped = std::make_shared<std::promise<void>>();
    auto done = stopped->get_future();
    asio::post(m_state->strand, [state = m_state, stopped] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
        state->pause.cancel();
        stopped->set_value();
    });
    if (!isIoThread()) {
        done.wait();
    }
}

void HookServer::setOnRequest(OnRequest onRequest)
{
    std::lock_guard guard(m_state->handlerLock);
    m_state->handler = std::move(onRequest);
}

bool HookServer::start()
{
    State& state = *m_state;
    if (state.started) {
        return false;
    }
    state.path = state.options.socketPath;
    if (state.path.empty()) {
        try {
            state.path = appFolder() / "hook.sock";
        } catch (const FileError&) {
            return false;
        }
    }
    ::unlink(state.path.c_str()); // a stale socket from an earlier run; a failure shows at bind

    // A path that does not fit the address is refused: cutting it would bind another file.
    if (state.path.native().size() + 1 > sizeof(sockaddr_un::sun_path)) {
        return false;
    }
    boost::system::error_code ec;
    state.acceptor.open(Local(), ec);
    if (ec) {
        return false;
    }
    // The socket file is made by bind with the process's umask; a private umask around it means
    // no other user can connect in the moment before the mode is set. umask is process-wide, so
    // files other threads create meanwhile only come out more private.
    const mode_t previous = ::umask(0077);
    state.acceptor.bind(Local::endpoint(state.path.native()), ec);
    ::umask(previous);
    if (!ec) {
        state.acceptor.listen(listenBacklog, ec);
    }
    if (!ec && ::chmod(state.path.c_str(), 0600) != 0) {
        ec.assign(errno, boost::system::system_category());
    }
    if (ec) {
        boost::system::error_code ignored;
        state.acceptor.close(ignored);
        return false;
    }
    state.started = true;
    asio::post(state.strand, [state = m_state] { state->accept(); });
    return true;
}

const std::filesystem::path& HookServer::socketPath() const
{
    return m_state->path;
}

} // namespace lw
