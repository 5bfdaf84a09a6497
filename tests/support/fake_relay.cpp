#include "tests/support/fake_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

namespace lw::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Message = FakeRelay::Message;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Upgrade requests and push bodies are small; anything bigger is a bug in a test.
constexpr std::size_t maxRequestBody = std::size_t{1} << 20;
// Data sockets carry whole link frames, which may be up to 48 MiB.
constexpr std::size_t maxMessage = std::size_t{64} << 20;
// A client that connects and then says nothing is dropped after this long.
constexpr auto requestTimeout = std::chrono::seconds{10};

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Every "%XX" replaced by its byte; a malformed escape stays as it is.
std::string percentDecode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// One accepted WebSocket, whatever it runs over. Used only on the relay's thread.
class Socket : public std::enable_shared_from_this<Socket>
{
public:
    using MessageHandler = std::function<void(Message)>;
    using EndHandler = std::function<void(std::optional<int> closeCode)>;

    virtual ~Socket() = default;

    // Messages that arrived while there was no message handler wait for one; an end
    // that came before its handler is reported when the handler is set.
    void setHandlers(MessageHandler onMessage, EndHandler onEnd)
    {
        m_onMessage = std::move(onMessage);
        m_onEnd = std::move(onEnd);
        while (m_onMessage && !m_early.empty()) {
            auto message = std::move(m_early.front());
            m_early.pop_front();
            auto handler = m_onMessage;
            handler(std::move(message));
        }
        if (m_ended && m_onEnd) {
            auto handler = std::exchange(m_onEnd, nullptr);
            handler(m_closeCode);
        }
    }

    // Told of the end before the handler, whoever holds the socket; for the record.
    void setEndRecorder(EndHandler recorder) { m_recorder = std::move(recorder); }

    bool ended() const { return m_ended; }

    virtual void send(Message message) = 0;
    virtual void close() = 0; // a clean WebSocket close
    virtual void drop() = 0;  // the TCP connection closed at once

protected:
    void delivered(Message message)
    {
        if (m_onMessage) {
            auto handler = m_onMessage;
            handler(std::move(message));
        } else {
            m_early.push_back(std::move(message));
        }
    }

    void finished(std::optional<int> closeCode)
    {
        if (m_ended) {
            return;
        }
        m_ended = true;
        m_closeCode = closeCode;
        if (m_recorder) {
            m_recorder(closeCode);
        }
        if (m_onEnd) {
            auto handler = std::exchange(m_onEnd, nullptr);
            handler(closeCode);
        }
    }

private:
    MessageHandler m_onMessage;
    EndHandler m_onEnd;
    EndHandler m_recorder;
    std::deque<Message> m_early;
    bool m_ended = false;
    std::optional<int> m_closeCode;
};

template <class Next>
class WsSocket final : public Socket
{
public:
    explicit WsSocket(Next next) : m_ws(std::move(next)) { m_ws.read_message_max(maxMessage); }

    websocket::stream<Next>& ws() { return m_ws; }

    // Reads until the connection ends; the caller keeps the socket alive meanwhile.
    asio::awaitable<void> run()
    {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await m_ws.async_read(buffer, useTuple);
            (void)size;
            if (ec) {
                std::optional<int> code;
                if (ec == websocket::error::closed) {
                    code = m_ws.reason().code;
                }
                finished(code);
                co_return;
            }
            delivered(Message{m_ws.got_binary(), beast::buffers_to_string(buffer.data())});
        }
    }

    void send(Message message) override
    {
        if (ended() || m_closing) {
            return;
        }
        m_outbox.push_back(std::move(message));
        if (!m_writing) {
            m_writing = true;
            asio::co_spawn(m_ws.get_executor(), writeAll(self()), asio::detached);
        }
    }

    void close() override
    {
        if (ended() || m_closing) {
            return;
        }
        m_closing = true;
        asio::co_spawn(m_ws.get_executor(), closeCleanly(self()), asio::detached);
    }

    void drop() override
    {
        boost::system::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_ws).socket().close(ignored);
    }

