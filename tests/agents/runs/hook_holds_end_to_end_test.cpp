// A held approval from the agent's side to the phone and back: the real `Lanternwick --hook
// PermissionRequest` started as the agent starts it, the real agent hub inside a whole host, and a
// paired phone subscribed to the runs that answers. Also who counts as a phone that can be
// reached, as the host server tells the hub.

#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/hook_holds.h"
#include "host/agents/hooks/hook_settings.h"
#include "host/server/push_sender.h"
#include "tests/support/host_fixture.h"
#include "tests/support/host_phone.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::HostFixture;
using test::HostPhone;
using test::PhoneConnection;

TEST(HookHoldsReach, APhoneCountsWhenConnectedOrRegisteredForPushes)
{
    HostFixture host;
    EXPECT_TRUE(host.agents->started());
    EXPECT_FALSE(host.agents->phoneReachable());

    // A push target alone.
    host.context().push->setTarget("device-1", PushTarget{Data{1, 2, 3}, "production", false});
    EXPECT_TRUE(host.agents->phoneReachable());
    host.context().push->dropTarget("device-1");
    EXPECT_FALSE(host.agents->phoneReachable());

    // A connected phone alone.
    HostPhone phone;
    auto connection = phone.connect(host.port(), {host.hostKey(), host.startPairing()});
    ASSERT_TRUE(connection) << phone.error.message();
    EXPECT_TRUE(host.agents->phoneReachable());
    host.context().push->setTarget("device-1", PushTarget{Data{1, 2, 3}, "production", false});
    EXPECT_TRUE(host.agents->phoneReachable());
    connection->close();
    host.context().push->dropTarget("device-1");
    for (int i = 0; i < 400 && host.agents->phoneReachable(); ++i) {
        std::this_thread::sleep_for(25ms); // the server lets the connection go on its own thread
    }
    EXPECT_FALSE(host.agents->phoneReachable());

    // The approval wait is the stored setting, as stored.
    EXPECT_EQ(host.agents->approvalWaitSetting(), std::nullopt);
    host.context().defaults->setDouble("approvalWaitSeconds", 60);
    EXPECT_EQ(host.agents->approvalWaitSetting(), 60.0);
    host.context().defaults->setString("approvalWaitSeconds", "abc");
    EXPECT_EQ(host.agents->approvalWaitSetting(), std::nullopt);
}

// The hook client as a child whose standard input the test writes and which it may kill.
class HookClientProcess
{
public:
    HookClientProcess(const std::filesystem::path& dataHome, const std::string& input)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        // Made before the fork: the child of a threaded process may only exec.
        std::vector<std::string> variables{"XDG_DATA_HOME=" + dataHome.string()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view variable = *entry;
            const auto name = variable.substr(0, variable.find('='));
            if (name != "XDG_DATA_HOME" && name != "DISPLAY" && name != "WAYLAND_DISPLAY") {
                variables.emplace_back(variable);
            }
        }
        std::vector<char*> envp;
        for (auto& variable : variables) {
            envp.push_back(variable.data());
        }
        envp.push_back(nullptr);
        const char* argv[] = {"Lanternwick", "--hook", "PermissionRequest", nullptr};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execve(LW_APP_PATH, const_cast<char* const*>(argv), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_out = out[0];
        std::string_view rest = input;
        while (!rest.empty()) {
            const ssize_t n = ::write(in[1], rest.data(), rest.size());
            if (n <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(in[1]);
        m_output = std::async(std::launch::async, [fd = m_out] {
            std::string bytes;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    return bytes;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        });
    }
    ~HookClientProcess()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_output.valid()) {
            m_output.wait();
        }
        ::close(m_out);
    }
    HookClientProcess(const HookClientProcess&) = delete;
    HookClientProcess& operator=(const HookClientProcess&) = delete;

    // What it printed, and its exit status, once it ended.
    std::pair<std::string, int> result()
    {
        const std::string printed = m_output.get();
        return {printed, wait()};
    }

    void kill() const { ::kill(m_pid, SIGKILL); }

private:
    int wait()
    {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::future<std::string> m_output;
};

class HookHoldsEndToEnd : public ::testing::Test
{
protected:
    HookHoldsEndToEnd()
    {
        folder = std::filesystem::canonical(work.path()).string();
        work.write(".claude/projects/-w/sess-e2e.jsonl",
                   json{{"type", "user"},
                        {"cwd", folder},
                        {"uuid", "u1"},
                        {"timestamp", "2025-06-01T10:00:00Z"},
                        {"message", {{"role", "user"}, {"content", "Ship the release"}}}}
                           .dump() +
                       "\n");
        std::filesystem::create_directory(dataHome / "Lanternwick", ec);
        ::chmod((dataHome / "Lanternwick").c_str(), 0700);

        LocalAgentHub::Options options;
        options.home = work.path().string();
        options.hooks.socketPath = dataHome / "Lanternwick" / "hook.sock";
        options.interval = std::chrono::hours{1};
        options.addAllowRule = [lock = work / "settings.lock"](const std::string& tool,
                                                               const std::optional<std::string>& command,
                                                               const std::string& cwd) {
            return ClaudeHooks({.executable = "/bin/true", .lockFile = lock}).addAllowRule(tool, command, cwd);
        };
        hub = LocalAgentHub::make(std::move(options));
        HostFixture::Config config;
        config.agentHub = hub;
        host = std::make_unique<HostFixture>(std::move(config));
        connection = phone.connect(host->port(), {host->hostKey(), host->startPairing()});
        if (connection) {
            connection->subscribe({Topic::runs});
        }
    }

