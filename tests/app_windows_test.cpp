// The pairing and settings windows without widgets: which state the pairing window shows and
// when it closes, the settings window's choices, and the dates and activity rows they show.

#include "host/app/pairing/pair_view.h"
#include "host/app/settings/date_text.h"
#include "host/app/settings/settings_view.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

// Fixed, so the texts do not follow the machine running the tests.
const DateStyle english{"en_US", "UTC"};

// 2025-03-01T09:05:07Z
constexpr double march1 = 1740819907;

TEST(PairView, ShowsTheCodeWhileAnInviteIsHeldExpiredOrNot)
{
    PairingInvite invite;
    invite.hostName = "Studio & Co";
    invite.hostKey = Data(32, 1);
    invite.token = Data(32, 2);
    invite.addresses = {"192.168.1.20:47100"};
    const auto now =
        std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<long long>(march1)));
    struct Case
    {
        const char* name;
        std::optional<PairingInvite> pairing;
        std::optional<std::chrono::system_clock::time_point> expires;
        PairViewState state;
    };
    const Case cases[] = {
        {"fresh", invite, now + 600s, {invite.url(), "Expires in 10:00"}},
        {"expired stays on screen", invite, now - 5s, {invite.url(), "Expired"}},
        {"no expiry time: no countdown", invite, std::nullopt, {invite.url(), std::nullopt}},
        {"no invite: the badge", std::nullopt, now + 600s, {}},
        {"nothing at all: the badge", std::nullopt, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairViewState(c.pairing, c.expires, now), c.state);
    }
}

TEST(PairShowings, ClosesOnlyTheShowingWhoseDeviceCountGrew)
{
    PairShowings showings;
    showings.shown(2);
    EXPECT_EQ(showings.startCount(), 2u);
    EXPECT_EQ(showings.devicesChanged(1), std::nullopt); // a device removed elsewhere
    EXPECT_EQ(showings.devicesChanged(2), std::nullopt);
    const auto first = showings.devicesChanged(3);
    ASSERT_TRUE(first);
    EXPECT_TRUE(showings.closeDue(*first));

    // Closed and opened again before the first close ran: the old close must not apply.
    showings.hidden();
    EXPECT_FALSE(showings.closeDue(*first));
    showings.shown(3);
    EXPECT_FALSE(showings.closeDue(*first));
    EXPECT_EQ(showings.devicesChanged(3), std::nullopt);
    const auto second = showings.devicesChanged(4);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_TRUE(showings.closeDue(*second));

    // Off screen, nothing closes.
    showings.hidden();
    EXPECT_EQ(showings.devicesChanged(9), std::nullopt);
}

TEST(SettingsView, ThePickerSelectsOnlyTheValuesOnOffer)
{
    struct Case
    {
        std::optional<double> stored;
        int index;
    };
    const Case cases[] = {{60, 0},           {300, 1}, {900, 2},  {120, -1},
                          {std::nullopt, 1}, {0, -1},  {-60, -1}, {300.5, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? std::to_string(*c.stored) : "missing");
        EXPECT_EQ(waitChoiceIndex(c.stored), c.index);
    }
    EXPECT_EQ(waitChoices[0].title, "Ask in the terminal after 1 minute");
    EXPECT_EQ(waitChoices[1].title, "Ask in the terminal after 5 minutes");
    EXPECT_EQ(waitChoices[2].title, "Ask in the terminal after 15 minutes");
}