private:
    std::shared_ptr<WsSocket> self() { return std::static_pointer_cast<WsSocket>(shared_from_this()); }

    static asio::awaitable<void> writeAll(std::shared_ptr<WsSocket> socket)
    {
        while (!socket->m_outbox.empty()) {
            Message message = std::move(socket->m_outbox.front());
            socket->m_outbox.pop_front();
            socket->m_ws.binary(message.binary);
            auto [ec, size] = co_await socket->m_ws.async_write(asio::buffer(message.bytes), useTuple);
            (void)size;
            if (ec) {
                socket->m_outbox.clear();
                break;
            }
        }
        socket->m_writing = false;
    }

    static asio::awaitable<void> closeCleanly(std::shared_ptr<WsSocket> socket)
    {
        auto [ec] = co_await socket->m_ws.async_close(websocket::close_code::normal, useTuple);
        if (ec) {
            socket->drop();
        }
    }

    websocket::stream<Next> m_ws;
    std::deque<Message> m_outbox;
    bool m_writing = false;
    bool m_closing = false;
};

enum class Route
{
    control, // /h/<hostId>
    data,    // /a/<hostId>/<session>
    phone,   // /p/<hostId>/<session>
    none
};

struct Parsed
{
    Route route = Route::none;
    std::string hostId;
    std::string session; // decoded
};

Parsed parseTarget(std::string_view target)
{
    const std::string_view path = target.substr(0, target.find('?'));
    Parsed parsed;
    auto take = [&](std::string_view prefix, Route route, bool withSession) {
        if (path.substr(0, prefix.size()) != prefix) {
            return false;
        }
        std::string_view rest = path.substr(prefix.size());
        if (!withSession) {
            if (rest.empty() || rest.find('/') != std::string_view::npos) {
                return false;
            }
            parsed.hostId = rest;
        } else {
            const auto slash = rest.find('/');
            if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size()) {
                return false;
            }
            parsed.hostId = rest.substr(0, slash);
            parsed.session = percentDecode(rest.substr(slash + 1));
        }
        parsed.route = route;
        return true;
    };
    take("/h/", Route::control, false) || take("/a/", Route::data, true) || take("/p/", Route::phone, true);
    return parsed;
}

// The test-side end of a data socket.
class PipeEnd final : public FakeRelay::DataSocket
{
public:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Message> inbox;
        bool ended = false;
    };

    PipeEnd(asio::any_io_executor executor, std::shared_ptr<Socket> socket, std::string target)
        : m_executor(std::move(executor)), m_socket(socket), m_target(std::move(target))
    {
        socket->setHandlers(
            [state = m_state](Message message) {
                std::lock_guard lock(state->mutex);
                state->inbox.push_back(std::move(message));
                state->changed.notify_all();
            },
            [state = m_state](std::optional<int>) {
                std::lock_guard lock(state->mutex);
                state->ended = true;
                state->changed.notify_all();
            });
    }

    const std::string& target() const override { return m_target; }

    void send(std::string bytes, bool binary) override
    {
        asio::post(m_executor, [socket = m_socket, message = Message{binary, std::move(bytes)}]() mutable {
            if (auto s = socket.lock()) {
                s->send(std::move(message));
            }
        });
    }

    std::optional<Message> receive(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, timeout, [&] { return !m_state->inbox.empty() || m_state->ended; });
        if (m_state->inbox.empty()) {
            return std::nullopt;
        }
        auto message = std::move(m_state->inbox.front());
        m_state->inbox.pop_front();
        return message;
    }

    bool waitEnded(std::chrono::milliseconds timeout) override
    {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return m_state->ended; });
    }

    void close() override
    {
        asio::post(m_executor, [socket = m_socket] {
            if (auto s = socket.lock()) {
                s->close();
            }
        });
    }

private:
    const asio::any_io_executor m_executor;
    const std::weak_ptr<Socket> m_socket;
    const std::string m_target;
    const std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

