// The agent-run model: its JSON form (exactly the required keys when nothing is
// optional, strict enumeration names, unknown keys ignored), equality over every
// field that the agent hub relies on to notice a change, and the agent names.

#include "kit/model/enum_text.h"
#include "tests/support/model_samples.h"

#include <gtest/gtest.h>
#include <string>

namespace lw {
namespace {

using test::decodeFailure;
using test::withMember;
using test::without;

const std::string bareRunText =
    R"({"id":"r1","agent":"claude","title":"Tidy up","repo":"web","path":"/srv/web","state":"needsYou",)"
    R"("started":1767225600,"updated":1767225660,"filesChanged":0,"added":0,"removed":0})";

const std::string pendingText =
    R"({"id":"p1","kind":"permission","summary":"Run rm?","options":[],"risky":true,"asked":1767225650})";

TEST(RunJson, ReadsAndRejectsTheWrittenForm)
{
    const lw::Run bare = json::decode<lw::Run>(bareRunText);
    EXPECT_EQ(bare.state, lw::Run::State::needsYou);
    EXPECT_EQ(bare.pending, std::nullopt);
    EXPECT_EQ(test::keysOf(json::encode(bare)),
              (std::set<std::string>{"id", "agent", "title", "repo", "path", "state", "started", "updated",
                                     "filesChanged", "added", "removed"}));

    struct Case
    {
        const char* name;
        std::string text;
        std::optional<json::ErrorKind> error;
    };
    const Case cases[] = {
        {"eleven required keys", bareRunText, {}},
        {"with a pending request", withMember(bareRunText, R"("pending":)" + pendingText), {}},
        {"pending null reads as absent", withMember(bareRunText, R"("pending":null)"), {}},
        {"extra keys at every depth",
         withMember(withMember(bareRunText, R"("colour":"blue")"),
                    R"("pending":)" + withMember(pendingText, R"("urgency":[1,2])")),
         {}},
        {"agent Claude", withMember(bareRunText, R"("agent":"Claude")"), json::ErrorKind::dataCorrupted},
        {"state needs_you", withMember(bareRunText, R"("state":"needs_you")"),
         json::ErrorKind::dataCorrupted},
        {"state NeedsYou", withMember(bareRunText, R"("state":"NeedsYou")"), json::ErrorKind::dataCorrupted},
        {"no filesChanged", without(bareRunText, "filesChanged"), json::ErrorKind::keyNotFound},
        {"updated null", withMember(bareRunText, R"("updated":null)"), json::ErrorKind::valueNotFound},
        {"fractional tokens", withMember(bareRunText, R"("tokens":1.5)"), json::ErrorKind::dataCorrupted},
        {"pending without options",
         withMember(bareRunText, R"("pending":)" + without(pendingText, "options")),
         json::ErrorKind::keyNotFound},
        {"pending kind unknown",
         withMember(bareRunText, R"("pending":)" + withMember(pendingText, R"("kind":"approval")")),
         json::ErrorKind::dataCorrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeFailure<lw::Run>(c.text), c.error);
    }

    // Unknown keys change nothing.
    const std::string withPending = withMember(bareRunText, R"("pending":)" + pendingText);
    EXPECT_TRUE(json::decode<lw::Run>(cases[3].text) == json::decode<lw::Run>(withPending));
}

TEST(RunEquality, EveryFieldCountsNestedPendingIncluded)
{
    struct Case
    {
        const char* name;
        void (*change)(lw::Run&);
        bool equal;
    };
    const Case cases[] = {
        {"unchanged", [](lw::Run&) {}, true},
        {"updated", [](lw::Run& r) { r.updated.seconds += 1; }, false},
        {"pending summary", [](lw::Run& r) { r.pending->summary += "!"; }, false},
        {"pending option", [](lw::Run& r) { r.pending->options.back() = "Maybe"; }, false},
        {"pending asked", [](lw::Run& r) { r.pending->asked.seconds += 0.5; }, false},
        {"pending dropped", [](lw::Run& r) { r.pending.reset(); }, false},
        {"tokens dropped", [](lw::Run& r) { r.tokens.reset(); }, false},
        {"state", [](lw::Run& r) { r.state = lw::Run::State::working; }, false},
    };
    const lw::Run base = test::sampleRun();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lw::Run changed = base;
        c.change(changed);
        EXPECT_EQ(changed == base, c.equal);
    }

