#include "host/machine/shell.h"
#include "host/machine/updates.h"
#include "tests/support/fake_programs.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>

namespace lw {
namespace {

TEST(SoftwareUpdatesReading, BrewLinesAreTakenWhole)
{
    EXPECT_EQ(readOutdatedBrew("wget\n\n\njq\n"), (std::vector<std::string>{"wget", "jq"}));
    EXPECT_EQ(readOutdatedBrew("  spaced \r\nlast"), (std::vector<std::string>{"  spaced \r", "last"}));
    EXPECT_TRUE(readOutdatedBrew("").empty());
}

TEST(SoftwareUpdatesReading, SystemUpdateTitles)
{
    struct Case
    {
        const char* what;
        std::string output;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"the title up to the first comma",
         "Software Update Tool\n\nFinding available software\nSoftware Update found the following new or updated software:\n"
         "* Label: macOS Example 15.1-24B83\n"
         "\tTitle: macOS Example 15.1, Version: 15.1, Size: 3145728K, Recommended: YES, Action: restart,\n",
         {"macOS Example 15.1"}},
        {"a title without a comma: the whole rest", "\tTitle: Safari 18.1 \n", {"Safari 18.1 "}},
        {"a label without a title adds nothing", "* Label: Command Line Tools-16.1\n", {}},
        {"the marker is case-sensitive and needs its space", "\ttitle: a,\n\tTitle:b,\n", {}},
        {"only the first marker of a line counts", "Title: Title: x, y\n", {"Title: x"}},
        {"an empty title is kept", "Title: , Version: 1\n", {""}},
        {"two updates in order", "Title: A, V\n\nTitle: B, V\n", {"A", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readSystemUpdateTitles(c.output), c.titles);
    }
}

TEST(SoftwareUpdatesReading, AptUpgradablePackages)
{
    struct Case
    {
        const char* what;
        std::string output;
        std::vector<std::string> entries;
    };
    const Case cases[] = {
        {"apt's own lines, the heading left out",
         "Listing...\n"
         "appstream/oldstable 0.16.1-2+b1 amd64 [upgradable from: 0.16.1-2]\n"
         "apt-transport-https/oldstable-security 2.6.2 all [upgradable from: 2.6.1]\n",
         {"appstream 0.16.1-2+b1", "apt-transport-https 2.6.2"}},
        {"one line per architecture, as apt prints them",
         "libc6/stable 2.36-9+deb12u10 amd64 [upgradable from: 2.36-9]\n"
         "libc6/stable 2.36-9+deb12u10 i386 [upgradable from: 2.36-9]\n",
         {"libc6 2.36-9+deb12u10", "libc6 2.36-9+deb12u10"}},
        {"a package from several suites keeps its name",
         "firefox-esr/stable-security,stable 128.5.1esr-1 amd64\n",
         {"firefox-esr 128.5.1esr-1"}},
        {"lines without \"/\", or with a space before it, add nothing",
         "Listing... Done\nN: There is 1 additional version. Please use the '-a' switch to see it\n"
         "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n",
         {}},
        {"a line without a version adds nothing", "lonely/stable\nfoo/stable \nbar/stable  1.0 all\n", {}},
        {"a line starting with \"/\" adds nothing", "/stable 1.0 all\n", {}},
        {"blank lines and a missing last line end", "\n\nzlib1g/stable 1:1.2.13 amd64", {"zlib1g 1:1.2.13"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readAptUpgradable(c.output), c.entries);
    }
}

TEST(SoftwareUpdatesCommands, WithoutSoftwareupdateTheSystemsUpdatesComeFromApt)
{
    test::FakePrograms fakes;
    fakes.add("apt",
              {.out = "Listing...\nbash/stable 5.2.15-2+b8 amd64 [upgradable from: 5.2.15-2+b7]\n",
               .err = "\nWARNING: apt does not have a stable CLI interface. Use with caution in scripts.\n\n",
               .exitCode = 0,
               .sleep = {}});
    fakes.add("brew", {.out = "jq\n", .err = "", .exitCode = 0, .sleep = {}});
    const UpdatesInfo info = CommandUpdates{}.checkUpdates();
    EXPECT_EQ(info.macOS, std::vector<std::string>{"bash 5.2.15-2+b8"});
    EXPECT_EQ(info.brew, std::vector<std::string>{"jq"});
    auto calls = fakes.calls();
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.program < b.program; });
    EXPECT_EQ(calls, (std::vector<test::FakePrograms::Call>{{"apt", {"list", "--upgradable"}},
                                                            {"brew", {"outdated", "--quiet"}}}));
}

// The real apt of this machine, read through the runner's own folders: one entry per package line
// it prints, named and versioned as awk splits the same lines.
TEST(SoftwareUpdatesCommands, ReadsThisMachinesAptForReal)
{
    if (!Shell::locate("apt")) {
        GTEST_SKIP() << "apt is not installed";
    }
    const auto printed = nettest::runProgram(
        {"sh", "-c",
         "apt list --upgradable 2>/dev/null | awk -F'[/ ]' '/\\[upgradable from: / { print $1 \" \" $3 }'"},
        {}, std::chrono::seconds{90});
    ASSERT_EQ(printed.exitCode, 0) << printed.output;
    std::vector<std::string> expected;
    std::istringstream lines(printed.output);
    for (std::string line; std::getline(lines, line);) {
        expected.push_back(line);
    }
    const UpdatesInfo info = CommandUpdates{}.checkUpdates();
    EXPECT_EQ(info.macOS, expected);
}

TEST(SoftwareUpdatesCommands, BothProgramsAreAskedAndReadWithoutTheirStatus)
{
    test::FakePrograms fakes;
    fakes.add("brew", {.out = "git\n\nnode\n", .err = "Warning: something\n", .exitCode = 1, .sleep = {}});
    fakes.add("softwareupdate", {.out = "\tTitle: macOS Example 15.1, Version: 15.1\n", .err = "", .exitCode = 3, .sleep = {}});
    const UpdatesInfo info = CommandUpdates{}.checkUpdates();
    EXPECT_EQ(info.brew, (std::vector<std::string>{"git", "node"}));
    EXPECT_EQ(info.macOS, (std::vector<std::string>{"macOS Example 15.1"}));
    auto calls = fakes.calls();
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.program < b.program; });
    EXPECT_EQ(calls, (std::vector<test::FakePrograms::Call>{{"brew", {"outdated", "--quiet"}},
                                                            {"softwareupdate", {"-l"}}}));
}

