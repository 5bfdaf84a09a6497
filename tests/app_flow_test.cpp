// The app's logic without widgets: the panel's texts and run list, its footer, the start-up
// order, a second launch's reopen steps and the presence rule.

#include "host/app/app_flow.h"
#include "host/app/menu/menu_model.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace lw {
namespace {

using namespace std::chrono_literals;

TEST(MenuModel, RelativeAgeAtItsBoundaries)
{
    const Date now{1'700'000'000.0};
    struct Case
    {
        double age;
        const char* text;
    };
    const Case cases[] = {
        {0, "now"},        {59, "now"},     {59.99, "now"},  {60, "1m"},    {3599, "59m"},
        {3600, "1h"},      {86399, "23h"},  {86400, "1d"},   {86400 * 400.0, "400d"},
        {-1, "now"},       {-86400 * 3.0, "now"}, // a date in the future
        {1e300, "11574074074d"}, // absurdly old: clamped, never an overflow
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relativeAge(Date{now.seconds - c.age}, now), c.text) << "age " << c.age;
    }
}

TEST(MenuModel, StatusLineTakesTheFirstThatApplies)
{
    EXPECT_EQ(statusLine(std::string("Can't accept connections: busy"), 2, 3), "Can't accept connections: busy");
    EXPECT_EQ(statusLine(std::string(""), 0, 0), "");
    EXPECT_EQ(statusLine(std::nullopt, 1, 3), "1 device connected");
    EXPECT_EQ(statusLine(std::nullopt, 2, 3), "2 devices connected");
    EXPECT_EQ(statusLine(std::nullopt, 0, 3), "Ready \u00B7 3 paired");
    EXPECT_EQ(statusLine(std::nullopt, 0, 0), "Ready \u00B7 0 paired");
}

TEST(MenuModel, DeviceSymbolFromThePlatformInAnyCase)
{
    const std::pair<const char*, const char*> cases[] = {
        {"iPadOS", "ipad"},         {"IPADOS", "ipad"}, {"watchOS", "applewatch"}, {"WATCHOS", "applewatch"},
        {"iOS", "iphone"},          {"", "iphone"},     {"ipad watch", "ipad"},    {"Android", "iphone"},
    };
    for (const auto& [platform, symbol] : cases) {
        EXPECT_EQ(deviceSymbol(platform), symbol) << platform;
    }
}

lw::Run run(std::string id, lw::Run::State state)
{
    lw::Run r;
    r.id = std::move(id);
    r.title = "Fix " + r.id;
    r.state = state;
    return r;
}

TEST(MenuModel, RefreshDropsFinishedRunsKeepsOrderAndSkipsEqualLists)
{
    std::vector<lw::Run> shown;
    const std::vector<lw::Run> sorted = {run("a", Run::State::needsYou), run("b", Run::State::done),
                                     run("c", Run::State::failed), run("d", Run::State::idle)};
    EXPECT_TRUE(refreshRuns(shown, sorted));
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].id, "a");
    EXPECT_EQ(shown[1].id, "c"); // failed stays
    EXPECT_EQ(shown[2].id, "d");

    EXPECT_FALSE(refreshRuns(shown, sorted)); // equal: untouched

    auto changed = sorted;
    changed[3].activity = "Reading main.cpp"; // any field counts
    EXPECT_TRUE(refreshRuns(shown, changed));
    EXPECT_EQ(shown[2].activity, "Reading main.cpp");

    EXPECT_TRUE(refreshRuns(shown, {}));
    EXPECT_TRUE(shown.empty());
}

std::vector<std::string> titles(const FooterState& state)
{
    std::vector<std::string> out;
    for (const auto& item : footerItems(state)) {
        out.push_back(item.title);
    }
    return out;
}

TEST(MenuModel, FooterItemsFollowSetupAndTheUpdater)
{
    using V = std::vector<std::string>;
    const std::string finish = "Finish Setup\u2026", pair = "Pair a Device\u2026", settings = "Settings\u2026",
                      guide = "Setup Guide", site = "lanternwick.app", check = "Check for Updates\u2026",
                      quit = "Quit Lanternwick";
    struct Case
    {
        const char* name;
        FooterState state;
        V titles;
    };
    const Case cases[] = {
        {"no updater in this app: neither item, even with an offer", {false, false, UpdateOffer{"2.0", false}},
         {finish, pair, settings, guide, site, quit}},
        {"setup not finished, nothing on offer", {false, true, std::nullopt},
         {finish, pair, settings, guide, site, check, quit}},
        {"onboarded, nothing on offer", {true, true, std::nullopt}, {pair, settings, guide, site, check, quit}},
        {"an offer", {true, true, UpdateOffer{"1.4.2", false}},
         {pair, "Install Update (1.4.2)", settings, guide, site, check, quit}},
        {"the offer while it installs", {true, true, UpdateOffer{"1.4.2", true}},
         {pair, "Installing 1.4.2\u2026", settings, guide, site, check, quit}},
        {"an offer before setup is finished", {false, true, UpdateOffer{"3.0 beta", false}},
         {finish, pair, "Install Update (3.0 beta)", settings, guide, site, check, quit}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(c.state), c.titles) << c.name;
        for (const auto& item : footerItems(c.state)) {
            const bool install = item.title.starts_with("Install");
            EXPECT_EQ(item.action == FooterAction::installUpdate, install) << c.name << ": " << item.title;
            EXPECT_EQ(item.action == FooterAction::checkForUpdates, item.title == check) << c.name;
        }
    }
}

