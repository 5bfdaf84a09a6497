#include "host/machine/updates.h"
#include "tests/support/fake_programs.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace lw
