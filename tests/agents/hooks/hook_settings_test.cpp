// Claude Code's settings files as the host edits them: real files in a private folder named by
// CLAUDE_CONFIG_DIR, and project folders made by the test.

#include "host/agents/hooks/hook_settings.h"
#include "host/machine/shell.h"
#include "tests/support/fake_programs.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace lw {
namespace {

using test::ScopedVariable;

using nlohmann::json;

constexpr const char* exe = "/opt/Lanternwick/Lanternwick";

// Writes a file, making its folders first.
void put(const std::filesystem::path& file, std::string_view text)
{
    std::filesystem::create_directories(file.parent_path());
    test::writeFile(file, text);
}

json ourGroup(const std::string& event, const std::string& executable = exe)
{
    json entry = {{"type", "command"}, {"command", "'" + executable + "' --hook " + event}};
    if (event == "PermissionRequest") {
        entry["timeout"] = 900;
    }
    return {{"matcher", ""}, {"hooks", json::array({entry})}};
}

const json userPreToolUse = {{"matcher", "Bash"}, {"hooks", {{{"type", "command"}, {"command", "audit.sh"}}}}};
const json userStop = {{"matcher", ""}, {"hooks", {{{"type", "command"}, {"command", "say done"}}}}};

class HookSettingsTest : public ::testing::Test
{
protected:
    ClaudeHooks hooks() const { return ClaudeHooks({.executable = exe, .lockFile = folder / "edit.lock"}); }
    std::string settingsText() const { return test::readFile(settings); }
    json settingsJson() const { return json::parse(settingsText()); }

    test::TempFolder folder;
    std::filesystem::path config = folder / "claude config";
    std::filesystem::path settings = config / "settings.json";
    std::filesystem::path backup = config / "settings.json.lanternwick-backup";
    ScopedVariable configDir{"CLAUDE_CONFIG_DIR", config.string()};
};

TEST_F(HookSettingsTest, InstallAndUninstallChangeOnlyOurGroups)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> before; // absent: no file
        json installed;
        json uninstalled;
    };
    const json ours = {{"PermissionRequest", {ourGroup("PermissionRequest")}},
                       {"Notification", {ourGroup("Notification")}},
                       {"Stop", {ourGroup("Stop")}}};
    const json mixed = {{"matcher", ""},
                        {"hooks", {{{"type", "command"}, {"command", "say hi"}},
                                   {{"type", "command"}, {"command", "/old/Lanternwick --hook Stop"}}}}};
    const std::vector<Case> cases = {
        {"no file", std::nullopt, {{"hooks", ours}}, {{"hooks", json::object()}}},
        {"an empty object", "{}", {{"hooks", ours}}, {{"hooks", json::object()}}},
        {"ours from an older place",
         json({{"hooks",
                {{"PermissionRequest", {ourGroup("PermissionRequest", "/old/Lanternwick")}},
                 {"Notification", {ourGroup("Notification", "/old/Lanternwick")}},
                 {"Stop", {ourGroup("Stop", "/old/Lanternwick")}}}}})
             .dump(),
         {{"hooks", ours}},
         {{"hooks", json::object()}}},
        {"the user's groups kept in order, ours after theirs",
         json({{"model", "opus"},
               {"env", {{"A", "https://x/y"}}},
               {"hooks", {{"PreToolUse", {userPreToolUse}}, {"Stop", {userStop, userPreToolUse}}}}})
             .dump(),
         {{"model", "opus"},
          {"env", {{"A", "https://x/y"}}},
          {"hooks",
           {{"PreToolUse", {userPreToolUse}},
            {"PermissionRequest", {ourGroup("PermissionRequest")}},
            {"Notification", {ourGroup("Notification")}},
            {"Stop", {userStop, userPreToolUse, ourGroup("Stop")}}}}},
         {{"model", "opus"},
          {"env", {{"A", "https://x/y"}}},
          {"hooks", {{"PreToolUse", {userPreToolUse}}, {"Stop", {userStop, userPreToolUse}}}}}},
        {"a group holding one entry of ours counts as ours", json({{"hooks", {{"Stop", {mixed}}}}}).dump(),
         {{"hooks", ours}},
         {{"hooks", json::object()}}},
        {"entries of other shapes are the user's and stay",
         json({{"hooks", {{"Stop", {"text", 1, userStop}}, {"Custom", "not a list"}}}}).dump(),
         {{"hooks",
           {{"PermissionRequest", {ourGroup("PermissionRequest")}},
            {"Notification", {ourGroup("Notification")}},
            {"Stop", {"text", 1, userStop, ourGroup("Stop")}},
            {"Custom", "not a list"}}}},
         {{"hooks", {{"Stop", {"text", 1, userStop}}, {"Custom", "not a list"}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(config);
        if (c.before) {
            put(settings, *c.before);
        }
        EXPECT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
        EXPECT_EQ(settingsJson(), c.installed);
        EXPECT_TRUE(hooks().hookStatus().at("claude"));
        // Sorted keys (re-encoding the parsed value sorts them), "/" as it is, a final line feed.
        EXPECT_EQ(settingsText(), settingsJson().dump(2) + "\n");
        EXPECT_EQ(settingsText().find("\\/"), std::string::npos);

        hooks().uninstallHooks();
        EXPECT_EQ(settingsJson(), c.uninstalled);
        EXPECT_FALSE(hooks().hookStatus().at("claude"));
    }
}

TEST_F(HookSettingsTest, WritesTheExpectedTextForANewFile)
{
    ASSERT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(settingsText(), R"({
  "hooks": {
    "Notification": [
      {
        "hooks": [
          {
            "command": "'/opt/Lanternwick/Lanternwick' --hook Notification",
            "type": "command"
          }
        ],
        "matcher": ""
      }
    ],
    "PermissionRequest": [
      {
        "hooks": [
          {
            "command": "'/opt/Lanternwick/Lanternwick' --hook PermissionRequest",
            "timeout": 900,
            "type": "command"
          }
        ],
        "matcher": ""
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "command": "'/opt/Lanternwick/Lanternwick' --hook Stop",
            "type": "command"
          }
        ],
        "matcher": ""
      }
    ]
  }
}
)");
    EXPECT_FALSE(std::filesystem::exists(backup)); // nothing of the user's to keep
}

