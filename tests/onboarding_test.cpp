// The onboarding window's model: the sidebar marks, the permission and agent rows as the state
// makes them, the bottom bar and the pairing page's line for the last device.

#include "host/app/onboarding/onboarding.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using namespace onboarding;

TEST(Onboarding, StepMarksTickEveryStepBeforeThePageShown)
{
    struct Case
    {
        int page;
        const char* marks;
    } const cases[] = {
        {0, "1234"},
        {1, "\u2713" "234"},
        {3, "\u2713\u2713\u2713" "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        std::string marks;
        for (int step = 0; step < pageCount; ++step) {
            marks += stepMark(step, c.page);
        }
        EXPECT_EQ(marks, c.marks);
    }
    EXPECT_EQ(stepPlace(2, 2), StepPlace::current);
    EXPECT_EQ(stepPlace(3, 2), StepPlace::after);
}

TEST(Onboarding, PermissionRowsFollowTheState)
{
    PermissionState none;
    const auto rows = permissionRows(none);
    ASSERT_EQ(rows.size(), 5u);
    const char* titles[] = {"Open at login", "Files (Full Disk Access)", "Screen Recording", "Notifications",
                            "Restart and shut down"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].title, titles[i]);
    }
    EXPECT_EQ(rows[0].action, "Turn On");
    EXPECT_EQ(rows[0].kind, PermissionKind::openAtLogin);
    EXPECT_EQ(rows[1].why, "To browse Desktop, Documents and Downloads from your phone.");
    EXPECT_EQ(rows[1].note, "Linux has no Full Disk Access setting: files follow your account's permissions.");
    EXPECT_EQ(rows[2].why, "Only for \u201CLook at the screen\u201D on your phone. Nothing is recorded or kept.");
    // Nothing to ask for notifications: no button; once the check says no service runs, the row
    // says so.
    EXPECT_EQ(rows[3].action, std::nullopt);
    EXPECT_EQ(rows[3].note, std::nullopt);
    PermissionState noService;
    noService.notifKnown = true;
    EXPECT_EQ(permissionRows(noService)[3].note, std::string(noNotificationService));
    EXPECT_EQ(permissionRows(noService)[3].action, std::nullopt);
    noService.notifOK = true;
    EXPECT_EQ(permissionRows(noService)[3].note, std::nullopt);
    // Nothing to grant and nothing to press.
    EXPECT_EQ(rows[4].why, "Nothing to do now.");
    EXPECT_EQ(rows[4].done, std::nullopt);
    EXPECT_EQ(rows[4].action, std::nullopt);

    PermissionState all{true, true, true, true, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(permissionRows(all)[i].done, true);
        EXPECT_EQ(rows[i].done, false);
    }
    PermissionState waiting;
    waiting.loginNeedsApproval = true;
    EXPECT_EQ(permissionRows(waiting)[0].action, "Approve\u2026");
}

TEST(Onboarding, AgentRowsFollowTheHookStatus)
{
    const std::string connectDetail =
        "Adds three hooks to ~/.claude/settings.json (a backup is kept; your own hooks stay). The agent only waits "
        "for your phone while a device is connected. Skip this on a Mac shared with other people's agents.";
    struct Case
    {
        const char* name;
        std::map<std::string, bool> hooks;
        AgentRow claude;
        AgentRow codex;
    } const cases[] = {
        {"nothing installed",
         {},
         {"Claude Code", false, false, "minus.circle", "Not found on this Mac.", std::nullopt},
         {"Codex", false, false, "minus.circle", "Not found on this Mac.", std::nullopt}},
        {"Claude Code without our hooks",
         {{"claudeInstalled", true}, {"claude", false}, {"codexInstalled", false}},
         {"Claude Code", true, false, "circle", connectDetail, "Connect"},
         {"Codex", false, false, "minus.circle", "Not found on this Mac.", std::nullopt}},
        {"both, hooks in place",
         {{"claudeInstalled", true}, {"claude", true}, {"codexInstalled", true}, {"codex", true}},
         {"Claude Code", true, true, "checkmark.circle.fill", "Approvals from your phone are on.", std::nullopt},
         {"Codex", true, true, "checkmark.circle.fill", "Read from its session logs. Nothing to install.",
          std::nullopt}},
        // Our hooks stay in the settings after the program is removed: still no button to press.
        {"hooks left behind by a removed Claude Code",
         {{"claude", true}},
         {"Claude Code", false, true, "minus.circle", "Not found on this Mac.", std::nullopt},
         {"Codex", false, false, "minus.circle", "Not found on this Mac.", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = agentRows(c.hooks);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0], c.claude);
        EXPECT_EQ(rows[1], c.codex);
    }
}

TEST(Onboarding, BottomBarOffersBackContinueAndFinish)
{
    struct Case
    {
        int page;
        bool devices;
        BottomBar bar;
    } const cases[] = {
        {0, false, {false, "Continue", false}},
        {1, false, {true, "Continue", false}},
        {2, true, {true, "Continue", false}},
        {3, false, {true, "Finish Later", true}},
        {3, true, {true, "Done", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.page) + (c.devices ? " with devices" : ""));
        EXPECT_EQ(bottomBar(c.page, c.devices), c.bar);
    }
}

TEST(Onboarding, PairedLineNamesTheLastDevice)
{
    EXPECT_EQ(pairedLine({}), std::nullopt);
    PairedDevice first;
    first.name = "Ann's iPhone";
    PairedDevice last;
    last.name = "<b>iPad</b>";
    EXPECT_EQ(pairedLine({first, last}), "<b>iPad</b> is paired");
}

} // namespace
} // namespace lw
