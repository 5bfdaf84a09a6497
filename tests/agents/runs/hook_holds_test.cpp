// Approval requests held for the phone: the answer lines, the keys for a prompt on screen, the
// approval wait, and the agent hub holding real hook connections (raw clients on its socket in a
// short private folder), answering them, letting them go, and typing into a real tmux pane.

#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/hook_holds.h"
#include "host/agents/runs/run_start.h"
#include "platform/crypto.h"
#include "platform/defaults.h"
#include "tests/support/fake_agents.h"
#include "tests/support/hook_call.h"
#include "tests/support/temp_folder.h"
#include "tests/support/tmux_server.h"
#include "tests/support/watched.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <regex>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Decision decide(Decision::Choice choice, std::optional<std::string> note = std::nullopt,
                std::optional<std::string> answer = std::nullopt)
{
    return Decision{choice, std::move(note), std::move(answer)};
}

// True when no white space stands outside the strings of a JSON text.
bool compact(std::string_view text)
{
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            return false;
        }
    }
    return true;
}

TEST(HookHolds, AnswerLinesForEachChoiceInTheShapeOfTheEventHeld)
{
    using C = Decision::Choice;
    const auto permission = [](json decision) {
        return json{{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", decision}}}};
    };
    const auto preToolUse = [](std::string decision, std::optional<std::string> reason) {
        json out = {{"hookEventName", "PreToolUse"}, {"permissionDecision", decision}};
        if (reason) {
            out["permissionDecisionReason"] = *reason;
        }
        return json{{"hookSpecificOutput", out}};
    };
    struct Case
    {
        Decision decision;
        json whenPermissionRequest;
        json whenPreToolUse;
    };
    const Case cases[] = {
        {decide(C::allow), permission({{"behavior", "allow"}}), preToolUse("allow", std::nullopt)},
        {decide(C::allow, "ignored"), permission({{"behavior", "allow"}}), preToolUse("allow", std::nullopt)},
        {decide(C::allowAlways), permission({{"behavior", "allow"}}), preToolUse("allow", std::nullopt)},
        {decide(C::deny, "not on main"),
         permission({{"behavior", "deny"}, {"message", "The user denied this from their phone: not on main"}}),
         preToolUse("deny", "The user denied this from their phone: not on main")},
        {decide(C::deny, ""),
         permission({{"behavior", "deny"}, {"message", "The user denied this from their phone: "}}),
         preToolUse("deny", "The user denied this from their phone: ")},
        {decide(C::deny), permission({{"behavior", "deny"}, {"message", "The user denied this from their phone."}}),
         preToolUse("deny", "The user denied this from their phone.")},
        {decide(C::answer, "a note", "Blue \"sky\" /tmp"),
         permission({{"behavior", "deny"}, {"message", "The user answered from their phone: Blue \"sky\" /tmp"}}),
         preToolUse("deny", "The user answered from their phone: Blue \"sky\" /tmp")},
        {decide(C::answer, "from the note"),
         permission({{"behavior", "deny"}, {"message", "The user answered from their phone: from the note"}}),
         preToolUse("deny", "The user answered from their phone: from the note")},
        {decide(C::answer, std::nullopt, "two\nlines"),
         permission({{"behavior", "deny"}, {"message", "The user answered from their phone: two\nlines"}}),
         preToolUse("deny", "The user answered from their phone: two\nlines")},
        {decide(C::answer), permission({{"behavior", "deny"}, {"message", "The user answered from their phone: "}}),
         preToolUse("deny", "The user answered from their phone: ")},
    };
    for (const auto& c : cases) {
        for (const auto& [event, want] :
             {std::pair{"PermissionRequest", c.whenPermissionRequest}, std::pair{"PreToolUse", c.whenPreToolUse}}) {
            const std::string line = hookAnswerLine(event, c.decision);
            EXPECT_EQ(json::parse(line), want) << line;
            EXPECT_TRUE(compact(line)) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        }
    }
}

TEST(HookHolds, KeysForAPromptOnScreen)
{
    using C = Decision::Choice;
    Pending question;
    question.options = {"Red", "Blue", "Green"};
    struct Case
    {
        Decision decision;
        std::optional<Pending> pending;
        PaneKeys want;
    };
    const Case cases[] = {
        {decide(C::allow, "x"), question, {"1", false, std::nullopt}},
        {decide(C::allowAlways), std::nullopt, {"2", false, std::nullopt}},
        {decide(C::deny), std::nullopt, {"\x1b", false, std::nullopt}},
        {decide(C::deny, ""), std::nullopt, {"\x1b", false, std::nullopt}},
        {decide(C::deny, "use the staging db"), std::nullopt, {"\x1b", false, "use the staging db"}},
        {decide(C::answer, std::nullopt, "Blue"), question, {"2", false, std::nullopt}},
        {decide(C::answer, std::nullopt, "Green"), question, {"3", false, std::nullopt}},
        {decide(C::answer, std::nullopt, "blue"), question, {"blue", true, std::nullopt}},
        {decide(C::answer, std::nullopt, "Blue"), std::nullopt, {"Blue", true, std::nullopt}},
        {decide(C::answer, "only a note"), question, {"", true, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paneKeys(c.decision, c.pending), c.want) << c.want.keys;
    }
}

TEST(HookHolds, WhatEachEventAsksAndTheApprovalWait)
{
    const std::pair<std::string, HookEffect> events[] = {
        {"PermissionRequest", HookEffect::hold}, {"PreToolUse", HookEffect::hold},
        {"Stop", HookEffect::stop},              {"Notification", HookEffect::refresh},
        {"SessionStart", HookEffect::refresh},   {"UserPromptSubmit", HookEffect::refresh},
        {"SubagentStop", HookEffect::refresh},   {"PostToolUse", HookEffect::none},
        {"stop", HookEffect::none},              {"", HookEffect::none},
    };
    for (const auto& [event, want] : events) {
        EXPECT_EQ(hookEffect(event), want) << event;
    }

    const std::pair<std::optional<double>, double> waits[] = {
        {std::nullopt, 300}, {0.0, 300}, {-5.0, 300}, {std::nan(""), 300}, {60.0, 60}, {0.2, 0.2},
        {std::numeric_limits<double>::infinity(), 1e9}, {1e300, 1e9},
    };
    for (const auto& [setting, want] : waits) {
        EXPECT_EQ(approvalWaitSeconds(setting), want) << setting.value_or(-1);
    }
}

TEST(HookHolds, ReadsWhatACallIsAboutAndNamesItsHold)
{
    const json object = json::object();
    struct Case
    {
        json payload;
        HookCall want;
    };
    const Case cases[] = {
        {{{"session_id", "s1"}, {"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}},
         {"s1", "Bash", {{"command", "ls"}}}},
        {json::object(), {"", "Tool", object}},
        {{{"session_id", 5}, {"tool_name", json::array({"Bash"})}, {"tool_input", "ls"}}, {"", "Tool", object}},
        {{{"session_id", nullptr}, {"tool_input", json::array({1, 2})}}, {"", "Tool", object}},
        {json::array(), {"", "Tool", object}},
    };
    for (const auto& c : cases) {
        const HookCall call = readHookCall(c.payload);
        EXPECT_EQ(call.session, c.want.session) << c.payload;
        EXPECT_EQ(call.tool, c.want.tool) << c.payload;
        EXPECT_EQ(call.input, c.want.input) << c.payload;
    }

    EXPECT_EQ(newHookPendingId([](std::span<std::uint8_t> out) {
                  for (std::size_t i = 0; i < out.size(); ++i) {
                      out[i] = static_cast<std::uint8_t>(0xDE + i * 0x0F);
                  }
              }),
              "hook-DEEDFC0B");
    const std::regex shape("hook-[0-9A-F]{8}");
    EXPECT_TRUE(std::regex_match(newHookPendingId(crypto::fillRandom), shape));
    EXPECT_THROW(newHookPendingId([](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); }),
                 std::runtime_error);
}

// ---------------------------------------------------------------------------
// The hub with its hook socket.

using test::setMtime;

void appendLine(const std::filesystem::path& file, const std::string& line)
{
    std::FILE* f = std::fopen(file.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fwrite(line.data(), 1, line.size(), f);
    std::fputc('\n', f);
    std::fclose(f);
}

constexpr double now = 1'750'000'000.0;

struct Seen
{
    std::vector<Run> announced;
    std::vector<Run> finished;
    std::vector<std::vector<Run>> changes;
    std::vector<std::string> rules;
    std::vector<std::chrono::steady_clock::duration> waits;
    std::vector<std::function<void()>> timeOuts;
    std::vector<std::chrono::milliseconds> pauses;
    std::vector<std::string> typed;

    std::optional<Run> latest(const std::string& id) const
    {
        if (changes.empty()) {
            return std::nullopt;
        }
        for (const auto& run : changes.back()) {
            if (run.id == id) {
                return run;
            }
        }
        return std::nullopt;
    }
};

struct HubSetup
{
    bool realTimer = false;
    CommandRunner runner;
    bool start = true;
};

class HoldsTest : public ::testing::Test
{
protected:
    HoldsTest()
        : folder(std::filesystem::canonical(home.path()).string()),
          log(home / ".claude/projects/-w/sess-1.jsonl"),
          defaults(home / "defaults.json")
    {
        home.write(".claude/projects/-w/sess-1.jsonl",
                   R"({"type":"user","cwd":")" + folder +
                       R"(","uuid":"u1","timestamp":"2025-06-01T10:00:00Z","message":{"role":"user","content":"Build the parser"}})"
                       "\n");
        setMtime(log, now - 5);
    }

    void startHub(HubSetup setup = HubSetup())
    {
        LocalAgentHub::Options options;
        options.home = home.path().string();
        options.now = [] { return Date{now}; };
        options.hooks.socketPath = home / "hook.sock";
        options.interval = std::chrono::hours{1};
        options.runner = setup.runner ? setup.runner
                                      : [](std::string_view, const std::vector<std::string>&, std::chrono::milliseconds,
                                           const Shell::Options&) { return Shell::Result{127, {}, "not here"}; };
        const auto watched = seen;
        options.addAllowRule = [watched](const std::string& tool, const std::optional<std::string>& command,
                                         const std::string& cwd) {
            watched->update([&](Seen& s) { s.rules.push_back(tool + "|" + command.value_or("-") + "|" + cwd); });
            return Reply(ReplyCase::Ok{});
        };
        options.pause = [watched](std::chrono::milliseconds pause) {
            watched->update([&](Seen& s) { s.pauses.push_back(pause); });
        };
        if (!setup.realTimer) {
            options.after = [watched](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
                watched->update([&](Seen& s) {
                    s.waits.push_back(delay);
                    s.timeOuts.push_back(std::move(fn));
                });
            };
        }
        options.random = [failing = failingRandom](std::span<std::uint8_t> out) {
            if (failing->load()) {
                throw crypto::CryptoError("the generator failed");
            }
            crypto::fillRandom(out);
        };
        hub = LocalAgentHub::make(std::move(options));

        AgentHub::Callbacks callbacks;
        callbacks.onChange = [watched](std::vector<lw::Run> runs) {
            watched->update([&](Seen& s) { s.changes.push_back(std::move(runs)); });
        };
        callbacks.onNeedsYou = [watched](lw::Run run) { watched->update([&](Seen& s) { s.announced.push_back(run); }); };
        callbacks.phoneReachable = [reachable = reachable] { return reachable->load(); };
        callbacks.runFinished = [watched](const lw::Run& run) {
            watched->update([&](Seen& s) { s.finished.push_back(run); });
        };
        callbacks.approvalWaitSetting = [file = defaults.file()] {
            return Defaults(file).doubleValue("approvalWaitSeconds");
        };
        hub->setCallbacks(std::move(callbacks));
        if (setup.start) {
            hub->start();
        }
    }

    json payload(const std::string& session = "sess-1", const std::string& command = "make") const
    {
        return {{"session_id", session}, {"tool_name", "Bash"}, {"tool_input", {{"command", command}}}};
    }

    std::unique_ptr<test::HookClient> call(const std::string& event, const json& body)
    {
        return std::make_unique<test::HookClient>(hub->hookSocketPath(), event, body);
    }

    // Sends a permission request and waits until the phone is told of it; its pending id.
    std::string hold(std::unique_ptr<test::HookClient>& client, const json& body, const std::string& event = "PermissionRequest")
    {
        const auto before = seen->get().announced.size();
        client = call(event, body);
        if (!seen->waitFor([&](const Seen& s) { return s.announced.size() > before; })) {
            ADD_FAILURE() << "the request was not announced";
            return {};
        }
        return seen->get().announced.back().pending.value_or(Pending{}).id;
    }

    // Waits for the work the hub has queued so far.
    void settle() const
    {
        hub->queue().sync([] {});
    }

    bool released(const std::string& session = "sess-1") const
    {
        return seen->waitFor([&](const Seen& s) {
            const auto run = s.latest(session);
            return run && !run->pending;
        });
    }

    test::TempFolder home;
    const std::string folder;
    const std::filesystem::path log;
    Defaults defaults;
    const std::shared_ptr<test::Watched<Seen>> seen = std::make_shared<test::Watched<Seen>>();
    const std::shared_ptr<std::atomic<bool>> reachable = std::make_shared<std::atomic<bool>>(true);
    const std::shared_ptr<std::atomic<bool>> failingRandom = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<LocalAgentHub> hub; // last: gone before what its callbacks use
};

TEST_F(HoldsTest, AHeldRequestWaitsForThePhoneAndGetsItsDecisionOnce)
{
    using C = Decision::Choice;
    startHub();
    struct Case
    {
        std::string event;
        Decision decision;
        std::vector<std::string> rules; // allow rules added by then
    };
    const std::string rule = "Bash|make|" + folder;
    const Case cases[] = {
        {"PermissionRequest", decide(C::allow), {}},
        {"PermissionRequest", decide(C::allowAlways), {rule}},
        {"PermissionRequest", decide(C::deny, "not on main"), {rule}},
        {"PreToolUse", decide(C::deny), {rule}},
        {"PreToolUse", decide(C::allowAlways), {rule, rule}},
        {"PermissionRequest", decide(C::answer, std::nullopt, "Blue"), {rule, rule}},
    };
    for (const auto& c : cases) {
        std::unique_ptr<test::HookClient> client;
        const std::string id = hold(client, payload(), c.event);
        ASSERT_TRUE(std::regex_match(id, std::regex("hook-[0-9A-F]{8}"))) << id;
        const lw::Run shown = seen->get().announced.back();
        EXPECT_EQ(shown.id, "sess-1");
        EXPECT_EQ(shown.state, Run::State::needsYou);
        EXPECT_EQ(shown.pending->command, "make");
        EXPECT_EQ(shown.pending->summary, "Wants to run make");

        EXPECT_EQ(hub->answer("sess-1", id, c.decision), Reply(ReplyCase::Ok{})) << id;
        EXPECT_EQ(client->answer(), hookAnswerLine(c.event, c.decision) + "\n");
        EXPECT_EQ(seen->get().rules, c.rules);
        EXPECT_TRUE(released());

        // A second answer, or the time-out firing late, finds nothing to answer.
        EXPECT_EQ(hub->answer("sess-1", id, c.decision),
                  Reply(ReplyCase::Error{std::string(unreachablePromptSentence)}));
        hub->queue().sync([&] { seen->get().timeOuts.back()(); });
        EXPECT_EQ(seen->get().rules, c.rules);
    }
    // The phone was told once per request.
    EXPECT_EQ(seen->get().announced.size(), std::size(cases));
}

TEST_F(HoldsTest, AllowAlwaysForAnUnknownRunOnlyAnswersTheHook)
{
    startHub();
    std::unique_ptr<test::HookClient> client;
    const std::string id = hold(client, payload());
    EXPECT_EQ(hub->answer("no-such-run", id, decide(Decision::Choice::allowAlways)), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(client->answer(), hookAnswerLine("PermissionRequest", decide(Decision::Choice::allow)) + "\n");
    EXPECT_TRUE(seen->get().rules.empty());
}

TEST_F(HoldsTest, TheApprovalWaitFollowsTheSetting)
{
    startHub();
    struct Case
    {
        std::function<void(Defaults&)> set;
        std::chrono::steady_clock::duration want;
    };
    const Case cases[] = {
        {[](Defaults& d) { d.remove("approvalWaitSeconds"); }, 300s},
        {[](Defaults& d) { d.setDouble("approvalWaitSeconds", 0); }, 300s},
        {[](Defaults& d) { d.setDouble("approvalWaitSeconds", -5); }, 300s},
        {[](Defaults& d) { d.setString("approvalWaitSeconds", "abc"); }, 300s},
        {[](Defaults& d) { d.setDouble("approvalWaitSeconds", 60); }, 60s},
        {[](Defaults& d) { d.setDouble("approvalWaitSeconds", 900); }, 900s},
    };
    for (const auto& c : cases) {
        c.set(defaults);
        std::unique_ptr<test::HookClient> client;
        const std::string id = hold(client, payload());
        EXPECT_EQ(seen->get().waits.back(), c.want);
        // The wait ends: nothing for the agent, and the run no longer waits.
        hub->queue().sync([&] { seen->get().timeOuts.back()(); });
        EXPECT_EQ(client->answer(), "");
        EXPECT_TRUE(released());
        // A late answer says the request timed out, not that it was answered.
        EXPECT_EQ(hub->answer("sess-1", id, decide(Decision::Choice::allow)),
                  Reply(ReplyCase::Error{std::string(timedOutPromptSentence)}));
    }
}

TEST_F(HoldsTest, ARealWaitEndsWithNoDecision)
{
    defaults.setDouble("approvalWaitSeconds", 0.2);
    startHub({.realTimer = true, .runner = {}, .start = true});
    std::unique_ptr<test::HookClient> client;
    const std::string id = hold(client, payload());
    EXPECT_EQ(client->answer(), "");
    EXPECT_TRUE(released());
    EXPECT_EQ(hub->answer("sess-1", id, decide(Decision::Choice::allow)),
              Reply(ReplyCase::Error{std::string(timedOutPromptSentence)}));
}

TEST_F(HoldsTest, AnAnswerAndTheEndOfTheWaitTogetherAnswerTheHookOnce)
{
    startHub();
    const Decision deny = decide(Decision::Choice::deny, "no");
    for (int round = 0; round < 12; ++round) {
        std::unique_ptr<test::HookClient> client;
        const std::string id = hold(client, payload());
        const auto timeOut = seen->get().timeOuts.back();
        Reply reply;
        std::thread phone([&] { reply = hub->answer("sess-1", id, deny); });
        hub->queue().async(timeOut);
        phone.join();
        const std::string received = client->answer();
        if (reply == Reply(ReplyCase::Ok{})) {
            EXPECT_EQ(received, hookAnswerLine("PermissionRequest", deny) + "\n");
        } else {
            EXPECT_EQ(reply, Reply(ReplyCase::Error{std::string(timedOutPromptSentence)}));
            EXPECT_EQ(received, "");
        }
        EXPECT_TRUE(released());
    }
}

TEST_F(HoldsTest, RequestsNoPhoneWouldSeeAreAnsweredAtOnce)
{
    startHub();
    struct Case
    {
        std::string name;
        json payload;
        bool reachable = true;
        bool randomFails = false;
    };
    const Case cases[] = {
        {"no phone", payload(), false},
        {"no session id", {{"tool_name", "Bash"}, {"tool_input", {{"command", "make"}}}}},
        {"a session id that is not a text", {{"session_id", 7}, {"tool_name", "Bash"}}},
        {"a session without a run", payload("sess-unknown")},
        {"the random source failing", payload(), true, true},
    };
    for (const auto& c : cases) {
        reachable->store(c.reachable);
        failingRandom->store(c.randomFails);
        auto client = call("PermissionRequest", c.payload);
        EXPECT_EQ(client->answer(), "") << c.name;
        settle();
        EXPECT_TRUE(seen->get().announced.empty()) << c.name;
        const auto run = hub->read([](AgentHub& h) { return h.runByID("sess-1"); });
        ASSERT_TRUE(run) << c.name;
        EXPECT_FALSE(run->pending) << c.name;
    }
}

TEST_F(HoldsTest, AnOddPayloadStillGivesARequest)
{
    startHub();
    std::unique_ptr<test::HookClient> client;
    const std::string id =
        hold(client, {{"session_id", "sess-1"}, {"tool_input", "rm -rf /"}, {"tool_name", 3}}, "PreToolUse");
    const Pending shown = *seen->get().announced.back().pending;
    EXPECT_EQ(shown.tool, "Tool");
    EXPECT_EQ(shown.summary, "Wants to use Tool");
    EXPECT_EQ(shown.command, "{}");
    EXPECT_EQ(hub->answer("sess-1", id, decide(Decision::Choice::deny)), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(client->answer(), hookAnswerLine("PreToolUse", decide(Decision::Choice::deny)) + "\n");
}

TEST_F(HoldsTest, ARequestWhoseAgentHangsUpIsLetGo)
{
    startHub();
    std::unique_ptr<test::HookClient> first;
    std::unique_ptr<test::HookClient> second;
    const std::string gone = hold(first, payload("sess-1", "make one"));
    // A later request of the same session waits behind the first.
    second = call("PermissionRequest", payload("sess-1", "make two"));
    settle();
    EXPECT_EQ(hub->read([](AgentHub& h) { return h.runByID("sess-1"); })->pending->id, gone);

    first->hangUp();
    ASSERT_TRUE(seen->waitFor([&](const Seen& s) {
        const auto run = s.latest("sess-1");
        return run && run->pending && run->pending->id != gone;
    }));
    const Pending next = *seen->get().latest("sess-1")->pending;
    EXPECT_EQ(next.command, "make two");
    EXPECT_EQ(hub->answer("sess-1", gone, decide(Decision::Choice::allow)),
              Reply(ReplyCase::Error{std::string(unreachablePromptSentence)}));
    EXPECT_EQ(hub->answer("sess-1", next.id, decide(Decision::Choice::allow)), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(second->answer(), hookAnswerLine("PermissionRequest", decide(Decision::Choice::allow)) + "\n");
}

TEST_F(HoldsTest, OtherEventsAreAnsweredWithNothingAndSomeRefreshTheRuns)
{
    startHub();
    hub->queue().sync([&] { hub->refresh(); });
    ASSERT_TRUE(seen->get().latest("sess-1"));
    struct Case
    {
        std::string event;
        std::string session;
        bool pass;
        bool pushed;
    };
    const Case cases[] = {
        {"Stop", "sess-1", true, true},          {"Stop", "sess-unknown", true, false},
        {"Notification", "sess-1", true, false}, {"SessionStart", "sess-1", true, false},
        {"UserPromptSubmit", "", true, false},   {"SubagentStop", "sess-1", true, false},
        {"PostToolUse", "sess-1", false, false}, {"Something", "sess-1", false, false},
    };
    int line = 0;
    for (const auto& c : cases) {
        // The log changed since the last pass: a pass shows the new title.
        const std::string title = "Title " + std::to_string(++line);
        appendLine(log, R"({"type":"summary","summary":")" + title + R"("})");
        setMtime(log, now - 5 + line);
        const auto before = seen->get();
        auto client = call(c.event, {{"session_id", c.session}});
        EXPECT_EQ(client->answer(), "") << c.event;
        settle();
        const auto after = seen->get();
        EXPECT_EQ(after.finished.size(), before.finished.size() + (c.pushed ? 1 : 0)) << c.event;
        if (c.pushed) {
            // The push carries the run as it was before the pass.
            EXPECT_EQ(after.finished.back().id, "sess-1");
            EXPECT_EQ(after.finished.back().title, before.latest("sess-1")->title);
        }
        EXPECT_EQ(after.latest("sess-1")->title == title, c.pass) << c.event;
        if (!c.pass) {
            // Caught up by the next refresh instead.
            hub->queue().sync([&] { hub->refresh(); });
        }
    }
    EXPECT_TRUE(seen->get().announced.empty());
}

// ---------------------------------------------------------------------------
// Typing into the agent's pane when no request is held.

class PaneAnswerTest : public HoldsTest
{
protected:
    void SetUp() override
    {
        home.write("screen.txt", screen());
        const auto script = home.write("agent.sh", "cat '" + (home / "screen.txt").string() + "'\nexec -a claude cat\n");
        ASSERT_EQ(tmux.run({"new-session", "-d", "-s", "agent", "-x", "80", "-y", "24",
                            "cd '" + folder + "' && exec bash '" + script.string() + "'"})
                      .status,
                  0);
        ASSERT_NE(tmux.waitForText("agent:0.0", "2. No").find("2. No"), std::string::npos);
        bool renamed = false;
        for (int i = 0; i < 200 && !renamed; ++i) {
            renamed = tmux.run({"display-message", "-p", "-t", "agent:0.0", "#{pane_current_command}"})
                          .out.find("claude") != std::string::npos;
            if (!renamed) {
                std::this_thread::sleep_for(50ms);
            }
        }
        ASSERT_TRUE(renamed);
        // The session began after its agent started, as a real one does.
        test::writeFile(log, R"({"type":"user","cwd":")" + folder + R"(","uuid":"u1","timestamp":")" + test::timestampNow() +
                                 R"(","message":{"role":"user","content":"Build the parser"}})"
                                 "\n");
        setMtime(log, now - 5);
        startHub({.realTimer = false, .runner = Shell::run, .start = false});
    }

    // What the agent shows before it reads keys: a prompt for "make deploy".
    virtual std::string screen() const
    {
        return "lw::Run make deploy?\nDo you want to proceed?\n\u276f 1. Yes\n  2. No\n";
    }

    // A new tool call waits in the log; unless `pass` is false, a pass finds its prompt on screen.
    // Its id.
    std::string newPrompt(const std::string& tool, const json& input, bool pass = true)
    {
        const std::string id = "toolu_" + std::to_string(++m_calls);
        if (m_calls > 1) {
            appendLine(log, json{{"type", "user"},
                             {"cwd", folder},
                             {"uuid", "r" + id},
                             {"timestamp", "2025-06-01T10:00:01Z"},
                             {"message",
                              {{"role", "user"},
                               {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(m_calls - 1)}, {"content", "ok"}}}}}}}
                            .dump());
        }
        appendLine(log, json{{"type", "assistant"},
                         {"cwd", folder},
                         {"uuid", "a" + id},
                         {"timestamp", "2025-06-01T10:00:02Z"},
                         {"message",
                          {{"model", "claude-nova-3"},
                           {"stop_reason", "tool_use"},
                           {"content", {{{"type", "tool_use"}, {"id", id}, {"name", tool}, {"input", input}}}}}}}
                        .dump());
        setMtime(log, now - 10 - m_calls);
        if (pass) {
            hub->queue().sync([&] { hub->refresh(); });
        }
        return id;
    }

    std::optional<lw::Run> run() const
    {
        return hub->read([](AgentHub& h) { return h.runByID("sess-1"); });
    }

    // The pane's lines after the prompt, once the first of them read `want` (or the last ones
    // seen when they never do).
    std::vector<std::string> typedLines(const std::vector<std::string>& want) const
    {
        std::vector<std::string> lines;
        for (int i = 0; i < 200; ++i) {
            lines.clear();
            const std::string screen = tmux.capture("agent:0.0");
            const auto start = screen.find("2. No\n");
            std::string_view rest = start == std::string::npos ? std::string_view{} : std::string_view(screen).substr(start + 6);
            while (!rest.empty()) {
                const auto end = rest.find('\n');
                const auto piece = rest.substr(0, end);
                if (!piece.empty()) {
                    lines.emplace_back(piece);
                }
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            }
            if (lines.size() >= want.size() && std::equal(want.begin(), want.end(), lines.begin())) {
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
        return lines;
    }

    test::TmuxServer tmux;
    int m_calls = 0;
};

TEST_F(PaneAnswerTest, TypesIntoThePromptShownAndOnlyOnce)
{
    using C = Decision::Choice;
    const Reply ok = ReplyCase::Ok{};
    const Reply refused = ReplyCase::Error{std::string(unreachablePromptSentence)};

    std::string id = newPrompt("Bash", {{"command", "make"}});
    ASSERT_TRUE(run());
    ASSERT_EQ(run()->tmux, "agent:0.0");
    ASSERT_EQ(run()->pending.value_or(Pending{}).id, id);
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::allow)), ok);
    EXPECT_EQ(typedLines({"1"}), std::vector<std::string>{"1"});
    // Twice the same prompt, a hook id no longer held, an unknown run: nothing more is typed.
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::allow)), refused);
    EXPECT_EQ(hub->answer("sess-1", "hook-0000ABCD", decide(C::allow)), refused);
    EXPECT_EQ(hub->answer("sess-2", id, decide(C::allow)), refused);

    id = newPrompt("Bash", {{"command", "make"}});
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::allowAlways)), ok);
    EXPECT_EQ(typedLines({"12"}), std::vector<std::string>{"12"});
    EXPECT_TRUE(seen->get().rules.empty());

    id = newPrompt("AskUserQuestion",
                   {{"questions", {{{"question", "Colour?"}, {"options", {{{"label", "Red"}}, {{"label", "Blue"}}}}}}}});
    ASSERT_EQ(run()->pending->options, (std::vector<std::string>{"Red", "Blue"}));
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::answer, std::nullopt, "Blue")), ok);
    EXPECT_EQ(typedLines({"122"}), std::vector<std::string>{"122"});

    id = newPrompt("AskUserQuestion", {{"questions", {{{"question", "Name?"}}}}});
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::answer, std::nullopt, "-R go on")), ok);
    // Enter: the line is echoed as typed, and cat writes it back.
    EXPECT_EQ(typedLines({"122-R go on", "122-R go on"}), (std::vector<std::string>{"122-R go on", "122-R go on"}));

    // The screen shows another command's prompt than the one offered: nothing is typed.
    id = newPrompt("Bash", {{"command", "rm -rf build"}});
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::allow)), refused);

    id = newPrompt("Bash", {{"command", "make deploy"}});
    EXPECT_TRUE(seen->get().pauses.empty());
    EXPECT_EQ(hub->answer("sess-1", id, decide(C::deny, "use staging")), ok);
    // The escape key, then after the pause the note and Enter.
    const auto lines = typedLines({"122-R go on", "122-R go on", "^[use staging"});
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "^[use staging");
    EXPECT_EQ(seen->get().pauses, std::vector<std::chrono::milliseconds>{notePause});
    EXPECT_EQ(notePause, 400ms);
}