TEST(SettingsView, ClaudeButtonFollowsTheHookStatus)
{
    using Action = ClaudeButton::Action;
    struct Case
    {
        const char* name;
        std::map<std::string, bool> hooks;
        ClaudeButton button;
    };
    const Case cases[] = {
        {"nothing known", {}, {Action::connect, "Connect", false}},
        {"not installed",
         {{"claude", false}, {"claudeInstalled", false}},
         {Action::connect, "Connect", false}},
        {"installed", {{"claude", false}, {"claudeInstalled", true}}, {Action::connect, "Connect", true}},
        {"connected",
         {{"claude", true}, {"claudeInstalled", true}},
         {Action::disconnect, "Disconnect", true}},
        {"our hooks, no claude",
         {{"claude", true}, {"claudeInstalled", false}},
         {Action::disconnect, "Disconnect", true}},
        {"codex only", {{"codex", true}, {"codexInstalled", true}}, {Action::connect, "Connect", false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claudeButton(c.hooks), c.button);
    }
}

TEST(SettingsView, ListeningOnShowsThePortOrADash)
{
    EXPECT_EQ(listeningText(std::nullopt), "\u2014");
    EXPECT_EQ(listeningText(47100), "port 47100");
    EXPECT_EQ(listeningText(0), "port 0");
}

TEST(SettingsView, DeviceDetailAddsLastSeenOnlyWhenSeen)
{
    const Date paired{march1};
    EXPECT_EQ(deviceDetail("iOS", paired, std::nullopt, Date{march1 + 86400 * 3}, english),
              "iOS \u00b7 paired Mar 1, 2025");
    EXPECT_EQ(deviceDetail("iPadOS", paired, Date{march1 + 3600}, Date{march1 + 3600 + 86400 + 60}, english),
              "iPadOS \u00b7 paired Mar 1, 2025 \u00b7 last seen yesterday");
}

TEST(DateText, RelativeDatesUseTheLargestWholeUnitAndNamedForms)
{
    struct Case
    {
        double ago; // seconds before now; negative is the future
        const char* text;
    };
    const Case cases[] = {
        {0, "now"},
        {0.5, "now"},
        {59, "59 seconds ago"},
        {60, "1 minute ago"},
        {3599, "59 minutes ago"},
        {7200, "2 hours ago"},
        {86400, "yesterday"},
        {3 * 86400, "3 days ago"},
        {8 * 86400, "last week"},
        {20 * 86400, "2 weeks ago"},
        {45 * 86400, "last month"},
        {800 * 86400, "2 years ago"},
        {-7200, "in 2 hours"},
        {-86400, "tomorrow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(relativeDate(Date{march1 - c.ago}, Date{march1}, english), c.text);
    }
}

TEST(DateText, ReadsOnlyInternetDateTimes)
{
    struct Case
    {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"2025-03-01T09:05:07Z", march1},
        {"2025-03-01T10:05:07+01:00", march1},
        {"2025-03-01T04:35:07-04:30", march1},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2025-02-29T00:00:00Z", std::nullopt}, // not a leap year
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-03-01T24:00:00Z", std::nullopt},
        {"2025-03-01 09:05:07Z", std::nullopt},
        {"2025-03-01T09:05:07", std::nullopt},
        {"2025-03-01T09:05:07z", std::nullopt},
        {"2025-03-01T09:05:07+0100", std::nullopt},
        {"2025-3-01T09:05:07Z", std::nullopt},
        {"+025-03-01T09:05:07Z", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = readInternetDateTime(c.text);
        ASSERT_EQ(read.has_value(), c.seconds.has_value());
        if (read) {
            EXPECT_EQ(read->seconds, *c.seconds);
        }
    }
}

TEST(SettingsView, ActivityRowsFromWholeAndDamagedAuditLines)
{
    const std::string when = "Mar 1, 2025, 9:05\u202fAM";
    struct Case
    {
        const char* name;
        std::string line;
        AuditRow row;
    };
    const Case cases[] = {
        {"action",
         "2025-03-01T09:05:07Z\tAda's iPhone\tscreenshot",
         {"screenshot", when + " \u00b7 Ada's iPhone"}},
        {"the detail is not shown",
         "2025-03-01T09:05:07Z\tAda's iPhone\tkill\tpid 42",
         {"kill", when + " \u00b7 Ada's iPhone"}},
        {"two fields: the whole line",
         "2025-03-01T09:05:07Z\tAda's iPhone",
         {"2025-03-01T09:05:07Z\tAda's iPhone", when + " \u00b7 Ada's iPhone"}},
        {"a bad date: the device alone", "yesterday\tAda's iPhone\tkill", {"kill", "Ada's iPhone"}},
        {"empty pieces dropped", "2025-03-01T09:05:07Z\t\tMac\t\tupdate", {"update", when + " \u00b7 Mac"}},
        {"one field", "garbage", {"garbage", ""}},
        {"a date alone", "2025-03-01T09:05:07Z", {"2025-03-01T09:05:07Z", when}},
        {"markup stays text",
         "2025-03-01T09:05:07Z\t<b>x</b>\t<i>y</i>",
         {"<i>y</i>", when + " \u00b7 <b>x</b>"}},
        {"tabs only", "\t\t", {"\t\t", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auditRow(c.line, english), c.row);
    }
}

TEST(DateText, TheTimeZoneMovesTheDateAndTime)
{
    EXPECT_EQ(abbreviatedDate(Date{march1 - 10 * 3600}, english), "Feb 28, 2025");
    EXPECT_EQ(abbreviatedDate(Date{march1 - 10 * 3600}, {"en_US", "Asia/Tokyo"}), "Mar 1, 2025");
    EXPECT_EQ(abbreviatedDateTime(Date{march1}, {"en_US", "Europe/Paris"}), "Mar 1, 2025, 10:05\u202fAM");
    EXPECT_EQ(abbreviatedDateTime(Date{march1}, {"de_DE", "UTC"}), "01.03.2025, 09:05");
}

} // namespace
} // namespace lw
