// The permissions as this desktop has them: the checks against a real X server and a real
// autostart entry in a private config home, the requests' effects on the defaults and the entry,
// and the System Settings links that are never handed to the desktop.

#include "host/app/onboarding/permissions.h"
#include "platform/defaults.h"
#include "platform/login_item.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace lw {
namespace {

TEST(Permissions, ScreenRecordingIsWhetherTheDisplayOpens)
{
    test::Xvfb server;
    if (server.display().empty()) {
        GTEST_SKIP() << "Xvfb did not start: " << server.log();
    }
    struct Case
    {
        const char* name;
        std::optional<std::string> display;
        bool granted;
    } const cases[] = {
        {"no DISPLAY", std::nullopt, false},
        {"an empty DISPLAY", "", false},
        {"a display nobody serves", ":1987", false},
        {"a private X server", server.display(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedVariable display("DISPLAY", c.display);
        EXPECT_EQ(screenRecordingGranted(), c.granted);
    }
}

TEST(Permissions, OpenAtLoginIsTheAutostartEntry)
{
    test::TempFolder temp;
    test::ScopedVariable config("XDG_CONFIG_HOME", (temp / "config").string());
    const auto entry = temp / "config" / "autostart" / "Lanternwick.desktop";
    ASSERT_EQ(loginItemFile(), entry);

    struct Case
    {
        const char* name;
        std::optional<std::string> text;
        LoginItemStatus status;
    } const cases[] = {
        {"no entry", std::nullopt, LoginItemStatus::notRegistered},
        {"an entry", desktopEntry("/opt/Lanternwick"), LoginItemStatus::enabled},
        {"an entry the user hid", desktopEntry("/opt/Lanternwick") + "Hidden=true\n", LoginItemStatus::notRegistered},
        {"an entry switched off in GNOME", desktopEntry("/opt/Lanternwick") + "X-GNOME-Autostart-enabled=false\n",
         LoginItemStatus::notRegistered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(entry);
        if (c.text) {
            temp.write("config/autostart/Lanternwick.desktop", *c.text);
        }
        EXPECT_EQ(loginItemStatus(), c.status);
    }

    // The request writes the entry for the running program, over a switched-off one too.
    registerLoginItem();
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::enabled);
    EXPECT_EQ(test::readFile(entry), desktopEntry(currentExecutable()));
}

TEST(Permissions, RegisteringWhereNoEntryCanBeWrittenFailsQuietly)
{
    test::TempFolder temp;
    // The config home is a file: the autostart folder cannot be made.
    test::writeFile(temp / "config", "not a folder");
    test::ScopedVariable config("XDG_CONFIG_HOME", (temp / "config").string());
    registerLoginItem();
    EXPECT_EQ(loginItemStatus(), LoginItemStatus::notRegistered);
    EXPECT_EQ(test::readFile(temp / "config"), "not a folder");
}

TEST(Permissions, RequestsChangeOnlyWhatTheirKindOwns)
{
    struct Case
    {
        const char* name;
        PermissionKind kind;
        bool screenGranted;
        std::optional<bool> askedBefore;
        std::optional<bool> askedAfter;
        int registrations;
    } const cases[] = {
        {"screen, not granted, first time", PermissionKind::screenRecording, false, std::nullopt, true, 0},
        {"screen, not granted, asked before", PermissionKind::screenRecording, false, true, true, 0},
        {"screen, granted", PermissionKind::screenRecording, true, std::nullopt, std::nullopt, 0},
        {"screen, granted, never set back", PermissionKind::screenRecording, true, true, true, 0},
        {"open at login", PermissionKind::openAtLogin, false, std::nullopt, std::nullopt, 1},
        {"full disk access", PermissionKind::fullDiskAccess, false, std::nullopt, std::nullopt, 0},
        {"notifications", PermissionKind::notifications, false, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder temp;
        Defaults defaults(temp / "defaults.json");
        if (c.askedBefore) {
            defaults.setBool(askedScreenKey, *c.askedBefore);
        }
        int registrations = 0;
        PermissionProbes probes;
        probes.screenRecording = [&] { return c.screenGranted; };
        probes.loginItem = [] { return LoginItemStatus::notRegistered; };
        probes.registerLoginItem = [&] { ++registrations; };
        requestPermission(c.kind, probes, defaults);
        EXPECT_EQ(defaults.boolValue(askedScreenKey), c.askedAfter);
        EXPECT_EQ(registrations, c.registrations);
        if (!c.askedBefore && !c.askedAfter) {
            EXPECT_FALSE(std::filesystem::exists(temp / "defaults.json"));
        }
    }
}

TEST(Permissions, TheFirstScreenRequestIsRememberedOnlyWithoutADisplay)
{
    test::Xvfb server;
    if (server.display().empty()) {
        GTEST_SKIP() << "Xvfb did not start: " << server.log();
    }
    test::TempFolder temp;
    Defaults defaults(temp / "defaults.json");
    {
        test::ScopedVariable display("DISPLAY", server.display());
        requestPermission(PermissionKind::screenRecording, PermissionProbes(), defaults);
        EXPECT_EQ(defaults.boolValue(askedScreenKey), std::nullopt);
    }
    test::ScopedVariable display("DISPLAY", std::nullopt);
    requestPermission(PermissionKind::screenRecording, PermissionProbes(), defaults);
    EXPECT_EQ(defaults.boolValue(askedScreenKey), true);
}

TEST(Permissions, AnUnwritableDefaultsFileDropsTheScreenRequestQuietly)
{
    test::TempFolder temp;
    // The defaults' folder is a file: nothing can be written under it.
    test::writeFile(temp / "folder", "x");
    Defaults defaults(temp / "folder" / "defaults.json");
    PermissionProbes probes;
    probes.screenRecording = [] { return false; };
    requestPermission(PermissionKind::screenRecording, probes, defaults);
    EXPECT_EQ(defaults.boolValue(askedScreenKey), std::nullopt);
    EXPECT_EQ(test::readFile(temp / "folder"), "x");
}

TEST(Permissions, SystemSettingsLinksAreRecognised)
{
    struct Case
    {
        const char* name;
        std::string url;
        bool settings;
    } const cases[] = {
        {"full disk access", std::string(fullDiskAccessLink), true},
        {"screen recording", std::string(screenRecordingLink), true},
        {"notifications", notificationsLink("app.lanternwick.host"), true},
        {"another letter case", "X-Apple.SystemPreferences:com.apple.preference.security", true},
        {"the web site", "https://lanternwick.app", false},
        {"the scheme without its colon", "x-apple.systempreferences", false},
        {"empty", "", false},
        {"the scheme later in the text", "https://example.com/?x-apple.systempreferences:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isSystemSettingsLink(c.url), c.settings);
    }
    EXPECT_EQ(notificationsLink(""), "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=");
}

} // namespace
} // namespace lw