TEST(SoftwareUpdatesCommands, WithoutEitherProgramBothListsAreEmpty)
{
    test::FakePrograms none;
    const UpdatesInfo info = CommandUpdates{}.checkUpdates();
    EXPECT_TRUE(info.brew.empty());
    EXPECT_TRUE(info.macOS.empty());
}

TEST(SoftwareUpdatesCommands, BothRunAtTheSameTime)
{
    // Each fake waits (up to 20 s) for the other to have started; run one after the other, the
    // first would give up and print nothing.
    test::FakePrograms fakes;
    const test::TempFolder marks;
    const auto rendezvous = [&](const std::string& mine, const std::string& theirs, const std::string& line) {
        const std::string script = "#!/bin/sh\n"
                                   ": > '" + (marks / mine).string() + "'\n"
                                   "i=0\n"
                                   "while [ ! -e '" + (marks / theirs).string() + "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                                   "[ -e '" + (marks / theirs).string() + "' ] && echo '" + line + "'\n"
                                   "exit 0\n";
        const auto path = std::filesystem::path(fakes.folder()) / mine;
        test::writeFile(path, script);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    };
    rendezvous("brew", "softwareupdate", "together");
    rendezvous("softwareupdate", "brew", "Title: together, V");
    const UpdatesInfo info = CommandUpdates{}.checkUpdates();
    EXPECT_EQ(info.brew, std::vector<std::string>{"together"});
    EXPECT_EQ(info.macOS, std::vector<std::string>{"together"});
}