TEST_F(HookSettingsTest, AFileThatIsNotAnObjectIsLeftAloneWithTheBackup)
{
    for (const std::string before : {"{\"hooks\": ", "[1, 2]", "", "\"text\""}) {
        SCOPED_TRACE(before);
        std::filesystem::remove_all(config);
        put(settings, before);
        put(backup, "the user's first settings");
        EXPECT_EQ(hooks().installHooks(AgentKind::claude),
                  Reply{ReplyCase::Error{"Your Claude settings file isn't valid JSON, so it was left alone: " +
                                         settings.string()}});
        hooks().uninstallHooks();
        EXPECT_EQ(settingsText(), before);
        EXPECT_EQ(test::readFile(backup), "the user's first settings");
        EXPECT_FALSE(hooks().hookStatus().at("claude"));
    }
}

TEST_F(HookSettingsTest, AFileThatCannotBeReadIsNotWrittenOver)
{
    {
        SCOPED_TRACE("a folder where the file should be");
        std::filesystem::create_directories(settings / "inside");
        const Reply reply = hooks().installHooks(AgentKind::claude);
        EXPECT_TRUE(std::holds_alternative<ReplyCase::Error>(reply));
        EXPECT_TRUE(std::filesystem::is_directory(settings / "inside"));
        std::filesystem::remove_all(settings);
    }
    if (::geteuid() == 0) {
        return; // root reads any file
    }
    SCOPED_TRACE("a file without read permission");
    put(settings, R"({"model":"opus"})");
    ::chmod(settings.c_str(), 0);
    const Reply reply = hooks().installHooks(AgentKind::claude);
    ::chmod(settings.c_str(), 0600);
    EXPECT_TRUE(std::holds_alternative<ReplyCase::Error>(reply));
    EXPECT_EQ(settingsText(), R"({"model":"opus"})");
}

