// The hook socket alone: real unix sockets in a short private folder under /tmp (the tests'
// shared home lies deep in the build tree, past what a socket address holds), raw clients written
// here, and a handler that records what it was given.

#include "host/agents/hooks/hook_server.h"
#include "tests/support/temp_folder.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Long enough for any of these exchanges on a loaded machine; a guard against hanging, not a
// speed target.
constexpr auto patience = 30s;

// A blocking client socket, connected to `path`.
class RawClient
{
public:
    explicit RawClient(const std::filesystem::path& path) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        connected = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void endSending() { ::shutdown(m_fd, SHUT_WR); }
    // Everything until the server closes the connection.
    std::string readToEnd()
    {
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }
    void close()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    bool connected = false;

private:
    int m_fd;
};

// What the handler was given, in arrival order, with the responders kept for the test to use.
struct Recorder
{
    struct Call
    {
        std::string event;
        json payload;
        std::optional<HookResponder> respond;
    };

    HookServer::OnRequest handler()
    {
        return [this](std::string event, json payload, HookResponder respond) {
            std::lock_guard guard(lock);
            calls.push_back({std::move(event), std::move(payload), respond});
            if (immediate) {
                respond(*immediate);
            }
            changed.notify_all();
        };
    }

    // Waits for the n-th call (1-based) and returns a copy of it.
    Call waitFor(std::size_t n)
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, patience, [&] { return calls.size() >= n; });
        if (calls.size() < n) {
            ADD_FAILURE() << "the handler was not called " << n << " times";
            return {};
        }
        return calls[n - 1];
    }

    std::size_t count()
    {
        std::lock_guard guard(lock);
        return calls.size();
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Call> calls;
    // When set, every request is answered at once with this.
    std::optional<std::optional<std::string>> immediate;
};

class HookServerTest : public ::testing::Test
{
protected:
    std::unique_ptr<HookServer> startServer(HookServer::Options options = {})
    {
        if (options.socketPath.empty()) {
            options.socketPath = socket;
        }
        auto server = std::make_unique<HookServer>(options);
        server->setOnRequest(recorder.handler());
        EXPECT_TRUE(server->start());
        return server;
    }

    test::TempFolder folder;
    std::filesystem::path socket = folder / "hook.sock";
    Recorder recorder;
};