struct FakeRelay::Impl
{
    explicit Impl(std::optional<Tls> tlsFiles)
    {
        if (tlsFiles) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain_file(tlsFiles->certificate.string());
            tls->use_private_key_file(tlsFiles->key.string(), ssl::context::pem);
        }
        acceptor.emplace(*io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = acceptor->local_endpoint().port();
        asio::co_spawn(*io, acceptLoop(), asio::detached);
        thread = std::thread([this] { io->run(); });
    }

    ~Impl()
    {
        guard.reset();
        io->stop();
        thread.join();
        controls.clear();
        unclaimedData.clear();
        waitingPhones.clear();
        acceptor.reset();
        // Destroys the coroutines still waiting, and with them every socket.
        io.reset();
    }

    // --- shared with the test's threads (under mutex)

    template <class F>
    void update(F&& change)
    {
        std::lock_guard lock(mutex);
        change(seen);
        ++version;
        changed.notify_all();
    }

    template <class F>
    auto onRelayThread(F&& fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(std::forward<F>(fn));
        auto result = task.get_future();
        asio::post(*io, std::move(task));
        return result.get();
    }

    // --- the relay's thread

    asio::awaitable<void> acceptLoop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(useTuple);
            if (ec) {
                if (!acceptor->is_open() || ec == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        if (tls) {
            beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
            beast::get_lowest_layer(stream).expires_after(requestTimeout);
            auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, useTuple);
            if (ec) {
                update([](Seen& s) { ++s.tlsFailures; });
                co_return;
            }
            co_await handle(std::move(stream));
        } else {
            co_await handle(beast::tcp_stream(std::move(socket)));
        }
    }

    template <class Stream>
    asio::awaitable<void> handle(Stream stream)
    {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(maxRequestBody);
        beast::get_lowest_layer(stream).expires_after(requestTimeout);
        auto [ec, size] = co_await http::async_read(stream, buffer, parser, useTuple);
        (void)size;
        if (ec) {
            co_return;
        }
        auto request = parser.release();
        const std::string target(request.target());
        if (websocket::is_upgrade(request)) {
            co_await upgrade(std::move(stream), std::move(request), target);
            co_return;
        }
        if (request.method() == http::verb::post && target == "/push") {
            bool hang = false;
            update([&](Seen& s) {
                s.pushes.push_back(PushRequest{std::string(request.method_string()), target,
                                               std::string(request[http::field::content_type]),
                                               request.body()});
                hang = pushHangs;
            });
            if (hang) {
                beast::get_lowest_layer(stream).expires_never();
                asio::steady_timer never(co_await asio::this_coro::executor,
                                         std::chrono::steady_clock::time_point::max());
                co_await never.async_wait(useTuple);
                co_return;
            }
            co_await respond(stream, request.version(), http::status::ok, "{}");
            co_return;
        }
        co_await respond(stream, request.version(), http::status::not_found, "");
    }

