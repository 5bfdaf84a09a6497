// launchd jobs: the listing parser on fixture text, the LaunchAgents folders, and the control
// decisions against a fake launchctl whose calls are logged.

#include "host/machine/launchd.h"
#include "tests/support/fake_programs.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string plist(const std::string& label)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n\t<key>Label</key>\n\t<string>" +
           label + "</string>\n\t<key>RunAtLoad</key>\n\t<true/>\n</dict>\n</plist>\n";
}

std::vector<std::string> labels(const std::vector<LaunchctlJob>& jobs)
{
    std::vector<std::string> result;
    for (const auto& job : jobs) {
        result.push_back(job.label);
    }
    return result;
}

std::vector<std::string> labels(const std::vector<ServiceRow>& rows)
{
    std::vector<std::string> result;
    for (const auto& row : rows) {
        result.push_back(row.label);
    }
    return result;
}

TEST(Launchd, StrictNumbers)
{
    struct Case
    {
        const char* text;
        std::optional<std::int32_t> value;
    };
    const Case cases[] = {
        {"123", 123},         {"+7", 7},           {"-9", -9},           {"0", 0},
        {"-", std::nullopt},  {" 123", std::nullopt}, {"12a", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},  {"2147483647", 2147483647}, {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN}, {"--1", std::nullopt}, {"1 ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strictInt32(c.text), c.value);
    }
}

TEST(Launchd, ListingParsesFiltersAndDropsTheHeading)
{
    const std::string output = "whatever the heading says\n"
                               "123\t0\tcom.example.a\n"
                               "\n"
                               "-\t0\tcom.example.b\n"
                               " 123\t12a\tcom.example.loose\n"
                               "-\t78\tcom.example.c\textra\n"
                               "9\t0\n"
                               "-\t0\tcom.apple.Finder\n"
                               "-\t0\tapplication.com.example.app.123.456\n"
                               "-\t0\t0x1234.anonymous.sh\n";
    const auto shown = parseLaunchctlList(output, false);
    EXPECT_EQ(labels(shown),
              (std::vector<std::string>{"com.example.a", "com.example.b", "com.example.loose", "com.example.c"}));
    EXPECT_EQ(shown[0], (LaunchctlJob{123, 0, "com.example.a"}));
    EXPECT_EQ(shown[2], (LaunchctlJob{std::nullopt, std::nullopt, "com.example.loose"}));
    EXPECT_EQ(shown[3], (LaunchctlJob{std::nullopt, 78, "com.example.c"}));

    const auto all = parseLaunchctlList(output, true);
    EXPECT_EQ(all.size(), 7u);
    EXPECT_EQ(all.back().label, "0x1234.anonymous.sh");
    EXPECT_TRUE(parseLaunchctlList("PID\tStatus\tLabel\n", true).empty());
    EXPECT_TRUE(parseLaunchctlList("", true).empty());
}

TEST(Launchd, PlistLabels)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::optional<std::string> label;
    };
    const Case cases[] = {
        {"an agent", plist("com.example.agent"), "com.example.agent"},
        {"entities", plist("a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;"), "a&b<>\"'AB"},
        {"nested label ignored",
         "<plist><dict><key>Env</key><dict><key>Label</key><string>no</string></dict>"
         "<key>Label</key><string>yes</string></dict></plist>",
         "yes"},
        {"binary", "bplist00\x01\x02", std::nullopt},
        {"label not a string", "<plist><dict><key>Label</key><array/></dict></plist>", std::nullopt},
        {"no label", "<plist><dict><key>Program</key><string>x</string></dict></plist>", std::nullopt},
        {"top-level array", "<plist><array><string>x</string></array></plist>", std::nullopt},
        {"unknown entity", plist("a&nbsp;b"), std::nullopt},
        {"surrogate reference", plist("&#xD800;"), std::nullopt},
        {"cut off", "<plist><dict><key>Label</key><string>abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plistLabel(c.text), c.label);
    }
}

class LaunchdFolders : public ::testing::Test
{
protected:
    LaunchdFolders()
    {
        options.home = home.path().string();
        options.systemAgents = (system / "LaunchAgents").string();
        options.grace = 200ms;
        fs::create_directories(system / "LaunchAgents");
    }

    void userAgent(const std::string& file, const std::string& text)
    {
        home.write("Library/LaunchAgents/" + file, text);
    }
    void systemAgent(const std::string& file, const std::string& text)
    {
        system.write("LaunchAgents/" + file, text);
    }

    // A launchctl that logs its arguments (one call a line) and answers each subcommand with
    // its own status; "print" may sleep first.
    void launchctl(int print, int bootstrap = 0, int kickstart = 0, int bootout = 0,
                   std::chrono::milliseconds printSleep = 0ms)
    {
        const std::string script =
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() +
            "'\n"
            "case \"$1\" in\n"
            "list) printf 'PID\\tStatus\\tLabel\\n-\\t0\\tcom.example.loaded\\n' ;;\n"
            "print) /bin/sleep " +
            std::to_string(printSleep.count() / 1000.0) + "; exit " + std::to_string(print) +
            " ;;\n"
            "bootstrap) echo 'Bootstrap failed: 5: Input/output error' >&2; exit " +
            std::to_string(bootstrap) + " ;;\nkickstart) exit " + std::to_string(kickstart) +
            " ;;\nbootout) exit " + std::to_string(bootout) + " ;;\nesac\n";
        const fs::path staged = system / "launchctl.new";
        test::writeFile(staged, script);
        fs::permissions(staged, fs::perms::owner_all);
        fs::rename(staged, fs::path(fakes.folder()) / "launchctl");
    }

    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        if (!fs::exists(log)) {
            return lines;
        }
        std::istringstream in(test::readFile(log));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    test::TempFolder home;
    test::TempFolder system;
    test::FakePrograms fakes;
    fs::path log = system / "calls.log";
    Launchd::Options options;
};

