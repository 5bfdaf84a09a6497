// The whole install for real: the driver program, copied into an app folder whose path
// holds shell syntax, installs a signed archive made by scripts/package from the fake
// service, ends, and the relaunch script swaps the folders and starts the new app. Then
// the script alone, on the two paths the install cannot show.
#include "host/app/updater/relaunch.h"
#include "host/server/audit_log.h"
#include "kit/link/identity.h"
#include "platform/shell_quote.h"
#include "tests/support/process.h"
#include "tests/support/update_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lw {
namespace {

using test::readFile;

// Every character that would mean something to the shell between double quotes or none.
const char* const awkwardName = "a b'c\"d$(touch pwned)e`touch pwned2`f\\g";

// The new app: records the path it was started as.
const std::string stub = "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$LW_UPDATE_MARKER\"\n";

void installExecutable(const std::filesystem::path& file, const std::string& content)
{
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, content);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

TEST(UpdaterEndToEnd, TheDriverIsReplacedByTheSignedAppWhateverItsFolderIsCalled)
{
    test::UpdateFixture fixture;
    const auto folder = fixture.home / awkwardName;
    const auto bundle = folder / "Lanternwick.app";
    std::filesystem::create_directories(bundle);
    std::filesystem::copy_file(LW_UPDATE_DRIVER_PATH, bundle / "Lanternwick");
    const auto cache = fixture.home / "cache";
    const auto appFolder = fixture.home / "data";
    std::filesystem::create_directories(appFolder);

    installExecutable(fixture.scratch / "stub", stub);
    const auto package = test::runPackage(fixture.scratch / "stub", "1.11", 11, fixture.scratch / "out",
                                          fixture.key.pemFile(), fixture.server.base() + "/dl/");
    fixture.server.setRoute("/mac/latest.json", {200, readFile(package.feed), std::nullopt, {}});
    fixture.server.setRoute("/dl/Lanternwick-1.11.zip", {200, readFile(package.zip), std::nullopt, {}});
    fixture.server.setRoute("/dl/Lanternwick-1.11.zip.sig", {200, readFile(package.signature), std::nullopt, {}});

    const auto marker = fixture.scratch / "started";
    // From the home folder, so a command run out of the folder's name would leave its file there.
    const auto result = nettest::runProgram(
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", fixture.home.path().string(), (bundle / "Lanternwick").string(),
         fixture.server.base(), fixture.ca.certificate().string(), base64url(fixture.key.publicKey()), "10",
         cache.string(), appFolder.string()},
        {{"LW_UPDATE_MARKER", marker.string()}});
    ASSERT_EQ(result.exitCode, 0) << result.output;

    ASSERT_TRUE(nettest::waitUntil([&] { return std::filesystem::exists(marker) && !readFile(marker).empty(); },
                                   std::chrono::seconds{30}));
    EXPECT_EQ(readFile(marker), (bundle / "Lanternwick").string() + "\n");
    EXPECT_EQ(readFile(bundle / "Lanternwick"), stub);
    EXPECT_EQ(readFile(cache / "lwk-update-11" / "old.app" / "Lanternwick"), readFile(LW_UPDATE_DRIVER_PATH));
    EXPECT_FALSE(std::filesystem::exists(cache / "lwk-update-11" / "Lanternwick.app"));
    const auto lines = AuditLog(appFolder).recentAudit(10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("\tMac\tupdate\tinstalling build 11")) << lines[0];
    EXPECT_FALSE(std::filesystem::exists(fixture.home / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(fixture.home / "pwned2"));
    EXPECT_EQ(fixture.server.count("/dl/Lanternwick-1.11.zip"), 1);
}

// A pid that belonged to a process already ended and reaped.
pid_t endedPid()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST(RelaunchScript, WhenTheNewAppIsMissingTheOldOneIsMovedBackAndStarted)
{
    test::TempFolder home;
    const auto bundle = home / awkwardName / "Lanternwick.app";
    installExecutable(bundle / "Lanternwick", stub);
    const auto work = home / "work";
    std::filesystem::create_directories(work);
    const auto marker = home / "started";

    const auto result = nettest::runProgram({"/bin/sh", "-c", relaunchScript(endedPid(), bundle, work)},
                                            {{"LW_UPDATE_MARKER", marker.string()}});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(bundle / "Lanternwick"), stub);
    EXPECT_FALSE(std::filesystem::exists(work / "old.app"));
    EXPECT_EQ(readFile(marker), (bundle / "Lanternwick").string() + "\n");
}

TEST(RelaunchScript, AnEndedProcessNobodyReapedEndsTheWait)
{
    test::TempFolder home;
    const auto bundle = home / "Lanternwick.app";
    installExecutable(bundle / "Lanternwick", "old");
    installExecutable(home / "work" / "Lanternwick.app" / "Lanternwick", stub);
    const auto marker = home / "started";

    const pid_t zombie = ::fork();
    if (zombie == 0) {
        _exit(0);
    }
    const auto stat = "/proc/" + std::to_string(zombie) + "/stat";
    ASSERT_TRUE(nettest::waitUntil([&] { return readFile(stat).find(") Z ") != std::string::npos; },
                                   std::chrono::seconds{10}));
    const auto result = nettest::runProgram({"/bin/sh", "-c", relaunchScript(zombie, bundle, home / "work")},
                                            {{"LW_UPDATE_MARKER", marker.string()}}, std::chrono::seconds{20});
    int status = 0;
    ::waitpid(zombie, &status, 0);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(readFile(bundle / "Lanternwick"), stub);
    EXPECT_EQ(readFile(home / "work" / "old.app" / "Lanternwick"), "old");
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(RelaunchScript, QuotesEveryPathAsOneWord)
{
    EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
    EXPECT_EQ(shellQuote("$(x) `y` \"z\" \\"), "'$(x) `y` \"z\" \\'");
    EXPECT_EQ(relaunchScript(42, "/A/Lanternwick.app", "/w"),
              "while kill -0 42 2>/dev/null && [ \"$(sed 's/.*) //;s/ .*//' /proc/42/stat 2>/dev/null)\" != Z ]; "
              "do sleep 0.2; done\n"
              "/bin/mv '/A/Lanternwick.app' '/w/old.app' && { /bin/mv '/w/Lanternwick.app' '/A/Lanternwick.app' || "
              "/bin/mv '/w/old.app' '/A/Lanternwick.app'; }; exec '/A/Lanternwick.app/Lanternwick'");
}

} // namespace
} // namespace lw