    // The needs-you events the phone got so far.
    std::vector<lw::Run> needsYou() const
    {
        std::vector<lw::Run> runs;
        for (const auto& event : connection->events()) {
            if (const auto* e = std::get_if<EventCase::NeedsYou>(&event)) {
                runs.push_back(e->_0);
            }
        }
        return runs;
    }

    bool waitNeedsYou(std::size_t count) const
    {
        for (int i = 0; i < 800; ++i) {
            if (needsYou().size() >= count) {
                return true;
            }
            connection->waitEvents(connection->events().size() + 1, 25ms);
        }
        return false;
    }

    std::string request(const std::string& command) const
    {
        return json{{"session_id", "sess-e2e"},
                    {"hook_event_name", "PermissionRequest"},
                    {"cwd", folder},
                    {"tool_name", "Bash"},
                    {"tool_input", {{"command", command}, {"description", "Run " + command}}}}
            .dump();
    }

    std::error_code ec;
    test::TempFolder work;
    test::TempFolder dataHome;
    std::string folder;
    std::shared_ptr<LocalAgentHub> hub;
    std::unique_ptr<HostFixture> host;
    HostPhone phone;
    std::unique_ptr<PhoneConnection> connection;
};

TEST_F(HookHoldsEndToEnd, ThePhoneAnswersWhatTheAgentAsked)
{
    ASSERT_TRUE(connection) << phone.error.message();
    using C = Decision::Choice;
    struct Case
    {
        std::string command;
        Decision decision;
        std::string printed;
    };
    const Case cases[] = {
        {"make", {C::allow, std::nullopt, std::nullopt},
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
        {"git status --short", {C::allowAlways, std::nullopt, std::nullopt},
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})"},
        {"rm -rf build", {C::deny, "keep the build", std::nullopt},
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user denied this from their phone: keep the build"}}})"},
        {"ls", {C::answer, std::nullopt, "Use the docs folder"},
         R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user answered from their phone: Use the docs folder"}}})"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        HookClientProcess client(dataHome.path(), request(c.command));
        ASSERT_TRUE(waitNeedsYou(++seen)) << c.command;
        const lw::Run run = needsYou().back();
        EXPECT_EQ(run.id, "sess-e2e");
        EXPECT_EQ(run.path, folder);
        ASSERT_TRUE(run.pending);
        EXPECT_EQ(run.pending->command, c.command);
        EXPECT_EQ(run.pending->reason, "Run " + c.command);

        const Reply reply = connection->call(CallCase::Answer{"sess-e2e", run.pending->id, c.decision});
        EXPECT_EQ(reply, Reply(ReplyCase::Ok{})) << c.command;
        const auto [printed, status] = client.result();
        EXPECT_EQ(printed, c.printed + "\n");
        EXPECT_EQ(status, 0);

        // Answered once: a second tap is refused.
        EXPECT_EQ(connection->call(CallCase::Answer{"sess-e2e", run.pending->id, c.decision}),
                  Reply(ReplyCase::Error{std::string(unreachablePromptSentence)}));
    }
    const json local = json::parse(test::readFile(work / ".claude" / "settings.local.json"));
    EXPECT_EQ(local["permissions"]["allow"], json::array({"Bash(git status:*)"}));
}

TEST_F(HookHoldsEndToEnd, AKilledClientsRequestIsLetGo)
{
    ASSERT_TRUE(connection) << phone.error.message();
    HookClientProcess client(dataHome.path(), request("make"));
    ASSERT_TRUE(waitNeedsYou(1));
    const lw::Run run = needsYou().back();
    client.kill();
    EXPECT_EQ(client.result().first, "");

    // The run no longer waits, and a late answer finds nothing.
    bool released = false;
    for (int i = 0; i < 800 && !released; ++i) {
        const auto now = hub->read([](AgentHub& h) { return h.runByID("sess-e2e"); });
        released = now && !now->pending;
        if (!released) {
            std::this_thread::sleep_for(25ms);
        }
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(connection->call(CallCase::Answer{"sess-e2e", run.pending->id, {Decision::Choice::allow, {}, {}}}),
              Reply(ReplyCase::Error{std::string(unreachablePromptSentence)}));
}

} // namespace
} // namespace lw