TEST_F(PaneAnswerTest, APromptThatIsGoneGetsNoKeys)
{
    const std::string id = newPrompt("Bash", {{"command", "make"}});
    ASSERT_EQ(run().value_or(lw::Run{}).pending.value_or(Pending{}).id, id);
    // The prompt went away while the phone looked at it, and with it the agent that showed it: the
    // pane now runs another "claude".
    ASSERT_EQ(tmux.run({"respawn-pane", "-k", "-t", "agent:0.0", "-c", folder, "exec -a claude cat"}).status, 0);
    for (int i = 0; i < 200 && tmux.capture("agent:0.0").find("2. No") != std::string::npos; ++i) {
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(hub->answer("sess-1", id, decide(Decision::Choice::allow)),
              Reply(ReplyCase::Error{std::string(runSentence::agentGone)}));
    // A marker typed afterwards shows alone: nothing came before it.
    ASSERT_EQ(tmux.run({"send-keys", "-t", "agent:0.0", "-l", "X"}).status, 0);
    const std::string screen = tmux.waitForText("agent:0.0", "X");
    EXPECT_EQ(screen.substr(0, screen.find_last_not_of('\n') + 1), "X");
}

// The user answered at the computer and the agent at once asked again, before any pass: for the
// same command, or for another while the old command's line is still on screen. The phone's late
// answer to the first prompt is not typed into the second; the second, once offered, is answered.
TEST_F(PaneAnswerTest, ALateAnswerToACallTheAgentMovedPastGetsNoKeys)
{
    using C = Decision::Choice;
    const Reply ok = ReplyCase::Ok{};
    const Reply refused = ReplyCase::Error{std::string(unreachablePromptSentence)};
    struct Case
    {
        const char* name;
        std::string next;
        bool nextOffered; // the screen shows the next call's command
    };
    const Case cases[] = {
        {"the same command again", "make deploy", true},
        {"another command, the old one still on screen", "rm -rf build", false},
    };
    std::string answered;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = newPrompt("Bash", {{"command", "make deploy"}});
        ASSERT_EQ(run().value_or(lw::Run{}).pending.value_or(Pending{}).id, first);
        const std::string next = newPrompt("Bash", {{"command", c.next}}, /*pass=*/false);
        EXPECT_EQ(hub->answer("sess-1", first, decide(C::allow)), refused);

        hub->queue().sync([&] { hub->refresh(); });
        const auto pending = run().value_or(lw::Run{}).pending;
        if (!c.nextOffered) {
            EXPECT_FALSE(pending) << pending->id;
            continue;
        }
        ASSERT_EQ(pending.value_or(Pending{}).id, next);
        EXPECT_EQ(hub->answer("sess-1", next, decide(C::allow)), ok);
        answered += "1";
        EXPECT_EQ(typedLines({answered}), std::vector<std::string>{answered});
    }
    // Nothing else was typed: a marker follows the answers at once.
    ASSERT_EQ(tmux.run({"send-keys", "-t", "agent:0.0", "-l", "X"}).status, 0);
    EXPECT_EQ(typedLines({answered + "X"}), std::vector<std::string>{answered + "X"});
}

