// The services the running program hands the phone's calls to: every slot filled with this
// machine's implementation, and one call per service family answered by it rather than by the
// placeholder sentence of a missing service. Each call is one that changes nothing here.

#include "host/server/running_services.h"
#include "tests/support/phone_senders.h"

#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>

namespace lw {
namespace {

TEST(RunningServices, EverySlotIsFilledAndEveryFamilyAnswers)
{
    const HostServices services = makeRunningServices();
    const auto noRunTarget = [](const std::string&) { return std::optional<std::string>(); };
    struct Case
    {
        const char* name;
        bool filled;
        std::function<Reply()> call;
    };
    const Case cases[] = {
        {"processes", services.processes != nullptr,
         [&] {
             return ask(services.processes,
                        [](ProcessSampler& s) { return ReplyCase::Processes{s.sample(false, 10)}; });
         }},
        {"services", services.services != nullptr,
         [&] {
             return ask(services.services,
                        [](ServiceControl& s) { return s.serviceControl("", ServiceAction::start); });
         }},
        {"power", services.power != nullptr,
         [&] {
             return ask(services.power,
                        [](PowerControl& p) { return p.powerAction(PowerAction::uncaffeinate); });
         }},
        {"files", services.files != nullptr,
         [&] { return ask(services.files, [](FileAccess& f) { return f.listFiles("~"); }); }},
        {"ports", services.ports != nullptr,
         [&] { return ask(services.ports, [](PortListing& p) { return ReplyCase::Ports{p.listPorts()}; }); }},
        {"updates", services.updates != nullptr,
         [&] {
             return ask(services.updates,
                        [](SoftwareUpdates& u) { return ReplyCase::Updates{u.checkUpdates()}; });
         }},
        {"screen", services.screen != nullptr,
         [&] { return ask(services.screen, [](ScreenCapture& s) { return s.captureScreen(0); }); }},
        {"docker", services.docker != nullptr,
         [&] { return ask(services.docker, [](Docker& d) { return d.logs("c", "no-such-engine", 10); }); }},
        {"tmux", services.tmux != nullptr,
         [&] { return ask(services.tmux, [](TmuxSessions& t) { return t.killSession(""); }); }},
        {"terminals", services.terminals != nullptr,
         [&] {
             return ask(services.terminals, [&](Terminals& t) {
                 return t.makeHub(test::packetSender([](Packet) {}))
                     ->open(TerminalTargetCase::Run{"no-such-run"}, 80, 24, noRunTarget);
             });
         }},
        {"forwards", services.forwards != nullptr,
         [&] {
             return ask(services.forwards, [](PortForwarding& f) -> Reply {
                 if (!f.makeForward(8080, 1'000'001, test::packetSender([](Packet) {}))) {
                     return ReplyCase::Error{"no forward"};
                 }
                 return ReplyCase::Channel{1'000'001};
             });
         }},
        {"agents", services.agents != nullptr,
         [&] { return ask(services.agents, [](AgentHub& a) { return a.interrupt("no-such-run"); }); }},
        {"git", services.git != nullptr,
         [&] {
             return ask(services.git, [](Git& g) { return g.commit("/nonexistent-repository", "m", false); });
         }},
        {"hooks", services.hooks != nullptr,
         [&] {
             return ask(services.hooks, [](AgentHooks& h) -> Reply {
                 h.hookStatus();
                 return ReplyCase::Ok{};
             });
         }},
    };
    // A slot added to HostServices needs its row here.
    EXPECT_EQ(std::size(cases) * sizeof(std::shared_ptr<void>), sizeof(HostServices));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.filled);
        EXPECT_NE(c.call(), notAvailableReply());
    }
}

} // namespace
} // namespace lw
