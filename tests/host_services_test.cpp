// The seams to machine control and the coding agents: a call for a service that is not there yet
// answers the one placeholder sentence without touching anything, the listings behind the counts
// read as empty, and a filled slot is what gets called.

#include "tests/support/phone_senders.h"
#include "host/server/services.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace lw {
namespace {

class FakeDocker final : public Docker
{
public:
    std::vector<std::string> calls;
    std::vector<ContainerRow> rows;

    std::vector<ContainerRow> containers() override
    {
        calls.push_back("containers");
        return rows;
    }
    Reply perform(const std::string& id, const std::string& context, ContainerAction) override
    {
        calls.push_back("perform " + id + " " + context);
        return ReplyCase::Ok{};
    }
    Reply logs(const std::string& id, const std::string&, std::int64_t lines) override
    {
        calls.push_back("logs " + id + " " + std::to_string(lines));
        return ReplyCase::Text{"line\n"};
    }
    std::vector<DockerEngine> engines() override
    {
        return {{"colima", "/home/ann/.colima/default/docker.sock"}};
    }
};

class FakeTmux final : public TmuxSessions
{
public:
    std::vector<TmuxSession> listSessions() override { return {TmuxSession{}, TmuxSession{}}; }
    Reply newSession(const std::string&, const std::optional<std::string>&) override
    {
        return ReplyCase::Ok{};
    }
    Reply killSession(const std::string&) override { return ReplyCase::Ok{}; }
    Reply sendKeys(const std::string&, const std::string&, bool) override { return ReplyCase::Ok{}; }
};

class FakePorts final : public PortListing
{
public:
    std::vector<PortRow> listPorts() override { return {PortRow{}}; }
};

// A hub whose reads check that they run on its own queue.
class FakeAgentHub final : public AgentHub
{
public:
    Queue m_queue{"lwk.agents.test"};

    void setCallbacks(Callbacks) override {}
    void start() override {}
    Queue& queue() override { return m_queue; }
    std::vector<Run> sortedRuns() override
    {
        EXPECT_TRUE(m_queue.isCurrent());
        return {Run{}};
    }
    std::vector<Step> steps(const std::string&, const std::optional<std::string>&) override { return {}; }
    std::optional<Run> runByID(const std::string&) override { return std::nullopt; }
    std::optional<std::string> tmuxTarget(const std::string&) override { return std::nullopt; }
    Reply answer(const std::string&, const std::string&, const Decision&) override { return ReplyCase::Ok{}; }
    Reply message(const std::string&, const std::string&, const std::vector<Attachment>&) override
    {
        return ReplyCase::Ok{};
    }
    Reply interrupt(const std::string&) override { return ReplyCase::Ok{}; }
    std::vector<Repo> repos() override { return {}; }
    Reply newRun(const NewRunRequest&) override { return ReplyCase::Ok{}; }
    Reply runDiff(const std::string&) override { return ReplyCase::Ok{}; }
    Reply discard(const std::string&) override { return ReplyCase::Ok{}; }
    Reply reviewComments(const std::string&, const std::vector<ReviewComment>&) override
    {
        return ReplyCase::Ok{};
    }
    void typeCheckCommand(const Reply&, const std::string&, std::weak_ptr<TerminalHub>) override {}
};

TEST(HostServices, EmptySlotsAnswerThePlaceholderSentence)
{
    const HostServices none;
    EXPECT_EQ(errorText(notAvailableReply()), "This isn't available on this host yet.");

    // One row per slot, each asking the slot the way the call that reaches it would.
    struct Case
    {
        const char* name;
        std::function<Reply()> call;
    } const cases[] = {
        {"processes",
         [&] {
             return ask(none.processes,
                        [](ProcessSampler& s) { return ReplyCase::Processes{s.sample(false, 50)}; });
         }},
        {"services",
         [&] { return ask(none.services, [](ServiceControl& s) { return s.serviceControl("a", {}); }); }},
        {"power",
         [&] { return ask(none.power, [](PowerControl& p) { return p.powerAction(PowerAction::sleep); }); }},
        {"files", [&] { return ask(none.files, [](FileAccess& f) { return f.listFiles("~"); }); }},
        {"ports",
         [&] { return ask(none.ports, [](PortListing& p) { return ReplyCase::Ports{p.listPorts()}; }); }},
        {"updates",
         [&] {
             return ask(none.updates,
                        [](SoftwareUpdates& u) { return ReplyCase::Updates{u.checkUpdates()}; });
         }},
        {"screen", [&] { return ask(none.screen, [](ScreenCapture& s) { return s.captureScreen(1280); }); }},
        {"docker", [&] { return ask(none.docker, [](Docker& d) { return d.logs("c", "colima", 100); }); }},
        {"tmux", [&] { return ask(none.tmux, [](TmuxSessions& t) { return t.killSession("dev"); }); }},
        {"terminals",
         [&] {
             return ask(none.terminals, [](Terminals& t) {
                 return t.makeHub(test::packetSender([](Packet) {}))->open(TerminalTargetCase::Shell{}, 80, 24, {});
             });
         }},
        {"forwards",
         [&] {
             return ask(none.forwards, [](PortForwarding& f) {
                 f.makeForward(8080, 1'000'001, test::packetSender([](Packet) {}))->start([] {});
                 return ReplyCase::Channel{1'000'001};
             });
         }},
        {"agents", [&] { return ask(none.agents, [](AgentHub& a) { return a.interrupt("run"); }); }},
        {"git", [&] { return ask(none.git, [](Git& g) { return g.commit("/src", "message", false); }); }},
        {"hooks",
         [&] { return ask(none.hooks, [](AgentHooks& h) { return h.installHooks(AgentKind::claude); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), notAvailableReply());
    }

    EXPECT_TRUE(tmuxSessions(none).empty());
    EXPECT_TRUE(containers(none).empty());
    EXPECT_TRUE(listeningPorts(none).empty());
}

TEST(HostServices, FilledSlotsAreCalled)
{
    HostServices services;
    auto docker = std::make_shared<FakeDocker>();
    docker->rows = {ContainerRow{}, ContainerRow{}, ContainerRow{}};
    services.docker = docker;
    services.tmux = std::make_shared<FakeTmux>();
    services.ports = std::make_shared<FakePorts>();

    EXPECT_EQ(containers(services).size(), 3u);
    EXPECT_EQ(tmuxSessions(services).size(), 2u);
    EXPECT_EQ(listeningPorts(services).size(), 1u);

    const Reply logs = ask(services.docker, [](Docker& d) { return d.logs("web", "colima", 200); });
    EXPECT_EQ(logs, Reply(ReplyCase::Text{"line\n"}));
    EXPECT_EQ(docker->calls, (std::vector<std::string>{"containers", "logs web 200"}));
}

TEST(HostServices, HubReadsRunOnTheHubsQueue)
{
    HostServices services;
    auto hub = std::make_shared<FakeAgentHub>();
    services.agents = hub;
    const auto runs = services.agents->read([](AgentHub& h) { return h.sortedRuns(); });
    EXPECT_EQ(runs.size(), 1u);
}

} // namespace
} // namespace lw