    template <class Stream>
    static asio::awaitable<void> respond(Stream& stream, unsigned version, http::status status,
                                         std::string body)
    {
        http::response<http::string_body> response{status, version};
        response.set(http::field::content_type, "application/json");
        response.keep_alive(false);
        response.body() = std::move(body);
        response.prepare_payload();
        auto [ec, size] = co_await http::async_write(stream, response, useTuple);
        (void)ec;
        (void)size;
        boost::system::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    template <class Stream>
    asio::awaitable<void> upgrade(Stream stream, http::request<http::string_body> request,
                                  const std::string& target)
    {
        const Parsed parsed = parseTarget(target);
        std::size_t index = 0;
        switch (parsed.route) {
        case Route::none:
            co_await respond(stream, request.version(), http::status::not_found, "");
            co_return;
        case Route::control: {
            bool refused = false;
            update([&](Seen& s) {
                refused = refuseControl;
                index = s.controls.size();
                s.controls.push_back(ControlAttempt{
                    target, std::chrono::steady_clock::now(), !refused, false, refused, {}, {}});
            });
            if (refused) {
                co_await respond(stream, request.version(), http::status::service_unavailable, "");
                co_return;
            }
            break;
        }
        case Route::data:
            update([&](Seen& s) {
                index = s.data.size();
                s.data.push_back(DataAttempt{target, parsed.session, false});
            });
            break;
        case Route::phone:
            update([](Seen& s) { ++s.phones; });
            break;
        }

        beast::get_lowest_layer(stream).expires_never();
        auto socket = std::make_shared<WsSocket<Stream>>(std::move(stream));
        auto [ec] = co_await socket->ws().async_accept(request, useTuple);
        if (ec) {
            if (parsed.route == Route::control) {
                update([&](Seen& s) { s.controls[index].ended = true; });
            } else if (parsed.route == Route::data) {
                update([&](Seen& s) { s.data[index].ended = true; });
            }
            co_return;
        }
        switch (parsed.route) {
        case Route::control:
            controlOpened(index, parsed.hostId, socket);
            break;
        case Route::data:
            dataOpened(index, parsed, socket);
            break;
        case Route::phone:
            phoneOpened(parsed, socket);
            break;
        case Route::none:
            break;
        }
        co_await socket->run();
    }

    struct Control
    {
        std::string hostId;
        std::shared_ptr<Socket> socket;
    };

    struct Unclaimed
    {
        std::string hostId;
        std::string target;
        std::shared_ptr<Socket> socket;
    };

    void controlOpened(std::size_t index, const std::string& hostId, const std::shared_ptr<Socket>& socket)
    {
        controls.push_back(Control{hostId, socket});
        update([&](Seen& s) { s.controls[index].open = true; });
        socket->setHandlers(
            [this, index](Message message) {
                update([&](Seen& s) { s.controls[index].received.push_back(std::move(message)); });
            },
            [this, index](std::optional<int> code) {
                update([&](Seen& s) {
                    s.controls[index].ended = true;
                    s.controls[index].closeCode = code;
                });
            });
        for (const auto& [key, phones] : waitingPhones) {
            if (key.first == hostId && !phones.empty()) {
                announce(*socket, key.second);
            }
        }
    }

    void dataOpened(std::size_t index, const Parsed& parsed, const std::shared_ptr<Socket>& socket)
    {
        socket->setEndRecorder(
            [this, index](std::optional<int>) { update([&](Seen& s) { s.data[index].ended = true; }); });
        auto waiting = waitingPhones.find({parsed.hostId, parsed.session});
        if (waiting != waitingPhones.end() && !waiting->second.empty()) {
            auto phone = waiting->second.front();
            waiting->second.pop_front();
            join(phone, socket);
            return;
        }
        std::string target;
        {
            std::lock_guard lock(mutex);
            target = seen.data[index].target;
        }
        unclaimedData[parsed.session].push_back(Unclaimed{parsed.hostId, std::move(target), socket});
        update([](Seen&) {});
    }

    void phoneOpened(const Parsed& parsed, const std::shared_ptr<Socket>& socket)
    {
        auto& unclaimed = unclaimedData[parsed.session];
        for (auto it = unclaimed.begin(); it != unclaimed.end(); ++it) {
            if (it->hostId == parsed.hostId && !it->socket->ended()) {
                auto host = it->socket;
                unclaimed.erase(it);
                join(socket, host);
                return;
            }
        }
        const std::pair<std::string, std::string> key{parsed.hostId, parsed.session};
        waitingPhones[key].push_back(socket);
        // A phone that leaves before its host arrives is forgotten; its early messages
        // wait in the socket until then.
        socket->setHandlers(nullptr, [this, key, raw = socket.get()](std::optional<int>) {
            auto& phones = waitingPhones[key];
            for (auto it = phones.begin(); it != phones.end(); ++it) {
                if (it->get() == raw) {
                    phones.erase(it);
                    break;
                }
            }
        });
        for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
            if (it->hostId == parsed.hostId && !it->socket->ended()) {
                announce(*it->socket, parsed.session);
                break;
            }
        }
    }