// A clock the test moves by hand.
struct HandMovedUpdatesClock
{
    std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> at =
        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(
            std::chrono::steady_clock::time_point{});
    std::function<std::chrono::steady_clock::time_point()> reader() const
    {
        return [at = at] { return at->load(); };
    }
    void advance(std::chrono::steady_clock::duration by) const { at->store(at->load() + by); }
};

std::size_t aptRuns(const test::FakePrograms& fakes)
{
    const auto calls = fakes.calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.program == "apt"; }));
}

TEST(SoftwareUpdatesSharing, CallersAtOnceShareOneCheckReusedForAMinute)
{
    test::FakePrograms fakes;
    fakes.add("apt", {.out = "Listing...\nbash/stable 5.2.15-2+b8 amd64 [upgradable from: 5.2.15-2+b7]\n",
                      .err = "",
                      .exitCode = 0,
                      .sleep = std::chrono::milliseconds{300}});
    const HandMovedUpdatesClock clock;
    CommandUpdates updates({.reuseFor = std::chrono::minutes{1}, .now = clock.reader()});
    const UpdatesInfo expected{.macOS = {"bash 5.2.15-2+b8"}, .brew = {}};

    std::vector<UpdatesInfo> answers(16);
    {
        std::vector<std::jthread> callers;
        for (auto& answer : answers) {
            callers.emplace_back([&updates, &answer] { answer = updates.checkUpdates(); });
        }
    }
    for (const UpdatesInfo& answer : answers) {
        EXPECT_EQ(answer, expected);
    }
    EXPECT_EQ(aptRuns(fakes), 1u);

    clock.advance(std::chrono::seconds{59});
    EXPECT_EQ(updates.checkUpdates(), expected);
    EXPECT_EQ(aptRuns(fakes), 1u);

    // A minute after the answer was made, the next caller checks afresh.
    clock.advance(std::chrono::seconds{1});
    fakes.add("apt", {.out = "zlib1g/stable 1:1.2.13 amd64\n", .err = "", .exitCode = 0, .sleep = {}});
    EXPECT_EQ(updates.checkUpdates(), (UpdatesInfo{.macOS = {"zlib1g 1:1.2.13"}, .brew = {}}));
    EXPECT_EQ(aptRuns(fakes), 2u);
}

TEST(SoftwareUpdatesSharing, ACallerJoiningARunningCheckReturnsAtOnce)
{
    // apt waits for a gate the test opens once the joiner has returned.
    test::FakePrograms fakes;
    const test::TempFolder marks;
    const std::string gate = (marks / "gate").string();
    fakes.addScript("apt", "i=0\n"
                           "while [ ! -e '" +
                               gate +
                               "' ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
                               "echo 'jq/stable 1.6 amd64'\n");
    CommandUpdates updates({.reuseFor = std::chrono::steady_clock::duration::zero()});
    std::promise<UpdatesInfo> first;
    std::jthread starter(
        [&] { updates.checkUpdatesThen([&](UpdatesInfo info) { first.set_value(std::move(info)); }); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{10};
    while (aptRuns(fakes) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ASSERT_EQ(aptRuns(fakes), 1u);

    std::atomic<int> joined = 0;
    std::promise<UpdatesInfo> second;
    updates.checkUpdatesThen([&](UpdatesInfo info) {
        ++joined;
        second.set_value(std::move(info));
    });
    EXPECT_EQ(joined.load(), 0); // returned without waiting for the check

    test::writeFile(gate, "");
    const UpdatesInfo expected{.macOS = {"jq 1.6"}, .brew = {}};
    EXPECT_EQ(first.get_future().get(), expected);
    EXPECT_EQ(second.get_future().get(), expected);
    EXPECT_EQ(joined.load(), 1);
    EXPECT_EQ(aptRuns(fakes), 1u);
}

} // namespace
} // namespace lw