TEST_F(LaunchdFolders, PlistMapTheMachinesFolderWins)
{
    userAgent("mine.plist", plist("com.example.mine"));
    userAgent("both.plist", plist("com.example.both"));
    userAgent("binary.plist", "bplist00junk");
    userAgent("notes.txt", plist("com.example.not-a-plist-name"));
    systemAgent("both.plist", plist("com.example.both"));
    systemAgent("theirs.plist", plist("com.example.theirs"));
    const auto map = Launchd(options).launchAgentPlists();
    const std::map<std::string, std::string> expected = {
        {"com.example.mine", home.path().string() + "/Library/LaunchAgents/mine.plist"},
        {"com.example.both", options.systemAgents + "/both.plist"},
        {"com.example.theirs", options.systemAgents + "/theirs.plist"},
    };
    EXPECT_EQ(map, expected);
}

TEST_F(LaunchdFolders, ListingWithoutLaunchctlShowsOnlyTheUsersUnloadedAgents)
{
    userAgent("mine.plist", plist("com.apple.mine"));
    systemAgent("theirs.plist", plist("com.example.theirs"));
    const auto rows = Launchd(options).listServices(false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].label, "com.apple.mine") << "the system filter does not apply to unloaded agents";
    EXPECT_EQ(rows[0].plist, home.path().string() + "/Library/LaunchAgents/mine.plist");
    EXPECT_FALSE(rows[0].pid.has_value());
    EXPECT_FALSE(rows[0].lastExit.has_value());
    EXPECT_EQ(rows[0].domain, "gui/" + std::to_string(::getuid()));
}

TEST_F(LaunchdFolders, ListingOrderFailedRunningRest)
{
    test::FakePrograms::Program listing;
    listing.out = "PID\tStatus\tLabel\n"
                  "123\t0\tcom.example.a\n"
                  "-\t0\tcom.example.b\n"
                  "-\t78\tcom.example.c\n"
                  "-\t-9\tcom.example.d\n";
    listing.exitCode = 1;
    fakes.add("launchctl", listing);
    userAgent("a.plist", plist("com.example.a"));
    userAgent("z.plist", plist("com.example.Z"));
    systemAgent("b.plist", plist("com.example.b"));
    const auto rows = Launchd(options).listServices(false);
    EXPECT_EQ(labels(rows), (std::vector<std::string>{"com.example.c", "com.example.d", "com.example.a",
                                                      "com.example.Z", "com.example.b"}));
    EXPECT_EQ(rows[2].plist, home.path().string() + "/Library/LaunchAgents/a.plist");
    EXPECT_EQ(rows[4].plist, options.systemAgents + "/b.plist");
    EXPECT_EQ(rows[2].pid, 123);
}

TEST_F(LaunchdFolders, ControlDecisions)
{
    const std::string target = Launchd::domain() + "/com.example.job";
    const std::string plistPath = home.path().string() + "/Library/LaunchAgents/job.plist";
    struct Case
    {
        const char* name;
        ServiceAction action;
        int print;
        int bootstrap;
        bool withPlist;
        std::vector<std::string> calls;
        Reply reply;
    };
    const Reply ok = ReplyCase::Ok{};
    const std::vector<Case> cases = {
        {"stop loaded", ServiceAction::stop, 0, 0, false, {"print " + target, "bootout " + target}, ok},
        {"stop not loaded", ServiceAction::stop, 113, 0, false, {"print " + target}, ok},
        {"start loaded", ServiceAction::start, 0, 0, true, {"print " + target, "kickstart " + target}, ok},
        {"start unloaded with plist",
         ServiceAction::start,
         113,
         0,
         true,
         {"print " + target, "bootstrap " + Launchd::domain() + " " + plistPath, "kickstart " + target},
         ok},
        {"start unloaded without plist", ServiceAction::start, 113, 0, false,
         {"print " + target, "kickstart " + target}, ok},
        {"bootstrap fails",
         ServiceAction::start,
         113,
         5,
         true,
         {"print " + target, "bootstrap " + Launchd::domain() + " " + plistPath},
         ReplyCase::Error{"Bootstrap failed: 5: Input/output error"}},
        {"restart loaded", ServiceAction::restart, 0, 0, false, {"print " + target, "kickstart -k " + target}, ok},
        {"restart unloaded", ServiceAction::restart, 113, 0, true,
         {"print " + target, "kickstart -k " + target}, ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        fs::remove_all(home / "Library");
        if (c.withPlist) {
            userAgent("job.plist", plist("com.example.job"));
        }
        launchctl(c.print, c.bootstrap);
        EXPECT_EQ(Launchd(options).serviceControl("com.example.job", c.action), c.reply);
        EXPECT_EQ(calls(), c.calls);
    }
}

TEST_F(LaunchdFolders, StopAnswersWhenPrintDidNotRun)
{
    const Reply missing = ReplyCase::Error{"launchctl is not installed"};
    for (const ServiceAction action : {ServiceAction::stop, ServiceAction::start, ServiceAction::restart}) {
        EXPECT_EQ(Launchd(options).serviceControl("com.example.job", action), missing);
    }
    EXPECT_TRUE(Launchd(options).listServices(true).empty());

    launchctl(0, 0, 0, 0, 5000ms);
    options.printTimeout = 300ms;
    EXPECT_EQ(Launchd(options).serviceControl("com.example.job", ServiceAction::stop),
              Reply(ReplyCase::Error{"launchctl didn't answer in time."}));
    EXPECT_EQ(calls(), std::vector<std::string>{"print " + Launchd::domain() + "/com.example.job"});
}

} // namespace
} // namespace lw
