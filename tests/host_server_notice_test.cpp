// The local notification for a run that needs the user: who, where, what, and which earlier
// notification it replaces.

#include "host/server/local_notifier.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

Run runOf(AgentKind agent, std::optional<Pending> pending)
{
    Run run;
    run.id = "run-7";
    run.agent = agent;
    run.title = "Fix the flaky upload test";
    run.repo = "photos";
    run.state = Run::State::needsYou;
    run.pending = std::move(pending);
    return run;
}

Pending pendingOf(std::string id, std::string summary)
{
    Pending pending;
    pending.id = std::move(id);
    pending.summary = std::move(summary);
    return pending;
}

TEST(NeedsYouNotification, NamesTheAgentTheRepositoryAndTheRequest)
{
    struct Case
    {
        const char* name;
        lw::Run run;
        LocalNotification expected;
    };
    const Case cases[] = {
        {"a pending request: its summary and id",
         runOf(AgentKind::claude, pendingOf("req-1", "Run npm test?")),
         {"Claude needs you \u00B7 photos", "Run npm test?", "req-1"}},
        {"nothing pending: the run's title and id",
         runOf(AgentKind::codex, std::nullopt),
         {"Codex needs you \u00B7 photos", "Fix the flaky upload test", "run-7"}},
        {"Gemini",
         runOf(AgentKind::gemini, pendingOf("q", "Which branch?")),
         {"Gemini needs you \u00B7 photos", "Which branch?", "q"}},
        {"Aider",
         runOf(AgentKind::aider, std::nullopt),
         {"Aider needs you \u00B7 photos", "Fix the flaky upload test", "run-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needsYouNotification(c.run), c.expected);
    }
}

} // namespace
} // namespace lw