TEST(AppFlow, StartUpRunsInOrderAndOpensWelcomeLaterOnlyWhenNotOnboarded)
{
    for (const bool onboarded : {false, true}) {
        std::vector<std::string> order;
        std::optional<std::chrono::milliseconds> delay;
        std::function<void()> scheduled;
        StartUpSteps steps;
        steps.startServer = [&] { order.push_back("server"); };
        steps.startRelay = [&] { order.push_back("relay"); };
        steps.observeWindows = [&] { order.push_back("observe"); };
        steps.startUpdater = [&] { order.push_back("updater"); };
        steps.onboarded = [&] {
            order.push_back("onboarded?");
            return onboarded;
        };
        steps.later = [&](std::chrono::milliseconds d, std::function<void()> fn) {
            order.push_back("later");
            delay = d;
            scheduled = std::move(fn);
        };
        steps.openWelcome = [&] { order.push_back("welcome"); };
        runStartUp(steps);
        if (onboarded) {
            EXPECT_EQ(order, (std::vector<std::string>{"server", "relay", "observe", "updater", "onboarded?"}));
            EXPECT_FALSE(delay);
        } else {
            EXPECT_EQ(order, (std::vector<std::string>{"server", "relay", "observe", "updater", "onboarded?", "later"}));
            EXPECT_EQ(delay, 300ms);
            ASSERT_TRUE(scheduled);
            scheduled();
            EXPECT_EQ(order.back(), "welcome");
        }
    }
}

TEST(AppFlow, ReopenOpensSettingsOrWelcomeAndThePanelWithoutATray)
{
    struct Case
    {
        bool onboarded;
        bool tray;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {true, true, {"settings"}},
        {false, true, {"welcome"}},
        {true, false, {"settings", "panel"}},
        {false, false, {"welcome", "panel"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> opened;
        ReopenSteps steps;
        steps.onboarded = [&] { return c.onboarded; };
        steps.openSettings = [&] { opened.push_back("settings"); };
        steps.openWelcome = [&] { opened.push_back("welcome"); };
        if (!c.tray) {
            steps.openPanelWindow = [&] { opened.push_back("panel"); };
        }
        runReopen(steps);
        EXPECT_EQ(opened, c.expected) << c.onboarded << c.tray;
    }
}

TEST(AppFlow, PresenceRuleOverWindowDescriptors)
{
    const WindowDescriptor ordinary{true, false, true, false, false};
    auto with = [&](auto change) {
        auto w = ordinary;
        change(w);
        return w;
    };
    struct Case
    {
        std::vector<WindowDescriptor> windows;
        Presence wanted;
    };
    const Case cases[] = {
        {{}, Presence::accessory},
        {{ordinary}, Presence::regular},
        {{with([](auto& w) { w.visible = false; })}, Presence::accessory},
        {{with([](auto& w) { w.minimized = true; })}, Presence::accessory},
        {{with([](auto& w) { w.titled = false; })}, Presence::accessory},
        {{with([](auto& w) { w.panel = true; })}, Presence::accessory},
        {{with([](auto& w) { w.floating = true; })}, Presence::accessory},
        {{with([](auto& w) { w.panel = true; }), ordinary}, Presence::regular},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(wantedPresence(cases[i].windows), cases[i].wanted) << "case " << i;
    }

    std::vector<Presence> set;
    PresenceTracker tracker([&](Presence p) { set.push_back(p); });
    const std::vector<WindowDescriptor> none;
    const std::vector<WindowDescriptor> one{ordinary};
    tracker.update(none); // already an accessory: not set again
    tracker.update(one);
    tracker.update(one);
    tracker.update(none);
    EXPECT_EQ(set, (std::vector<Presence>{Presence::regular, Presence::accessory}));
    EXPECT_EQ(static_cast<int>(Presence::regular), 0);
    EXPECT_EQ(static_cast<int>(Presence::accessory), 1);
}

} // namespace
} // namespace lw

namespace lw {
namespace {

TEST(AppFlow, DisplayFromAnyOfThreeVariables)
{
    struct Case
    {
        std::map<std::string, std::string> set;
        bool display;
    };
    const Case cases[] = {
        {{}, false},
        {{{"DISPLAY", ":0"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, true},
        {{{"DISPLAY", ""}}, false},
        {{{"HOME", "/root"}}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasDisplay([&](const char* name) -> const char* {
                      const auto found = c.set.find(name);
                      return found == c.set.end() ? nullptr : found->second.c_str();
                  }),
                  c.display);
    }
}

} // namespace
} // namespace lw
