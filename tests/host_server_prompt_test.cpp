// The pairing question: its exact texts, one question at a time, the time-out, one answer and
// one audit line per question whatever races, and nothing written for requests nobody saw.

#include "host/server/pairing_prompt.h"
#include "platform/dispatch.h"
#include "tests/support/fake_prompter.h"
#include "tests/support/temp_folder.h"
#include "tests/support/watched.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;

TEST(PairingPromptText, ShowsTheExactSentences)
{
    const PromptText text = pairingPromptText("Ada's iPhone", "iOS", "012345");
    EXPECT_EQ(text.message, "Allow \u201CAda's iPhone\u201D to control this Mac?");
    // A code that begins with zeros keeps them.
    EXPECT_EQ(text.informative,
              "Check that the iPhone shows the same code:\n\n012 345\n\nIt will see this Mac's "
              "activity, terminals and agents. You can remove it any time in Settings \u203A "
              "Devices.");
    EXPECT_EQ(text.allowButton, "Allow");
    EXPECT_EQ(text.declineButton, "Don't Allow");
}

TEST(PairingPromptText, DeviceWordFollowsThePlatform)
{
    struct Case
    {
        const char* platform;
        const char* word;
    };
    const Case cases[] = {
        {"iPadOS", "iPad"}, {"IPADOS", "iPad"}, {"my ipad thing", "iPad"},
        {"iOS", "iPhone"},  {"", "iPhone"},     {"visionOS", "iPhone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        EXPECT_EQ(promptDeviceWord(c.platform), c.word);
        EXPECT_NE(pairingPromptText("x", c.platform, "123456")
                      .informative.find(std::string("the ") + c.word + " shows"),
                  std::string::npos);
    }
}

std::string repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

TEST(PairingPromptText, DeviceNameCannotDressUpTheQuestion)
{
    struct Case
    {
        const char* name;
        std::string given;
        std::string shown;
    };
    const Case cases[] = {
        {"plain name unchanged", "Ada's iPhone", "Ada's iPhone"},
        {"line breaks and tabs become spaces", "A\nB\r\nC\tD", "A B  C D"},
        {"a forged second question", "x\u201D?\n\nAllow \u201Cy", "x\u201D?  Allow \u201Cy"},
        {"bidirectional override shown as a space", "abc\u202Edcb", "abc dcb"},
        {"line separator", "a\u2028b", "a b"},
        {"C1 control and DEL",
         "a\u0085b\x7F"
         "c",
         "a b c"},
        {"invalid bytes replaced",
         "a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"emoji sequences keep their joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467",
         "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"64 characters kept whole", std::string(64, 'x'), std::string(64, 'x')},
        {"cut to 64 characters, the last an ellipsis", std::string(70, 'x'), std::string(63, 'x') + "\u2026"},
        {"the cut counts characters, not bytes", std::string(30, 'a') + repeat("\u00E9", 40),
         std::string(30, 'a') + repeat("\u00E9", 33) + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(promptDeviceName(c.given), c.shown);
        EXPECT_EQ(pairingPromptText(c.given, "iOS", "123456").message,
                  "Allow \u201C" + c.shown + "\u201D to control this Mac?");
    }
}

// A prompt over a temporary audit log, a fake window and the replies it gave.
class PairingPromptTest : public ::testing::Test
{
protected:
    explicit PairingPromptTest(std::chrono::steady_clock::duration timeout = 60s)
        : m_prompt(std::make_unique<PairingPrompt>(AuditLog(m_folder.path()), timeout))
    {
        install(m_prompter);
    }

    ~PairingPromptTest() override
    {
        // A question still open is refused through the main queue; let that land while the
        // replies are still here.
        Queue::main().sync([&] { m_prompt.reset(); });
        Queue::main().sync([] {});
    }

    void install(std::shared_ptr<PairingPrompter> prompter)
    {
        Queue::main().sync([&] { m_prompt->setPrompter(std::move(prompter)); });
    }

    void ask(const std::string& name, const std::string& platform = "iOS", const std::string& code = "123456")
    {
        m_prompt->confirm(name, platform, code, [this, name](bool allowed) {
            EXPECT_TRUE(Queue::main().isCurrent());
            m_replies.update([&](auto& r) { r.push_back({name, allowed}); });
        });
    }

    bool waitReplies(std::size_t count)
    {
        return m_replies.waitFor([count](const auto& r) { return r.size() >= count; });
    }

    std::vector<std::pair<std::string, bool>> replies() const { return m_replies.get(); }

    std::vector<std::string> auditLines() const { return AuditLog(m_folder.path()).recentAudit(100); }

    bool isOpen() const
    {
        return Queue::main().sync([&] { return m_prompt->isOpen(); });
    }

    // Waits until work the main queue took on before now, timers due by `delay` included, has run.
    static void settle(std::chrono::milliseconds delay = 0ms)
    {
        // Shared with the main queue's work, which may still be inside update() (or not yet have
        // run, at the deadline) when the wait ends.
        auto done = std::make_shared<test::Watched<bool>>();
        Queue::main().after(delay, [done] { done->update([](bool& d) { d = true; }); });
        ASSERT_TRUE(done->waitFor([](bool d) { return d; }));
    }

    test::TempFolder m_folder;
    test::Watched<std::vector<std::pair<std::string, bool>>> m_replies;
    std::shared_ptr<test::FakePrompter> m_prompter = std::make_shared<test::FakePrompter>();
    std::unique_ptr<PairingPrompt> m_prompt;
};

std::string lineEnd(const std::string& line)
{
    return line.substr(line.find('\t'));
}

TEST_F(PairingPromptTest, EachButtonGivesItsAnswerAndOneLine)
{
    struct Case
    {
        const char* name;
        bool allowed;
        const char* line;
    };
    const Case cases[] = {
        {"Allow", true, "\tAda's iPhone\tpair-allowed\tcode compared on both screens"},
        {"Don't Allow or Escape", false, "\tAda's iPhone\tpair-declined\tcode compared on both screens"},
    };
    std::size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ask("Ada's iPhone");
        ASSERT_TRUE(m_prompter->waitShown(asked + 1));
        EXPECT_TRUE(isOpen());
        EXPECT_EQ(m_prompter->seen().shown.at(asked).text,
                  pairingPromptText("Ada's iPhone", "iOS", "123456"));
        m_prompter->click(asked, c.allowed);
        ASSERT_TRUE(waitReplies(asked + 1));
        EXPECT_EQ(replies().at(asked).second, c.allowed);
        EXPECT_FALSE(isOpen());
        const auto lines = auditLines();
        ASSERT_EQ(lines.size(), asked + 1);
        EXPECT_EQ(lineEnd(lines.front()), c.line);
        ++asked;
    }
    EXPECT_EQ(m_prompter->seen().dismissed, 0);
}

TEST_F(PairingPromptTest, SecondRequestIsRefusedAtOnceWithoutALineAndTheFirstCanStillBeAllowed)
{
    ask("first");
    ASSERT_TRUE(m_prompter->waitShown(1));
    ask("second");
    ASSERT_TRUE(waitReplies(1));
    EXPECT_EQ(replies().at(0), std::make_pair(std::string("second"), false));
    EXPECT_EQ(m_prompter->seen().shown.size(), 1u);
    EXPECT_TRUE(auditLines().empty());
    EXPECT_TRUE(isOpen());

    m_prompter->click(0, true);
    ASSERT_TRUE(waitReplies(2));
    EXPECT_EQ(replies().at(1), std::make_pair(std::string("first"), true));
    ASSERT_EQ(auditLines().size(), 1u);
    EXPECT_EQ(lineEnd(auditLines().front()), "\tfirst\tpair-allowed\tcode compared on both screens");

    // Once answered, the next phone is asked again.
    ask("third");
    ASSERT_TRUE(m_prompter->waitShown(2));
}

TEST_F(PairingPromptTest, LateAndRepeatedClicksChangeNothing)
{
    ask("first");
    ASSERT_TRUE(m_prompter->waitShown(1));
    m_prompter->click(0, false);
    m_prompter->click(0, true);
    ASSERT_TRUE(waitReplies(1));
    ask("second");
    ASSERT_TRUE(m_prompter->waitShown(2));
    // A click on the first, long-gone question must not answer the second.
    m_prompter->click(0, true);
    settle();
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_TRUE(isOpen());
    EXPECT_EQ(auditLines().size(), 1u);
}

TEST_F(PairingPromptTest, WithoutAWindowEveryRequestIsRefusedUnseen)
{
    install(nullptr);
    ask("nobody looks");
    ASSERT_TRUE(waitReplies(1));
    EXPECT_FALSE(replies().at(0).second);
    EXPECT_TRUE(auditLines().empty());
}

TEST_F(PairingPromptTest, DestroyedWhileOpenRefusesTheWaitingDevice)
{
    ask("first");
    ASSERT_TRUE(m_prompter->waitShown(1));
    Queue::main().sync([&] { m_prompt.reset(); });
    ASSERT_TRUE(waitReplies(1));
    EXPECT_FALSE(replies().at(0).second);
    m_prompter->click(0, true);
    settle();
    EXPECT_EQ(replies().size(), 1u);
}

class PairingPromptTimeoutTest : public PairingPromptTest
{
protected:
    PairingPromptTimeoutTest() : PairingPromptTest(100ms) {}
};

TEST_F(PairingPromptTimeoutTest, UnansweredQuestionIsDeclinedAndTakenOffScreen)
{
    ask("slow");
    ASSERT_TRUE(waitReplies(1));
    EXPECT_FALSE(replies().at(0).second);
    EXPECT_EQ(m_prompter->seen().dismissed, 1);
    EXPECT_FALSE(isOpen());
    ASSERT_EQ(auditLines().size(), 1u);
    EXPECT_EQ(lineEnd(auditLines().front()), "\tslow\tpair-declined\tcode compared on both screens");

    // A click after the time-out changes nothing.
    m_prompter->click(0, true);
    settle();
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(auditLines().size(), 1u);
}

TEST_F(PairingPromptTimeoutTest, ClickAndTimeOutInOneTurnGiveOneAnswerAndOneLine)
{
    // The window answers from inside show(), so the click and a zero time-out are both queued
    // behind the turn that opened the question.
    auto prompter = std::make_shared<test::FakePrompter>(true);
    m_prompt = std::make_unique<PairingPrompt>(AuditLog(m_folder.path()), 0ms);
    Queue::main().sync([&] { m_prompt->setPrompter(prompter); });
    ask("racing");
    ASSERT_TRUE(waitReplies(1));
    settle(50ms);
    EXPECT_EQ(replies().size(), 1u);
    EXPECT_EQ(auditLines().size(), 1u);
}

} // namespace
} // namespace lw