TEST_F(HookSettingsTest, TheBackupKeepsTheFirstSettingsPrivatelyForGood)
{
    const std::string original = "{ \"model\": \"opus\",\n  \"apiKeyHelper\": \"secret\" }";
    put(settings, original);
    ASSERT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(test::readFile(backup), original);
    struct stat info{};
    ASSERT_EQ(::stat(backup.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second install (now over our own entries) keeps the user's bytes.
    ASSERT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(test::readFile(backup), original);
}

TEST_F(HookSettingsTest, TheBackupIsNeverWrittenThroughALink)
{
    const std::filesystem::path elsewhere = folder / "elsewhere";
    put(elsewhere, "not to be touched");
    put(settings, "{}");
    std::filesystem::create_symlink(elsewhere, backup);
    ASSERT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(test::readFile(elsewhere), "not to be touched");
}

// A settings file linked from a dotfiles folder stays a link: the hooks are written into its
// target, and removed from there.
TEST_F(HookSettingsTest, ALinkedSettingsFileIsWrittenThroughToItsTarget)
{
    const std::filesystem::path dotfiles = folder / "dotfiles";
    put(dotfiles / "claude.json", json({{"model", "opus"}}).dump());
    std::filesystem::create_directories(config);
    std::filesystem::create_symlink("../dotfiles/claude.json", settings);

    ASSERT_EQ(hooks().installHooks(AgentKind::claude), Reply{ReplyCase::Ok{}});
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    const json installed = json::parse(test::readFile(dotfiles / "claude.json"));
    EXPECT_EQ(installed["model"], "opus");
    EXPECT_EQ(installed["hooks"]["Stop"], json::array({ourGroup("Stop")}));
    EXPECT_TRUE(hooks().hookStatus()["claude"]);

    hooks().uninstallHooks();
    EXPECT_TRUE(std::filesystem::is_symlink(settings));
    EXPECT_EQ(json::parse(test::readFile(dotfiles / "claude.json")), json({{"hooks", json::object()}, {"model", "opus"}}));
    // Nothing but the file itself was left in the dotfiles folder (the temporary file was renamed).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dotfiles), {}), 1);
}

// The settings folder cannot be made: the answer names it and the first reason, not a later
// "No such file or directory" about the file inside it.
TEST_F(HookSettingsTest, AFolderThatCannotBeMadeIsSaidFirst)
{
    ScopedVariable noConfig("CLAUDE_CONFIG_DIR", std::nullopt);
    {
        SCOPED_TRACE("a home that is a file");
        const std::filesystem::path home = folder / "home-file";
        put(home, "");
        ScopedVariable homeVariable("HOME", home.string());
        EXPECT_EQ(hooks().installHooks(AgentKind::claude),
                  Reply{ReplyCase::Error{"Couldn't create " + home.string() + "/.claude: Not a directory."}});
    }
    SCOPED_TRACE("a read-only file system");
    // Permission bits do not stop root, so root mounts a read-only file system; anyone else uses
    // a folder without write permission, which stops them the same way.
    const std::filesystem::path home = folder / "read-only";
    std::filesystem::create_directory(home);
    std::string reason = "Permission denied";
    const bool root = ::geteuid() == 0;
    if (root) {
        if (::mount("tmpfs", home.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
            GTEST_SKIP() << "no read-only file system can be mounted here: " << std::strerror(errno);
        }
        reason = "Read-only file system";
    } else {
        ::chmod(home.c_str(), 0555);
    }
    ScopedVariable homeVariable("HOME", home.string());
    const Reply reply = hooks().installHooks(AgentKind::claude);
    if (root) {
        ::umount(home.c_str());
    } else {
        ::chmod(home.c_str(), 0755);
    }
    EXPECT_EQ(reply, Reply{ReplyCase::Error{"Couldn't create " + home.string() + "/.claude: " + reason + "."}});
}

TEST_F(HookSettingsTest, OtherAgentsNeedNothingAndTouchNothing)
{
    EXPECT_EQ(hooks().installHooks(AgentKind::codex), Reply{ReplyCase::Ok{}});
    EXPECT_FALSE(std::filesystem::exists(config));
}

TEST_F(HookSettingsTest, StatusFindsTheAgentsThroughTheSearchList)
{
    test::FakePrograms fakes;
    fakes.add("claude", {});
    const auto status = hooks().hookStatus();
    EXPECT_EQ(status, (std::map<std::string, bool>{
                          {"claude", false}, {"claudeInstalled", true}, {"codex", false}, {"codexInstalled", false}}));
}

TEST(HookSettingsPath, FollowsTheConfigFolderOrTheHome)
{
    ScopedVariable home("HOME", "/home/someone");
    {
        ScopedVariable config("CLAUDE_CONFIG_DIR", std::nullopt);
        EXPECT_EQ(claudeSettingsPath(), "/home/someone/.claude/settings.json");
    }
    {
        ScopedVariable config("CLAUDE_CONFIG_DIR", "/srv/claude");
        EXPECT_EQ(claudeSettingsPath(), "/srv/claude/settings.json");
    }
    {
        // Empty would be a path relative to wherever the host runs.
        ScopedVariable config("CLAUDE_CONFIG_DIR", "");
        EXPECT_EQ(claudeSettingsPath(), "/home/someone/.claude/settings.json");
    }
}

TEST(HookCommand, NamesThisExecutable)
{
    EXPECT_EQ(ClaudeHooks({.executable = "/a b/Lanternwick", .lockFile = {}}).hookCommand("Stop"), "'/a b/Lanternwick' --hook Stop");
    EXPECT_TRUE(runningExecutable().starts_with("/"));
    EXPECT_EQ(runningExecutable().find(" (deleted)"), std::string::npos);
}

// Claude Code runs a hook's command with `sh -c`. Installed from a folder whose name holds shell
// syntax, each command must start exactly our program with "--hook" and its event, and run
// nothing written in the name.
TEST_F(HookSettingsTest, TheHookCommandRunsOnlyTheProgramFromAnyFolder)
{
    const std::string names[] = {
        "a\"$(touch marker)\"b", "it's $(touch marker)", "`touch marker`", "semi;touch marker", "back\\slash \\\"",
        "$HOME x", "line\nfeed",
    };
    const auto record = folder / "arguments";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const auto program = folder / name / "Lanternwick";
        put(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record.string() + "'\n");
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        std::filesystem::remove(record);

        ASSERT_EQ(ClaudeHooks({.executable = program.string(), .lockFile = folder / "edit.lock"})
                      .installHooks(AgentKind::claude),
                  Reply{ReplyCase::Ok{}});
        const std::string command = settingsJson()["hooks"]["Stop"].back()["hooks"][0]["command"];
        Shell::Options options;
        options.cwd = folder.path().string();
        const auto ran = Shell::run("/bin/sh", {"-c", command}, std::chrono::seconds{10}, options);
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(test::readFile(record), "--hook|Stop|");
        EXPECT_FALSE(std::filesystem::exists(folder / "marker"));
        EXPECT_FALSE(std::filesystem::exists(folder / name / "marker"));
    }
}

TEST(AllowRule, TakesUpToTwoWordsOfABashCommand)
{
    struct Case
    {
        std::string tool;
        std::optional<std::string> command;
        std::optional<std::string> rule;
    };
    const std::vector<Case> cases = {
        {"Bash", "git   status --short", "Bash(git status:*)"},
        {"Bash", "  ls", "Bash(ls:*)"},
        // No word: the bare "Bash" would allow every command, so there is no rule.
        {"Bash", "   ", std::nullopt},
        {"Bash", "", std::nullopt},
        {"Bash", std::nullopt, std::nullopt},
        {"Edit", "ignored", "Edit"},
        {"mcp__files__read", std::nullopt, "mcp__files__read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.value_or("(none)"));
        EXPECT_EQ(allowRule(c.tool, c.command), c.rule);
    }
}

TEST(AllowRule, FindsTheCharactersClaudeCodeReadsAsAPattern)
{
    const std::vector<std::pair<std::string, std::optional<char>>> cases = {
        {"Bash(git status:*)", std::nullopt},
        {"Bash(rm *.tmp:*)", '*'},
        {"Bash(ls file?.txt:*)", '?'},
        {"Bash(cat [ab].txt:*)", '['},
        {"Bash(*:*)", '*'},
        {"Edit", std::nullopt},
        {"mcp__x*", '*'},
    };
    for (const auto& [rule, character] : cases) {
        EXPECT_EQ(rulePatternCharacter(rule), character) << rule;
    }
}

class AllowRuleFileTest : public HookSettingsTest
{
protected:
    std::filesystem::path project = folder / "project";
    std::filesystem::path local = project / ".claude" / "settings.local.json";

    void SetUp() override { std::filesystem::create_directory(project); }
};

TEST_F(AllowRuleFileTest, AddsEachRuleOnceAndKeepsEverythingElse)
{
    EXPECT_EQ(hooks().addAllowRule("Bash", "npm run build", project.string()), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(json::parse(test::readFile(local)), json({{"permissions", {{"allow", {"Bash(npm run:*)"}}}}}));

    put(local, json({{"env", {{"X", "1"}}},
                                 {"permissions", {{"allow", {"Read", 7}}, {"deny", {"Bash(rm:*)"}}}}})
                               .dump());
    hooks().addAllowRule("Edit", std::nullopt, project.string());
    hooks().addAllowRule("Edit", std::nullopt, project.string());
    hooks().addAllowRule("Read", std::nullopt, project.string());
    EXPECT_EQ(json::parse(test::readFile(local)),
              json({{"env", {{"X", "1"}}}, {"permissions", {{"allow", {"Read", 7, "Edit"}}, {"deny", {"Bash(rm:*)"}}}}}));
    EXPECT_TRUE(test::readFile(local).ends_with("}\n"));
}

// A kept word with a wildcard would allow far more than the approved call: the call is allowed
// once, no rule is written, and the answer says why.
TEST_F(AllowRuleFileTest, ARuleThatWouldBeAPatternIsNotWritten)
{
    EXPECT_EQ(hooks().addAllowRule("Bash", "rm *.tmp", project.string()),
              Reply{ReplyCase::Error{std::string(ruleNotSaved) +
                                     "\"Bash(rm *.tmp:*)\" holds \"*\", which Claude Code reads as a wildcard."}});
    EXPECT_FALSE(std::filesystem::exists(project / ".claude"));
    // Words after the first two are not kept, so a pattern there makes no wider rule.
    EXPECT_EQ(hooks().addAllowRule("Bash", "git add *.c", project.string()), Reply{ReplyCase::Ok{}});
    EXPECT_EQ(json::parse(test::readFile(local)), json({{"permissions", {{"allow", {"Bash(git add:*)"}}}}}));
}

TEST_F(AllowRuleFileTest, LeavesAFileThatIsNotAnObjectAndUnusableFoldersAlone)
{
    put(local, "[\"Bash\"]");
    hooks().addAllowRule("Edit", std::nullopt, project.string());
    EXPECT_EQ(test::readFile(local), "[\"Bash\"]");

    // A Bash call without a word has no rule: nothing is made or written.
    const std::filesystem::path other = folder / "other";
    std::filesystem::create_directory(other);
    for (const char* command : {"", "    "}) {
        hooks().addAllowRule("Bash", std::string(command), other.string());
    }
    hooks().addAllowRule("Bash", std::nullopt, other.string());
    EXPECT_TRUE(std::filesystem::is_empty(other));

    const std::filesystem::path gone = folder / "gone";
    hooks().addAllowRule("Edit", std::nullopt, gone.string());
    EXPECT_FALSE(std::filesystem::exists(gone));
    hooks().addAllowRule("Edit", std::nullopt, "relative/folder");
    EXPECT_FALSE(std::filesystem::exists("relative"));
}

// A project's ".claude" or its settings file committed as a link to somewhere outside: the rule
// is not written through it, the outside stays as it was, and the answer names the link.
TEST_F(AllowRuleFileTest, ALinkedFolderOrFileIsNeverWrittenThrough)
{
    const std::filesystem::path outside = folder / "outside";
    for (const std::string level : {".claude", ".claude/settings.local.json"}) {
        SCOPED_TRACE(level);
        std::filesystem::remove_all(project / ".claude");
        std::filesystem::remove_all(outside);
        put(outside / "settings.local.json", "{\"mine\": true}");
        if (level == ".claude") {
            std::filesystem::create_directory_symlink(outside, project / level);
        } else {
            std::filesystem::create_directory(project / ".claude");
            std::filesystem::create_symlink(outside / "settings.local.json", project / level);
        }
        EXPECT_EQ(hooks().addAllowRule("Bash", "make test", project.string()),
                  Reply{ReplyCase::Error{std::string(ruleNotSaved) + (project / level).string() +
                                         " is a symbolic link, so nothing was written through it."}});
        EXPECT_EQ(test::readFile(outside / "settings.local.json"), "{\"mine\": true}");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside), {}), 1);
        EXPECT_TRUE(std::filesystem::is_symlink(project / level));
    }
}

TEST_F(AllowRuleFileTest, RulesAddedAtTheSameTimeAreAllKept)
{
    std::vector<std::thread> threads;
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
        expected.push_back("Bash(tool" + std::to_string(i) + ":*)");
        threads.emplace_back([this, i] {
            for (int round = 0; round < 5; ++round) {
                hooks().addAllowRule("Bash", "tool" + std::to_string(i), project.string());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::vector<std::string> allow = json::parse(test::readFile(local))["permissions"]["allow"];
    std::sort(allow.begin(), allow.end());
    EXPECT_EQ(allow, expected);
}

} // namespace
} // namespace lw
