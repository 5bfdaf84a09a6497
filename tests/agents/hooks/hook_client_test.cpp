// The hook client as the agent runs it: the real Lanternwick program started with
// `--hook <event>` and a private XDG_DATA_HOME under /tmp, talking to a hook server (or a bare
// listening socket) made by the test at the socket path that data home gives.

#include "host/agents/hooks/hook_server.h"
#include "host/machine/shell.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class HookClientTest : public ::testing::Test
{
protected:
    void SetUp() override { std::filesystem::create_directory(dataHome / "Lanternwick"); }

    // Runs `Lanternwick --hook <event>` with `input` on its standard input.
    Shell::Result runClient(const std::string& event, const std::string& input)
    {
        Shell::Options options;
        options.input = input;
        options.addedEnvironment = {{"XDG_DATA_HOME", dataHome.path().string()}};
        return Shell::run(LW_APP_PATH, {"--hook", event}, 60s, options);
    }

    test::TempFolder dataHome;
    std::filesystem::path socket = dataHome / "Lanternwick" / "hook.sock";
};

TEST_F(HookClientTest, PrintsAnAnswerHeldForSecondsExactlyAndPassesTheRequestOnUnchanged)
{
    HookServer server({.socketPath = socket});
    std::promise<std::pair<std::string, json>> received;
    std::thread answerer;
    server.setOnRequest([&](std::string event, json payload, HookResponder respond) {
        received.set_value({event, payload});
        // Held well past any short time-out a client might have had.
        answerer = std::thread([respond] {
            std::this_thread::sleep_for(2s);
            respond(std::string(R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest"}} é)"));
        });
    });
    ASSERT_TRUE(server.start());

    const json payload = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls /"}}}, {"cwd", "/w"}};
    const Shell::Result result = runClient("PermissionRequest", payload.dump(2));
    answerer.join();

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\"}} é\n");
    EXPECT_EQ(result.err, "");
    const auto [event, sent] = received.get_future().get();
    EXPECT_EQ(event, "PermissionRequest");
    EXPECT_EQ(sent, payload);
}

TEST_F(HookClientTest, AnUnknownEventIsPassedOnAndAnEmptyAnswerPrintsNothing)
{
    HookServer server({.socketPath = socket});
    std::string event;
    server.setOnRequest([&](std::string e, json, HookResponder respond) {
        event = e;
        respond(std::nullopt);
    });
    ASSERT_TRUE(server.start());

    const Shell::Result result = runClient("Some Future-Event", "{}");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(event, "Some Future-Event");
}

TEST_F(HookClientTest, InputThatIsNotAnObjectEndsQuietlyWithoutConnecting)
{
    // A bare listening socket: any connection would wait in its backlog.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    for (const std::string input : {"", "[]", "not json", "{\"cut\":", "42", "{} {}"}) {
        SCOPED_TRACE(input);
        const Shell::Result result = runClient("Stop", input);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
    EXPECT_EQ(errno, EAGAIN);
    ::close(listener);
}

TEST_F(HookClientTest, NoHostRunningEndsQuietly)
{
    {
        SCOPED_TRACE("no socket file");
        const Shell::Result result = runClient("Stop", "{}");
        EXPECT_EQ(result, (Shell::Result{0, "", ""}));
    }
    {
        SCOPED_TRACE("a stale socket left by a host that ended");
        {
            HookServer gone({.socketPath = socket});
            ASSERT_TRUE(gone.start());
        }
        ASSERT_TRUE(std::filesystem::exists(socket));
        const Shell::Result result = runClient("Stop", "{}");
        EXPECT_EQ(result, (Shell::Result{0, "", ""}));
    }
}

TEST_F(HookClientTest, RefusesASocketPathTooLongForTheAddress)
{
    // A data home so deep that the socket path passes the address's 108 bytes; the cut path
    // would name a socket that is listening.
    // The first folder's name is one letter longer when the cut would end at a separator, so
    // the test holds for any temporary folder's length.
    const auto deepUnder = [&](const std::string& first) {
        std::filesystem::path deep = dataHome.path() / first;
        while (deep.native().size() < 120) {
            deep /= "deeper-folder";
        }
        return deep;
    };
    const auto cutOf = [](const std::filesystem::path& deep) {
        return (deep / "Lanternwick" / "hook.sock").native().substr(0, sizeof(sockaddr_un::sun_path) - 1);
    };
    std::filesystem::path deep = deepUnder("d");
    if (cutOf(deep).back() == '/') {
        deep = deepUnder("dd");
    }
    const std::filesystem::path deepSocket = deep / "Lanternwick" / "hook.sock";
    const std::string cut = cutOf(deep);
    ASSERT_NE(cut.back(), '/');
    std::filesystem::create_directories(std::filesystem::path(cut).parent_path());
    HookServer decoy({.socketPath = cut});
    std::atomic<bool> called = false;
    decoy.setOnRequest([&](std::string, json, HookResponder respond) {
        called = true;
        respond(std::string("wrong host"));
    });
    ASSERT_TRUE(decoy.start());

    Shell::Options options;
    options.input = "{}";
    options.addedEnvironment = {{"XDG_DATA_HOME", deep.string()}};
    const Shell::Result result = Shell::run(LW_APP_PATH, {"--hook", "Stop"}, 60s, options);
    EXPECT_EQ(result, (Shell::Result{0, "", ""}));
    EXPECT_FALSE(called);
}

} // namespace
} // namespace lw