    // Text compares as Unicode text: canonically equivalent titles are equal.
    lw::Run composed = base;
    composed.title = "Caf\u00E9";
    lw::Run decomposed = base;
    decomposed.title = "Cafe\u0301";
    EXPECT_TRUE(composed == decomposed);

    // Two runs that both lack a pending request are equal as far as it goes.
    lw::Run a = base;
    lw::Run b = base;
    a.pending.reset();
    b.pending.reset();
    EXPECT_TRUE(a == b);
}

TEST(StepJson, AbsentOutcomeDiffersFromFailure)
{
    Step unknown = test::sampleStep();
    unknown.ok.reset();
    Step failed = unknown;
    failed.ok = false;
    EXPECT_FALSE(unknown == failed);
    EXPECT_EQ(json::encode(unknown).find("\"ok\""), std::string::npos);
    EXPECT_NE(json::encode(failed).find(R"("ok":false)"), std::string::npos);
    EXPECT_EQ(json::decode<Step>(json::encode(failed)).ok, std::optional<bool>(false));
    EXPECT_EQ(decodeFailure<Step>(withMember(json::encode(failed), R"("ok":0)")),
              json::ErrorKind::typeMismatch);
    EXPECT_EQ(decodeFailure<Step>(withMember(json::encode(failed), R"("kind":"Edit")")),
              json::ErrorKind::dataCorrupted);
}

TEST(NewRunRequestJson, AttachmentsAreRequired)
{
    const std::string text =
        R"({"repo":"/srv/web","agent":"aider","prompt":"Go","worktree":false,"attachments":[]})";
    const auto request = json::decode<NewRunRequest>(text);
    EXPECT_TRUE(request.attachments.empty());
    EXPECT_EQ(request.agent, AgentKind::aider);
    EXPECT_EQ(decodeFailure<NewRunRequest>(without(text, "attachments")), json::ErrorKind::keyNotFound);
    EXPECT_EQ(
        decodeFailure<NewRunRequest>(withMember(text, R"("attachments":[{"name":"a","data":"not base64"}])")),
        json::ErrorKind::dataCorrupted);
    EXPECT_EQ(decodeFailure<NewRunRequest>(withMember(text, R"("agent":"Claude")")),
              json::ErrorKind::dataCorrupted);

    const auto withFile =
        json::decode<NewRunRequest>(withMember(text, R"("attachments":[{"name":"a","data":"AP8="}])"));
    ASSERT_EQ(withFile.attachments.size(), 1U);
    EXPECT_EQ(withFile.attachments[0].data, (Data{0x00, 0xFF}));

    // Attachments compare name, then bytes.
    NewRunRequest other = test::sampleNewRunRequest();
    other.attachments[0].data.back() ^= 1;
    EXPECT_FALSE(other == test::sampleNewRunRequest());
}

TEST(AgentKindNames, DisplayNamesInitialsAndOrder)
{
    struct Case
    {
        AgentKind kind;
        const char* display;
        const char* initial;
    };
    const Case cases[] = {{AgentKind::claude, "Claude", "C"},
                          {AgentKind::codex, "Codex", "C"},
                          {AgentKind::gemini, "Gemini", "G"},
                          {AgentKind::aider, "Aider", "A"}};
    const auto all = allCases<AgentKind>();
    ASSERT_EQ(all.size(), std::size(cases));
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(cases[i].display);
        EXPECT_EQ(all[i], cases[i].kind);
        EXPECT_EQ(displayName(cases[i].kind), cases[i].display);
        EXPECT_EQ(initial(cases[i].kind), cases[i].initial);
    }
    EXPECT_EQ(fromRawValue<AgentKind>("Claude"), std::nullopt);
    EXPECT_EQ(fromRawValue<AgentKind>("claude"), AgentKind::claude);
}

} // namespace
} // namespace lw
