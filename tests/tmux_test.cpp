#include "host/machine/tmux.h"
#include "platform/text.h"
#include "tests/support/fake_programs.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_values.h"
#include "tests/support/tmux_server.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <stdexcept>

namespace lw {
namespace {

using test::FakePrograms;
using test::TmuxServer;

Reply error(std::string_view text)
{
    return ReplyCase::Error{std::string(text)};
}

using test::ok;

// One listing record as tmux prints it: session id, session, attached, created, activity, window
// id, index, name, active, group, then the command and path by length.
std::string line(std::string_view session, std::string_view attached, std::string_view created,
                 std::string_view activity, std::string_view windowId, std::string_view index,
                 std::string_view name, std::string_view active = "1", std::string_view command = "zsh",
                 std::string_view path = "/home/u", std::string_view group = "", std::string_view sessionId = "$0")
{
    return Tmux::writeListingRecord({sessionId, session, attached, created, activity, windowId, index, name, active, group},
                                    {command, path});
}

TmuxWindow window(std::string id, std::int64_t index, std::string name, bool active = true,
                  std::string command = "zsh", std::string path = "/home/u")
{
    return {.id = std::move(id), .index = index, .name = std::move(name), .active = active,
            .command = std::move(command), .path = std::move(path)};
}

TmuxSession session(std::string name, std::vector<TmuxWindow> windows, std::int64_t attached, double created,
                    double activity)
{
    return {.name = std::move(name), .windows = std::move(windows), .attached = attached, .created = Date{created},
            .activity = Date{activity}};
}

TEST(TmuxListing, ReadsSessionsFromTheWindowRecords)
{
    struct Case
    {
        const char* what;
        std::string listing;
        std::vector<TmuxSession> sessions;
    };
    const TmuxSession work =
        session("work", {window("@1", 0, "edit"), window("@2", 1, "logs", false, "tail", "/var/log")}, 1, 100, 150.5);
    const Case cases[] = {
        {"two windows of one session, the first line fixes the session's values",
         line("work", "1", "100", "150.5", "@1", "0", "edit") +
             line("work", "7", "999", "999", "@2", "1", "logs", "0", "tail", "/var/log"),
         {work}},
        {"blank lines between windows change nothing",
         "\n" + line("work", "1", "100", "150.5", "@1", "0", "edit") + "\n\n" +
             line("work", "7", "999", "999", "@2", "1", "logs", "0", "tail", "/var/log") + "\n",
         {work}},
        {"a record not of the listing's shape ends the reading: past it, no record start can be told",
         line("b", "0", "1", "1", "@1", "0", "w") + "a\t1\t2\t3\t@9\t0\tx\t1\tzsh\t/\t\n" +
             line("c", "0", "1", "1", "@2", "0", "w"),
         {session("b", {window("@1", 0, "w")}, 0, 1, 1)}},
        {"a record must begin with a session's id",
         line("p", "0", "1", "1", "@1", "0", "w", "1", "zsh", "/", "", "%1") +
             line("q", "0", "1", "1", "@1", "0", "w", "1", "zsh", "/", "", "$"),
         {}},
        {"a length past the end, or one that does not end the text, reads nothing",
         "$0\ts\t0\t5\t5\t@3\t2\tw\t1\t\t3\t40\tvim\t/src\n" + std::string("$0\ts\t0\t5\t5\t@3\t2\tw\t1\t\t3\t2\tvim\t/src\n"),
         {}},
        {"an empty window name keeps the later fields in place",
         line("s", "0", "5", "5", "@3", "2", "", "0", "vim", "/src"),
         {session("s", {window("@3", 2, "", false, "vim", "/src")}, 0, 5, 5)}},
        {"a folder or command holding line feeds and tabs is read whole and forges no session",
         line("work", "0", "1", "9", "@1", "0", "w", "1", "cl\taude\n$8\tx", "/tmp/x\n$9\tFAKE-SESSION\t1\t1\t9\t@9\t0\tw\t1\t\t6\t4\tclaude\t/etc"),
         {session("work", {window("@1", 0, "w", true, "cl\taude\n$8\tx", "/tmp/x\n$9\tFAKE-SESSION\t1\t1\t9\t@9\t0\tw\t1\t\t6\t4\tclaude\t/etc")}, 0, 1, 9)}},
        {"view sessions are hidden, also when grouped with a listed one",
         line("lwk-view-123456", "1", "1", "900", "@1", "0", "w", "1", "zsh", "/home/u", "dev") +
             line("lwk-view-x", "1", "1", "900", "@1", "0", "w") + line("dev", "0", "1", "2", "@1", "0", "w", "1", "zsh", "/home/u", "dev"),
         {session("dev", {window("@1", 0, "w")}, 0, 1, 2)}},
        {"newest activity first; equal activities keep tmux's order",
         line("old", "0", "0", "100", "@1", "0", "w") + line("new", "0", "0", "200", "@2", "0", "w") +
             line("tie", "0", "0", "100", "@3", "0", "w"),
         {session("new", {window("@2", 0, "w")}, 0, 0, 200), session("old", {window("@1", 0, "w")}, 0, 0, 100),
          session("tie", {window("@3", 0, "w")}, 0, 0, 100)}},
        {"numbers that are not numbers read as 0; active is exactly \"1\"",
         line("odd", "many", "soon", " 5", "@1", "x", "w", "yes"),
         {session("odd", {window("@1", 0, "w", false)}, 0, 0, 0)}},
        {"a plus sign is allowed, hex and infinity are not",
         line("sign", "+2", "+1.5", "inf", "@1", "-1", "w", "1"),
         {session("sign", {window("@1", -1, "w")}, 2, 1.5, 0)}},
        {"no output", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Tmux::readSessions(c.listing), c.sessions);
    }
}

TEST(TmuxTargets, AreExact)
{
    struct Case
    {
        std::string_view given;
        std::string session; // sessionTarget
        std::optional<std::string> pane; // paneTarget
    };
    const Case cases[] = {
        {"dev", "=dev", "=dev:"},
        {"dev:2", "=dev_2", "=dev:2"},
        {"dev:2.1", "=dev_2_1", "=dev:2.1"},
        {"a:b", "=a_b", "=a:b"},
        {"a.b", "=a_b", "=a_b:"},
        {"work-*", "=work-*", "=work-*:"},
        {"-R", "=-R", "=-R:"},
        // A session named like an id: tmux reads even "=$3:" as the session whose id is $3.
        {"$3", "=$3", std::nullopt},
        {"$3:0.0", "=$3_0_0", std::nullopt},
        {"@0", "=@0", std::nullopt},
        // A pane's id names that pane.
        {"%12", "=%12", "%12"},
        // A final ";" would end tmux's command: written "\;", which tmux reads as ";".
        {"dev;", "=dev\\;", "=dev;:"},
        {"dev:0;", "=dev_0\\;", "=dev:0\\;"},
        {"%3;", "=%3\\;", std::nullopt},
        // tmux expands no formats in targets.
        {"a#{pane_id}", "=a#{pane_id}", "=a#{pane_id}:"},
        {":1", "=_1", std::nullopt},
        {":", "=_", std::nullopt},
        {"", "=", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(Tmux::sessionTarget(c.given), c.session);
        EXPECT_EQ(Tmux::paneTarget(c.given), c.pane);
    }
    EXPECT_EQ(Tmux::refusedTargetSentence("$3:0"), Tmux::idLikeSessionSentence);
    EXPECT_EQ(Tmux::refusedTargetSentence(":1"), Tmux::noSessionSentence);

    // A pane's id from a listing, and nothing else.
    const std::pair<std::string_view, std::optional<std::string>> ids[] = {
        {"%0", "%0"}, {"%12", "%12"}, {"%", std::nullopt}, {"%1:0", std::nullopt}, {"$1", std::nullopt},
        {"@2", std::nullopt}, {"%3;", std::nullopt}, {"%-1", std::nullopt}, {"%12345678901", std::nullopt},
        {"dev", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [given, want] : ids) {
        EXPECT_EQ(Tmux::paneIdTarget(given), want) << given;
    }
}

TEST(TmuxViewSession, ArgumentsNameAnExactSessionAndAFreshView)
{
    for (int round = 0; round < 50; ++round) {
        const auto bare = Tmux::viewSessionArguments("a:b", std::nullopt);
        ASSERT_EQ(bare.size(), 13u);
        const std::string view = bare[4];
        ASSERT_TRUE(view.starts_with("lwk-view-")) << view;
        const int number = std::stoi(view.substr(9));
        EXPECT_GE(number, 1'000);
        EXPECT_LE(number, 999'999);
        EXPECT_EQ(view, "lwk-view-" + std::to_string(number));
        EXPECT_EQ(bare, (std::vector<std::string>{"new-session", "-t", "=a_b", "-s", view, ";", "set-option",
                                                  "destroy-unattached", "on", ";", "set-option", "status", "off"}));

        const auto windowed = Tmux::viewSessionArguments("s", "2");
        ASSERT_EQ(windowed.size(), 17u);
        const std::string other = windowed[4];
        EXPECT_EQ(std::vector<std::string>(windowed.end() - 4, windowed.end()),
                  (std::vector<std::string>{";", "select-window", "-t", other + ":2"}));
        // A window ending in ";" must not end the command early.
        const auto semicolon = Tmux::viewSessionArguments("s", "2;");
        EXPECT_EQ(semicolon.back(), semicolon[4] + ":2\\;");
    }
}

TEST(TmuxCommandsFake, RunTmuxWithTheseArguments)
{
    FakePrograms fakes;
    fakes.add("tmux", {});
    TmuxCommands tmux;
    const std::string home = expandPath("~");
    EXPECT_EQ(tmux.newSession("dev", std::nullopt), ok);
    EXPECT_EQ(tmux.newSession("dev", "~/src"), ok);
    EXPECT_EQ(tmux.killSession("a:b"), ok);
    EXPECT_EQ(tmux.sendKeys("dev", "-R", true), ok);
    EXPECT_EQ(tmux.sendKeys("%4", "", true), ok);
    EXPECT_EQ(tmux.sendKeys("dev:1", "x", false), ok);
    EXPECT_EQ(tmux.sendKeys("dev", "", false), ok); // runs nothing
    using Call = FakePrograms::Call;
    EXPECT_EQ(fakes.calls(), (std::vector<Call>{
                                 {"tmux", {"-u", "new-session", "-d", "-s", "dev"}},
                                 {"tmux", {"-u", "new-session", "-d", "-s", "dev", "-c", home + "/src"}},
                                 {"tmux", {"-u", "kill-session", "-t", "=a_b"}},
                                 {"tmux", {"-u", "send-keys", "-t", "=dev:", "-l", "--", "-R"}},
                                 {"tmux", {"-u", "send-keys", "-t", "=dev:", "Enter"}},
                                 {"tmux", {"-u", "send-keys", "-t", "%4", "Enter"}},
                                 {"tmux", {"-u", "send-keys", "-t", "=dev:1", "-l", "--", "x"}},
                             }));
}

TEST(TmuxCommandsFake, FailuresAnswerTmuxsTextAndStop)
{
    FakePrograms fakes;
    fakes.add("tmux", {.out = "", .err = "can't find pane: =nowhere:\n", .exitCode = 1, .sleep = {}});
    TmuxCommands tmux;
    EXPECT_EQ(tmux.sendKeys("nowhere", "hello", true), error("can't find pane: =nowhere:"));
    ASSERT_EQ(fakes.calls().size(), 1u) << "no Enter after keys that failed";
    EXPECT_TRUE(tmux.listSessions().empty());
}

TEST(TmuxCommandsFake, EmptyNamesAndTargetsRunNothing)
{
    FakePrograms fakes;
    fakes.add("tmux", {});
    TmuxCommands tmux;
    EXPECT_EQ(tmux.newSession("", "~"), error("The tmux session name is empty."));
    EXPECT_EQ(tmux.killSession(""), error("The tmux session name is empty."));
    EXPECT_EQ(tmux.sendKeys("", "rm -rf x", true), error("The tmux target is empty."));
    EXPECT_EQ(tmux.sendKeys("", "", false), error("The tmux target is empty."));
    EXPECT_EQ(tmux.sendKeys(":0", "x", true), error("The tmux target names no session."));
    EXPECT_EQ(tmux.sendKeys(":", "x", false), error("The tmux target names no session."));
    EXPECT_TRUE(fakes.calls().empty());
}

// A program in the fakes' folder that is found but can't be started: its interpreter is missing,
// as good as no descriptor or process left to start it with.
void addUnstartable(const FakePrograms& fakes, const std::string& name)
{
    const std::filesystem::path path = std::filesystem::path(fakes.folder()) / name;
    test::writeFile(path, "#!/nonexistent/interpreter\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(TmuxCommandsFake, AListingTmuxCantStartIsAnErrorNotAnEmptyList)
{
    struct Case
    {
        const char* name;
        bool installed;
        std::string sentence;
    } const cases[] = {
        {"not installed", false, "Couldn't list the tmux sessions: tmux is not installed"},
        {"can't be started", true, "Couldn't list the tmux sessions: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms fakes;
        if (c.installed) {
            addUnstartable(fakes, "tmux");
        }
        try {
            const auto sessions = TmuxCommands{}.listSessions();
            ADD_FAILURE() << "listed " << sessions.size() << " sessions";
        } catch (const ListingUnavailable& failure) {
            EXPECT_EQ(failure.what(), c.sentence);
        }
    }
}

TEST(TmuxCommandsFake, WithoutTmuxActionsSaySo)
{
    FakePrograms none;
    TmuxCommands tmux;
    const Reply missing = error("tmux is not installed");
    EXPECT_EQ(tmux.newSession("dev", std::nullopt), missing);
    EXPECT_EQ(tmux.killSession("dev"), missing);
    EXPECT_EQ(tmux.sendKeys("dev", "ls", true), missing);
}

TEST(TmuxCommandsReal, ListsNothingWithoutAServer)
{
    TmuxServer server;
    EXPECT_TRUE(TmuxCommands{}.listSessions().empty());
}

TEST(TmuxCommandsReal, NewSessionStartsInTheExpandedPathAndIsListed)
{
    TmuxServer server;
    TmuxCommands tmux;
    ASSERT_EQ(tmux.newSession("home", "~"), ok);
    ASSERT_EQ(tmux.newSession("plain", std::nullopt), ok);
    EXPECT_EQ(tmux.newSession("home", std::nullopt), error("duplicate session: home"));

    const auto sessions = tmux.listSessions();
    ASSERT_EQ(sessions.size(), 2u);
    const auto found = std::find_if(sessions.begin(), sessions.end(), [](const TmuxSession& s) { return s.name == "home"; });
    ASSERT_NE(found, sessions.end());
    ASSERT_EQ(found->windows.size(), 1u);
    EXPECT_TRUE(found->windows[0].id.starts_with("@"));
    EXPECT_TRUE(found->windows[0].active);
    EXPECT_EQ(std::filesystem::canonical(found->windows[0].path), std::filesystem::canonical(expandPath("~")));
    EXPECT_GT(found->created.seconds, 1e9);
    EXPECT_EQ(found->attached, 0);
}

// tmux prints a pane's folder raw: a folder named like the rest of a listing record, line feeds
// and tabs included, stays that window's folder and adds no session.
TEST(TmuxCommandsReal, AFolderNamedLikeARecordForgesNoSession)
{
    TmuxServer server;
    test::TempFolder temp;
    const auto folder = std::filesystem::canonical(temp.path()) /
                        "x\n$9\tFAKE-SESSION\t1\t1\t9\t@9\t0\tw\t1\t\t6\t4\tclaude\t/etc";
    std::filesystem::create_directories(folder);
    TmuxCommands tmux;
    ASSERT_EQ(tmux.newSession("real", folder.string()), ok);

    const auto sessions = tmux.listSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].name, "real");
    ASSERT_EQ(sessions[0].windows.size(), 1u);
    EXPECT_EQ(sessions[0].windows[0].path, folder.string());
}

// Under a C locale tmux would print a listing's tabs, line feeds and non-ASCII bytes as "_", and no
// record would read: the host's tmux runs say they take UTF-8 whatever the locale.
TEST(TmuxCommandsReal, ListingsReadUnderACLocale)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> lcAll;
        std::optional<std::string> lang;
    };
    const Case cases[] = {
        {"LC_ALL=C", "C", "C.UTF-8"},
        {"LANG=C", std::nullopt, "C"},
        {"LANG=POSIX", std::nullopt, "POSIX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmuxServer server;
        test::TempFolder temp;
        const auto folder = std::filesystem::canonical(temp.path()) / "tab\there \xc3\xa9t\xc3\xa9 \xe2\x9c\x93";
        std::filesystem::create_directories(folder);
        const test::ScopedVariable lcAll("LC_ALL", c.lcAll);
        const test::ScopedVariable lcCtype("LC_CTYPE", std::nullopt);
        const test::ScopedVariable lang("LANG", c.lang);
        TmuxCommands tmux;
        ASSERT_EQ(tmux.newSession("caf\xc3\xa9", folder.string()), ok);

        const auto sessions = tmux.listSessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].name, "caf\xc3\xa9");
        ASSERT_EQ(sessions[0].windows.size(), 1u);
        EXPECT_EQ(sessions[0].windows[0].path, folder.string());
        EXPECT_EQ(tmux.killSession("caf\xc3\xa9"), ok);
    }
}

// A test process whose first tmux run is the helper's own "-S" run, before any plain `tmux` has
// made the socket's folder (every test ctest runs in a process of its own).
TEST(TmuxServerHelper, StartsTheServerBeforeTmuxHasMadeItsSocketFolder)
{
    const auto folder = std::filesystem::path(TmuxServer::socket()).parent_path();
    {
        TmuxServer earlier; // ends whatever server an earlier test left
    }
    std::filesystem::remove_all(folder);
    TmuxServer server;
    server.newSession("first", "cat");
    EXPECT_EQ(server.sessionNames(), std::vector<std::string>{"first"});

    // tmux answers status 0 when its server cannot make the socket; the helper still refuses.
    server.killServer();
    std::filesystem::remove_all(folder);
    std::string refusal;
    try {
        server.newSession("second");
    } catch (const std::runtime_error& error) {
        refusal = error.what();
    }
    EXPECT_NE(refusal.find("error creating " + TmuxServer::socket()), std::string::npos) << refusal;
}

TEST(TmuxCommandsReal, KeysAreTypedLiterallyIntoTheExactPane)
{
    TmuxServer server;
    server.newSession("keysdev", "cat");
    server.newSession("keys", "cat");
    TmuxCommands tmux;
    struct Case
    {
        std::string keys;
        bool enter;
        std::string shown; // the pane's text once typed
    };
    // cat echoes each whole line back, so a line sent with Enter shows twice.
    const Case cases[] = {
        {"plain text", true, "plain text\nplain text\n"},
        {"-R hello", true, "-R hello\n-R hello\n"},
        {"- fix the bug", true, "- fix the bug\n- fix the bug\n"},
        {"-l", false, "-l"},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        // A bare session name: the pane of "keys", never "keysdev" (a prefix of it elsewhere).
        ASSERT_EQ(tmux.sendKeys("keys", c.keys, c.enter), ok);
        expected += c.shown;
        const std::string shown = server.waitForText("=keys:", expected);
        EXPECT_NE(shown.find(expected), std::string::npos) << shown;
    }
    EXPECT_EQ(server.capture("=keysdev:").find_first_not_of('\n'), std::string::npos) << "the other session stays empty";
    EXPECT_EQ(tmux.sendKeys("nothing", "x", true), error("can't find session: nothing"));
    EXPECT_EQ(tmux.sendKeys(":0", "x", true), error("The tmux target names no session."));
}

TEST(TmuxCommandsReal, OutsideNamesAndFoldersArriveExactlyAndRunNothing)
{
    TmuxServer server;
    TmuxCommands tmux;
    test::TempFolder temp;
    struct Case
    {
        std::string name; // must be the session's exact name, reachable by keys and kill
        std::string folder; // a folder name under temp: the pane's exact start folder
    };
    const Case cases[] = {
        {"n" + TmuxServer::hostileName, "d" + TmuxServer::hostileFormat},
        {"semi;", "back\\;"},
        {";", ";;"},
        {"hash#", "#"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = temp / c.folder;
        std::filesystem::create_directory(folder);
        ASSERT_EQ(tmux.newSession(c.name, folder.string()), ok);
        EXPECT_EQ(server.sessionNames(), std::vector<std::string>{c.name});
        const std::string exact = "=" + c.name + ":";
        EXPECT_EQ(server.run({"display-message", "-p", "-t", Tmux::argument(exact), "#{pane_current_path}"}).out,
                  folder.string() + "\n");
        // The shell's answer, not the echoed command line, shows "\ntyped".
        EXPECT_EQ(tmux.sendKeys(c.name, "echo ty''ped", true), ok);
        const std::string shown = server.waitForText(Tmux::argument(exact), "\ntyped");
        EXPECT_NE(shown.find("\ntyped"), std::string::npos) << shown;
        EXPECT_EQ(tmux.killSession(c.name), ok);
        EXPECT_TRUE(server.sessionNames().empty());
    }
    EXPECT_FALSE(server.ranHostileFormat()) << "a name or folder ran a command";
}

TEST(TmuxCommandsReal, KeysEndingInASemicolonArriveExactly)
{
    TmuxServer server;
    server.newSession("keys", "cat");
    TmuxCommands tmux;
    // cat echoes each whole line back, so every line shows twice.
    const std::string cases[] = {
        "ls;",
        "a \\;",
        ";",
        "two;;",
        "\\\\;",
        TmuxServer::hostileFormat,
    };
    std::string expected;
    for (const std::string& keys : cases) {
        SCOPED_TRACE(keys);
        ASSERT_EQ(tmux.sendKeys("keys", keys, true), ok);
        expected += keys + "\n" + keys + "\n";
        const std::string shown = server.waitForText("=keys:", expected);
        EXPECT_NE(shown.find(expected), std::string::npos) << shown;
    }
    EXPECT_FALSE(server.ranHostileFormat());
}

TEST(TmuxCommandsReal, KillEndsOnlyTheSessionOfExactlyThatName)
{
    TmuxServer server;
    TmuxCommands tmux;
    server.newSession("devserver");
    EXPECT_EQ(tmux.killSession("dev"), error("can't find session: dev"));
    EXPECT_EQ(tmux.killSession("dev*"), error("can't find session: dev*"));
    EXPECT_EQ(server.sessionNames(), std::vector<std::string>{"devserver"});

    server.newSession("a");
    ASSERT_EQ(tmux.newSession("a:b", std::nullopt), ok); // tmux names it "a_b"
    EXPECT_EQ(tmux.killSession("a:b"), ok);
    auto names = server.sessionNames();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "devserver"}));

    EXPECT_EQ(tmux.killSession(""), error("The tmux session name is empty."));
    EXPECT_EQ(server.sessionNames().size(), 2u);
}

} // namespace
} // namespace lw