// A command far longer than the pane (80 x 24): its first line has scrolled out of any capture of
// the prompt, and its last stands just above the question.
class LongCommandAnswerTest : public PaneAnswerTest
{
protected:
    static std::string heredoc()
    {
        std::string command = "cat > notes.txt <<'EOF'\n";
        for (int i = 1; i <= 70; ++i) {
            command += "note line " + std::to_string(i) + "\n";
        }
        return command + "EOF";
    }

    std::string screen() const override
    {
        std::string text = " Bash command\n\n";
        const std::string command = heredoc();
        std::string_view rest = command;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            text += "   " + std::string(rest.substr(0, end)) + "\n";
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        return text + "   Writes the notes\n\n Do you want to proceed?\n \u276f 1. Yes\n  2. No\n";
    }
};

TEST_F(LongCommandAnswerTest, APromptWhoseCommandBeganAboveTheCaptureIsOfferedAndAnswered)
{
    const std::string id = newPrompt("Bash", {{"command", heredoc()}, {"description", "Writes the notes"}});
    ASSERT_EQ(tmux.run({"capture-pane", "-p", "-t", "agent:0.0", "-S", "-30"}).out.find("cat > notes.txt"),
              std::string::npos);
    ASSERT_EQ(run().value_or(lw::Run{}).pending.value_or(Pending{}).id, id);
    EXPECT_EQ(hub->answer("sess-1", id, decide(Decision::Choice::allow)), Reply(ReplyCase::Ok{}));
    EXPECT_EQ(typedLines({"1"}), std::vector<std::string>{"1"});
}

} // namespace
} // namespace lw