TEST(HookRequestReading, TakesTheFirstNonEmptyLineAsAnObjectWithEventAndPayload)
{
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    struct Case
    {
        const char* name;
        std::string received;
        std::optional<std::string> event; // absent: refused
    };
    const std::vector<Case> cases = {
        {"compact line", R"({"event":"Stop","payload":{"a":1}})" "\n", "Stop"},
        {"more data after the line", "{\"event\":\"Stop\",\"payload\":{}}\n{\"event\":\"Other\",\"payload\":{}}\n",
         "Stop"},
        {"leading line feeds", "\n\n{\"event\":\"Notification\",\"payload\":{}}\n", "Notification"},
        {"no line feed at the end", R"({"event":"X","payload":{}})", "X"},
        {"an object cut at its line feed", "{ \"x\": [1],\r\n", std::nullopt},
        {"spaced object on one line", " { \"payload\" : { } , \"event\" : \"E\" , \"x\" : null } \r\n", "E"},
        {"payload an array", R"({"event":"Stop","payload":[]})" "\n", std::nullopt},
        {"payload missing", R"({"event":"Stop"})" "\n", std::nullopt},
        {"event a number", R"({"event":1,"payload":{}})" "\n", std::nullopt},
        {"top level an array", R"([{"event":"Stop","payload":{}}])" "\n", std::nullopt},
        {"not JSON", "hello\n", std::nullopt},
        {"cut short", R"({"event":"Stop","payload":{)", std::nullopt},
        {"nothing but line feeds", "\n\n", std::nullopt},
        {"nothing", "", std::nullopt},
        {"invalid UTF-8", "{\"event\":\"Stop\",\"payload\":{\"s\":\"\xff\"}}\n", std::nullopt},
        {"nested past the limit", "{\"event\":\"S\",\"payload\":{\"d\":" + deep + "}}\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = readHookRequest(c.received);
        ASSERT_EQ(request.has_value(), c.event.has_value());
        if (request) {
            EXPECT_EQ(request->event, *c.event);
            EXPECT_TRUE(request->payload.is_object());
        }
    }
}

TEST(HookRequestReading, DepthIsCountedOutsideStringsOnly)
{
    const std::string within = std::string(256, '[') + std::string(256, ']');
    EXPECT_TRUE(jsonDepthWithin(within, 256));
    EXPECT_FALSE(jsonDepthWithin("[" + within + "]", 256));
    EXPECT_TRUE(jsonDepthWithin("[\"" + std::string(1000, '[') + "\\\"[[[\"]", 2));
}

TEST_F(HookServerTest, ReplacesAStaleFileWithASocketOnlyItsOwnerMayUse)
{
    test::writeFile(socket, "left over from an earlier run");
    const auto server = startServer();
    struct stat info{};
    ASSERT_EQ(::lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(server->socketPath(), socket);
}

TEST_F(HookServerTest, RefusesAPathLongerThanASocketAddressRatherThanCuttingIt)
{
    const std::filesystem::path longPath = folder / (std::string(120, 'x') + ".sock");
    HookServer server({.socketPath = longPath});
    EXPECT_FALSE(server.start());
    // The cut path would have named this file.
    const std::string cut = longPath.native().substr(0, sizeof(sockaddr_un::sun_path) - 1);
    EXPECT_FALSE(std::filesystem::exists(cut));
}

TEST_F(HookServerTest, HandsOverOneRequestAndSendsTheAnswerWithALineFeed)
{
    const auto server = startServer();
    RawClient client(socket);
    ASSERT_TRUE(client.connected);
    client.send(R"({"event":"PermissionRequest","payload":{"tool_name":"Bash","cwd":"/w"}})" "\ntrailing junk");
    const Recorder::Call call = recorder.waitFor(1);
    EXPECT_EQ(call.event, "PermissionRequest");
    EXPECT_EQ(call.payload, json({{"tool_name", "Bash"}, {"cwd", "/w"}}));
    (*call.respond)(std::string(R"({"hookSpecificOutput":{}})"));
    (*call.respond)(std::string("second answer, ignored"));
    EXPECT_EQ(client.readToEnd(), "{\"hookSpecificOutput\":{}}\n");
}

TEST_F(HookServerTest, AnswersEachRequestOrClosesWithNothing)
{
    struct Case
    {
        const char* name;
        std::string sent;
        std::optional<std::string> answer; // what the handler gives
        std::string expected;              // what the client reads
        bool handled;
    };
    const std::vector<Case> cases = {
        {"no line feed, client closes its side", R"({"event":"Stop","payload":{}})", "A", "A\n", true},
        {"empty answer", "{\"event\":\"Stop\",\"payload\":{}}\n", std::nullopt, "", true},
        {"an empty answer is still a line", "{\"event\":\"Stop\",\"payload\":{}}\n", "", "\n", true},
        {"payload an array", "{\"event\":\"Stop\",\"payload\":[]}\n", "A", "", false},
        {"event a number", "{\"event\":7,\"payload\":{}}\n", "A", "", false},
        {"nothing sent", "", "A", "", false},
    };
    const auto server = startServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.immediate = c.answer;
        const std::size_t before = recorder.count();
        RawClient client(socket);
        ASSERT_TRUE(client.connected);
        client.send(c.sent);
        client.endSending();
        EXPECT_EQ(client.readToEnd(), c.expected);
        EXPECT_EQ(recorder.count(), before + (c.handled ? 1 : 0));
    }
}

TEST_F(HookServerTest, ServesTwoClientsAtOnceEachWithItsOwnAnswer)
{
    const auto server = startServer();
    RawClient first(socket);
    RawClient second(socket);
    first.send("{\"event\":\"First\",\"payload\":{}}\n");
    const auto one = recorder.waitFor(1);
    second.send("{\"event\":\"Second\",\"payload\":{}}\n");
    const auto two = recorder.waitFor(2);
    // The first is still held while the second is answered.
    (*two.respond)(std::string("for " + two.event));
    EXPECT_EQ(second.readToEnd(), "for Second\n");
    (*one.respond)(std::string("for " + one.event));
    EXPECT_EQ(first.readToEnd(), "for First\n");
}

TEST_F(HookServerTest, SilenceEndsTheRequestAndWhatArrivedIsJudged)
{
    const auto server = startServer({.socketPath = {}, .silence = 200ms});
    recorder.immediate = std::optional<std::string>("judged");
    {
        // A whole object without its line feed, the client still there.
        RawClient client(socket);
        client.send(R"({"event":"Stop","payload":{}})");
        EXPECT_EQ(client.readToEnd(), "judged\n");
    }
    {
        RawClient client(socket);
        client.send(R"({"event":"Stop","payl)");
        EXPECT_EQ(client.readToEnd(), "");
    }
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(HookServerTest, StopsReadingPastFourMebibytesAndJudgesWhatArrived)
{
    // Silence would take a minute: only the size can end this request.
    const auto server = startServer({.socketPath = {}, .silence = 60s});
    recorder.immediate = std::optional<std::string>("big");
    std::string request = R"({"event":"Stop","payload":{}})";
    request.resize(4 * 1024 * 1024 + 1, ' ');
    RawClient client(socket);
    client.send(request);
    EXPECT_EQ(client.readToEnd(), "big\n");
}

TEST_F(HookServerTest, ReportsAClientThatHangsUpWhileHeldAndSurvivesALateAnswer)
{
    const auto server = startServer();
    std::promise<void> hungUp;
    {
        RawClient client(socket);
        client.send("{\"event\":\"PermissionRequest\",\"payload\":{}}\n");
        const auto call = recorder.waitFor(1);
        call.respond->onHangUp([&] { hungUp.set_value(); });
    }
    ASSERT_EQ(hungUp.get_future().wait_for(patience), std::future_status::ready);

    // Registering after the hang-up reports at once.
    bool reportedAtOnce = false;
    recorder.calls[0].respond->onHangUp([&] { reportedAtOnce = true; });
    EXPECT_TRUE(reportedAtOnce);

    // The answer to the client that left goes nowhere, and the server keeps serving.
    (*recorder.calls[0].respond)(std::string("too late"));
    recorder.immediate = std::optional<std::string>("next");
    RawClient next(socket);
    next.send("{\"event\":\"Stop\",\"payload\":{}}\n");
    EXPECT_EQ(next.readToEnd(), "next\n");
}

TEST_F(HookServerTest, AnAnsweredRequestIsNeverReportedAsAHangUp)
{
    const auto server = startServer();
    bool reported = false;
    RawClient client(socket);
    client.send("{\"event\":\"Stop\",\"payload\":{}}\n");
    const auto call = recorder.waitFor(1);
    call.respond->onHangUp([&] { reported = true; });
    (*call.respond)(std::string("done"));
    EXPECT_EQ(client.readToEnd(), "done\n");
    client.close();
    // A later registration is dropped too.
    call.respond->onHangUp([&] { reported = true; });
    EXPECT_FALSE(reported);
}

TEST_F(HookServerTest, ARequestWithoutAHandlerIsClosedWithoutAnAnswer)
{
    HookServer server({.socketPath = socket});
    ASSERT_TRUE(server.start());
    RawClient client(socket);
    client.send("{\"event\":\"Stop\",\"payload\":{}}\n");
    EXPECT_EQ(client.readToEnd(), "");
}

} // namespace
} // namespace lw