    static void announce(Socket& control, const std::string& session)
    {
        nlohmann::json open = {{"open", session}};
        control.send(Message{false, open.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }

    static void join(const std::shared_ptr<Socket>& a, const std::shared_ptr<Socket>& b)
    {
        auto forward = [](std::weak_ptr<Socket> to) {
            return [to](Message message) {
                if (auto s = to.lock()) {
                    s->send(std::move(message));
                }
            };
        };
        auto closeOther = [](std::weak_ptr<Socket> to) {
            return [to](std::optional<int>) {
                if (auto s = to.lock()) {
                    s->close();
                }
            };
        };
        a->setHandlers(forward(b), closeOther(b));
        b->setHandlers(forward(a), closeOther(a));
    }

    std::shared_ptr<DataSocket> claim(const std::string& session)
    {
        auto found = unclaimedData.find(session);
        if (found == unclaimedData.end() || found->second.empty()) {
            return nullptr;
        }
        auto entry = std::move(found->second.front());
        found->second.pop_front();
        return std::make_shared<PipeEnd>(io->get_executor(), entry.socket, entry.target);
    }

    std::shared_ptr<Socket> newestOpenControl()
    {
        for (auto it = controls.rbegin(); it != controls.rend(); ++it) {
            if (!it->socket->ended()) {
                return it->socket;
            }
        }
        return nullptr;
    }

    std::optional<asio::io_context> io{std::in_place, 1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io->get_executor()};
    std::optional<ssl::context> tls;
    std::optional<tcp::acceptor> acceptor;
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Seen seen;
    std::uint64_t version = 0;
    bool refuseControl = false;
    bool pushHangs = false;

    // The relay's thread only.
    std::vector<Control> controls;                              // opened ones, oldest first
    std::map<std::string, std::deque<Unclaimed>> unclaimedData; // by decoded session id
    std::map<std::pair<std::string, std::string>, std::deque<std::shared_ptr<Socket>>> waitingPhones;
};

FakeRelay::FakeRelay(std::optional<Tls> tls) : m_impl(std::make_unique<Impl>(std::move(tls))) {}

FakeRelay::~FakeRelay() = default;

std::uint16_t FakeRelay::port() const
{
    return m_impl->port;
}

std::string FakeRelay::baseUrl() const
{
    return std::string(m_impl->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeRelay::phoneUrl(std::string_view hostId, std::string_view session) const
{
    return baseUrl() + "/p/" + std::string(hostId) + "/" + std::string(session);
}

FakeRelay::Seen FakeRelay::seen() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->seen;
}

bool FakeRelay::waitFor(const std::function<bool(const Seen&)>& predicate,
                        std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, timeout, [&] { return predicate(m_impl->seen); });
}

void FakeRelay::setRefuseControl(bool refuse)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->refuseControl = refuse;
}

void FakeRelay::setPushHangs(bool hang)
{
    std::lock_guard lock(m_impl->mutex);
    m_impl->pushHangs = hang;
}

bool FakeRelay::sendToHost(Message message)
{
    return m_impl->onRelayThread([&] {
        auto control = m_impl->newestOpenControl();
        if (!control) {
            return false;
        }
        control->send(std::move(message));
        return true;
    });
}

bool FakeRelay::dropControl()
{
    return m_impl->onRelayThread([&] {
        auto control = m_impl->newestOpenControl();
        if (!control) {
            return false;
        }
        control->drop();
        return true;
    });
}

std::shared_ptr<FakeRelay::DataSocket> FakeRelay::waitForDataSocket(std::string_view session,
                                                                    std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string key(session);
    for (;;) {
        std::uint64_t before = 0;
        {
            std::lock_guard lock(m_impl->mutex);
            before = m_impl->version;
        }
        if (auto claimed = m_impl->onRelayThread([&] { return m_impl->claim(key); })) {
            return claimed;
        }
        std::unique_lock lock(m_impl->mutex);
        if (!m_impl->changed.wait_until(lock, deadline, [&] { return m_impl->version != before; })) {
            return nullptr;
        }
    }
}

} // namespace lw::test
