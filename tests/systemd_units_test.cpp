// The user's services on Linux: systemctl's JSON listings and show blocks read on what systemd 252
// printed, and the listing and control decisions against a fake systemctl that answers from that
// output and logs its arguments (systemd is installed here but is not the machine's init).

#include "host/machine/systemd_units.h"
#include "host/machine/shell.h"
#include "tests/support/fake_programs.h"
#include "tests/support/temp_folder.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace lw {
namespace {

namespace fs = std::filesystem;

const fs::path systemdFixtures = fs::path(LW_FIXTURES_DIR) / "systemd252";

const std::string noUserManager = "Failed to connect to bus: No medium found";
const std::string notBootedWithSystemd =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down";

TEST(SystemdReading, UnitNamesFromTheJsonListings)
{
    EXPECT_EQ(
        readUnitNames(test::readFile(systemdFixtures / "user-list-units.json")),
        (std::vector<std::string>{"dbus.service", "dirmngr.service", "gpg-agent.service", "lw-fail.service",
                                  "lw-run.service", "lw-tpl@one.service", "pk-debconf-helper.service"}));
    const auto files = readUnitFileNames(test::readFile(systemdFixtures / "user-list-unit-files.json"));
    ASSERT_EQ(files.size(), 20u);
    EXPECT_EQ(files[5], "lw-data.service");
    EXPECT_EQ(files[10], "lw-tpl@.service");

    struct Case
    {
        const char* what;
        std::string json;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"nothing at all", "", {}},
        {"an empty list", "[]\n", {}},
        {"cut off", R"([{"unit":"a.service","load":"loaded"},{"unit":"b.serv)", {}},
        {"an object, not a list", R"({"unit":"a.service"})", {}},
        {"a sentence instead", noUserManager, {}},
        {"elements that are no objects, or have no string name, are skipped",
         R"([1,"a.service",{"unit":7},{"unit":null},{"unit":""},{"unit_file":"f.service"},{"unit":"ok.service"}])",
         {"ok.service"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readUnitNames(c.json), c.names);
    }
    EXPECT_EQ(readUnitFileNames(R"([{"unit":"a.service"},{"unit_file":"f.service","state":"static"}])"),
              std::vector<std::string>{"f.service"});
}

TEST(SystemdReading, ShowBlocksAreReadByKey)
{
    const auto states = readUnitStates(test::readFile(systemdFixtures / "user-show.txt"));
    ASSERT_EQ(states.size(), 7u);
    EXPECT_EQ(states[0], (UnitState{"dbus.service", std::nullopt, std::nullopt,
                                    "/usr/lib/systemd/user/dbus.service", "inactive"}));
    EXPECT_EQ(states[3], (UnitState{"lw-fail.service", std::nullopt, 3,
                                    "@HOME@/.config/systemd/user/lw-fail.service", "failed"}));
    EXPECT_EQ(states[4], (UnitState{"lw-run.service", 19733, 0, "@HOME@/.config/systemd/user/lw-run.service",
                                    "active"}));

    struct Case
    {
        const char* what;
        std::string output;
        std::vector<UnitState> states;
    };
    const Case cases[] = {
        {"several blank lines between blocks, keys in any order",
         "Id=a.service\nMainPID=5\n\n\n\nActiveState=failed\nId=b.service\nFragmentPath=\n",
         {{"a.service", 5, std::nullopt, "", ""}, {"b.service", std::nullopt, std::nullopt, "", "failed"}}},
        {"a block without an Id is skipped",
         "MainPID=5\nActiveState=active\n\nId=c.service\n",
         {{"c.service", std::nullopt, std::nullopt, "", ""}}},
        {"numbers are read strictly",
         "Id=d.service\nMainPID=12a\nExecMainStartTimestampMonotonic=77\nExecMainStatus= 1\n",
         {{"d.service", std::nullopt, std::nullopt, "", ""}}},
        {"an exit status only once the main process has run",
         "Id=e.service\nExecMainStartTimestampMonotonic=0\nExecMainStatus=1\n\n"
         "Id=f.service\nExecMainStartTimestampMonotonic=x\nExecMainStatus=1\n\n"
         "Id=g.service\nExecMainStartTimestampMonotonic=1\nExecMainStatus=-9\n",
         {{"e.service", std::nullopt, std::nullopt, "", ""},
          {"f.service", std::nullopt, std::nullopt, "", ""},
          {"g.service", std::nullopt, -9, "", ""}}},
        {"a value keeps its own \"=\"",
         "Id=h.service\nFragmentPath=/x/a=b.service\n",
         {{"h.service", std::nullopt, std::nullopt, "/x/a=b.service", ""}}},
        {"lines without \"=\" are ignored",
         "garbage\nId=i.service\n",
         {{"i.service", std::nullopt, std::nullopt, "", ""}}},
        {"an error sentence gives nothing", notBootedWithSystemd, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readUnitStates(c.output), c.states);
    }
}

// How the fake systemctl behaves for each manager.
struct Managers
{
    bool userUp = true;
    bool systemUp = true;
};

// A systemctl answering from the captured output: the listings, the show blocks with @HOME@ put
// back, "loaded" for the user's lw-* units and "not-found" for anything else, and every action
// carried out, except that the system refuses to act on ssh.service as systemd 252 does for a
// user without the rights.
std::string fakeSystemctl(const fs::path& home, Managers managers)
{
    const std::string userDown = "echo '" + noUserManager + "' >&2; exit 1";
    const std::string systemDown =
        "printf \"System has not been booted with systemd as init system (PID 1). Can't operate.\\n"
        "Failed to connect to bus: Host is down\\n\" >&2; exit 1";
    return "F='" + systemdFixtures.string() +
           "'\n"
           "case \"$1\" in\n"
           "--user)\n"
           "  if [ \"$2\" = list-unit-files ]; then exec cat \"$F/user-list-unit-files.json\"; fi\n" +
           (managers.userUp ? "" : "  " + userDown + "\n") +
           "  case \"$2\" in\n"
           "  list-units) exec cat \"$F/user-list-units.json\";;\n"
           "  show) if [ \"$4\" = LoadState ]; then\n"
           "          case \"$6\" in lw-*) echo LoadState=loaded;; *) echo LoadState=not-found;; esac; exit "
           "0\n"
           "        fi\n"
           "        exec sed 's|@HOME@|" +
           home.string() +
           "|g' \"$F/user-show.txt\";;\n"
           "  start|stop|restart) exit 0;;\n"
           "  esac;;\n"
           "--system)\n" +
           (managers.systemUp ? "" : "  " + systemDown + "\n") +
           "  case \"$2\" in\n"
           "  list-units) exec cat \"$F/system-list-units.json\";;\n"
           "  show) exec cat \"$F/system-show.txt\";;\n"
           "  esac;;\n"
           "start|stop|restart)\n" +
           (managers.systemUp ? "" : "  " + systemDown + "\n") +
           "  if [ \"$2\" = ssh.service ]; then\n"
           "    printf 'Failed to %s ssh.service: Interactive authentication required.\\n"
           "See system logs and '\\''systemctl status ssh.service'\\'' for details.\\n' \"$1\" >&2; exit 4\n"
           "  fi\n"
           "  exit 0;;\n"
           "esac\n"
           "echo \"Unknown command verb $1.\" >&2; exit 1\n";
}

class SystemdServices : public ::testing::Test
{
protected:
    SystemdServices()
    {
        const std::string unit = "[Service]\nExecStart=/bin/true\n";
        for (const char* name :
             {"lw-fail.service", "lw-run.service", "lw-ok.service", "lw-idle.service", "lw-tpl@.service"}) {
            m_home.write(fs::path(".config/systemd/user") / name, unit);
        }
        m_home.write(".local/share/systemd/user/lw-data.service", unit);
    }

    void useManagers(Managers managers)
    {
        m_fakes.addScript("systemctl", fakeSystemctl(m_home.path(), managers));
    }

    SystemdUnits units() const
    {
        SystemdUnits::Options options;
        options.home = m_home.path().string();
        // The folders under this home, whatever the test run's own XDG variables say.
        options.configHome = (m_home / ".config").string();
        options.dataHome = (m_home / ".local/share").string();
        return SystemdUnits(options);
    }

    std::string home(const std::string& relative) const { return (m_home / relative).string(); }

    static std::vector<std::string> listingCall(const char* scope)
    {
        return {scope, "list-units", "--type=service", "--all", "--output=json"};
    }

    static std::vector<std::string> showCall(const char* scope, std::vector<std::string> units)
    {
        std::vector<std::string> call = {scope, "show", "-p", std::string(unitStateProperties), "--"};
        call.insert(call.end(), units.begin(), units.end());
        return call;
    }

    test::TempFolder m_home;
    test::FakePrograms m_fakes;
};

ServiceRow row(std::string label, std::optional<std::int32_t> pid, std::optional<std::int32_t> lastExit,
               std::optional<std::string> file, std::string domain)
{
    ServiceRow r;
    r.label = std::move(label);
    r.pid = pid;
    r.lastExit = lastExit;
    r.plist = std::move(file);
    r.domain = std::move(domain);
    return r;
}

const std::vector<std::string> filesCall = {"--user", "list-unit-files", "--type=service", "--output=json"};

TEST_F(SystemdServices, UserUnitsFailedThenRunningThenTheRestWithTheUnloadedFiles)
{
    useManagers({});
    const std::vector<ServiceRow> expected = {
        row("lw-fail.service", std::nullopt, 3, home(".config/systemd/user/lw-fail.service"), "user"),
        row("lw-run.service", 19733, 0, home(".config/systemd/user/lw-run.service"), "user"),
        row("lw-tpl@one.service", 19734, 0, home(".config/systemd/user/lw-tpl@.service"), "user"),
        row("dbus.service", std::nullopt, std::nullopt, "/usr/lib/systemd/user/dbus.service", "user"),
        row("dirmngr.service", std::nullopt, std::nullopt, "/usr/lib/systemd/user/dirmngr.service", "user"),
        row("gpg-agent.service", std::nullopt, std::nullopt, "/usr/lib/systemd/user/gpg-agent.service",
            "user"),
        // Unit files in the home folder that the manager has not loaded; the template, and the
        // files that come with the system (podman.service, ...), are no rows.
        row("lw-data.service", std::nullopt, std::nullopt, home(".local/share/systemd/user/lw-data.service"),
            "user"),
        row("lw-idle.service", std::nullopt, std::nullopt, home(".config/systemd/user/lw-idle.service"),
            "user"),
        row("lw-ok.service", std::nullopt, std::nullopt, home(".config/systemd/user/lw-ok.service"), "user"),
        row("pk-debconf-helper.service", std::nullopt, std::nullopt,
            "/usr/lib/systemd/user/pk-debconf-helper.service", "user"),
    };
    EXPECT_EQ(units().listServices(false), expected);
    const std::vector<test::FakePrograms::Call> calls = {
        {"systemctl", listingCall("--user")},
        {"systemctl",
         showCall("--user", {"dbus.service", "dirmngr.service", "gpg-agent.service", "lw-fail.service",
                             "lw-run.service", "lw-tpl@one.service", "pk-debconf-helper.service"})},
        {"systemctl", filesCall},
    };
    EXPECT_EQ(m_fakes.calls(), calls);
}

TEST_F(SystemdServices, IncludeSystemAddsTheSystemManagersUnits)
{
    useManagers({});
    const auto rows = units().listServices(true);
    std::vector<std::pair<std::string, std::string>> order;
    for (const ServiceRow& r : rows) {
        order.emplace_back(r.label, r.domain);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"lw-fail.service", "user"},      {"ssh.service", "system"},      // failed
        {"cron.service", "system"},       {"dbus.service", "system"},     // running
        {"lw-run.service", "user"},       {"lw-tpl@one.service", "user"}, //
        {"dbus.service", "user"},         {"dirmngr.service", "user"},    // the rest
        {"gpg-agent.service", "user"},    {"lw-data.service", "user"},    //
        {"lw-idle.service", "user"},      {"lw-ok.service", "user"},      //
        {"nfs-server.service", "system"}, {"pk-debconf-helper.service", "user"},
    };
    EXPECT_EQ(order, expected);
    EXPECT_EQ(rows[1], row("ssh.service", std::nullopt, 255, "/lib/systemd/system/ssh.service", "system"));
    // A unit referenced but without a file has no path.
    EXPECT_EQ(rows[12], row("nfs-server.service", std::nullopt, std::nullopt, std::nullopt, "system"));
    const auto calls = m_fakes.calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].arguments, listingCall("--system"));
    EXPECT_EQ(calls[4].arguments,
              showCall("--system", {"cron.service", "dbus.service", "nfs-server.service", "ssh.service"}));
}

TEST_F(SystemdServices, WithoutManagersOnlyTheUnloadedUnitFilesRemain)
{
    useManagers({.userUp = false, .systemUp = false});
    std::vector<std::string> labels;
    for (const ServiceRow& r : units().listServices(true)) {
        EXPECT_FALSE(r.pid);
        EXPECT_FALSE(r.lastExit);
        EXPECT_TRUE(r.plist && r.plist->starts_with(m_home.path().string())) << r.label;
        labels.push_back(r.label);
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"lw-data.service", "lw-fail.service", "lw-idle.service",
                                                "lw-ok.service", "lw-run.service"}));
    // Nothing to show when nothing was listed.
    const std::vector<test::FakePrograms::Call> calls = {
        {"systemctl", listingCall("--user")},
        {"systemctl", filesCall},
        {"systemctl", listingCall("--system")},
    };
    EXPECT_EQ(m_fakes.calls(), calls);
}

TEST_F(SystemdServices, WithoutSystemctlTheListingIsEmpty)
{
    EXPECT_TRUE(units().listServices(true).empty());
}

TEST_F(SystemdServices, ControlGoesToTheManagerThatKnowsTheUnit)
{
    struct Case
    {
        const char* what;
        Managers managers;
        std::string label;
        ServiceAction action;
        std::vector<std::string> command; // the call after the LoadState question
        Reply reply;
    };
    const Reply ok = ReplyCase::Ok{};
    const Case cases[] = {
        {"a user unit", {}, "lw-run.service", ServiceAction::stop, {"--user", "stop", "lw-run.service"}, ok},
        {"a user unit file not loaded",
         {},
         "lw-idle.service",
         ServiceAction::start,
         {"--user", "start", "lw-idle.service"},
         ok},
        {"a unit the user's manager does not have",
         {},
         "cron.service",
         ServiceAction::restart,
         {"restart", "cron.service"},
         ok},
        {"without a user manager, the system's",
         {.userUp = false},
         "lw-run.service",
         ServiceAction::start,
         {"start", "lw-run.service"},
         ok},
        {"a system unit without the rights: systemctl's text",
         {},
         "ssh.service",
         ServiceAction::start,
         {"start", "ssh.service"},
         ReplyCase::Error{"Failed to start ssh.service: Interactive authentication required.\n"
                          "See system logs and 'systemctl status ssh.service' for details."}},
        {"no systemd at all: its sentence",
         {.userUp = false, .systemUp = false},
         "cron.service",
         ServiceAction::stop,
         {"stop", "cron.service"},
         ReplyCase::Error{notBootedWithSystemd}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakePrograms fakes;
        fakes.addScript("systemctl", fakeSystemctl(m_home.path(), c.managers));
        EXPECT_EQ(units().serviceControl(c.label, c.action), c.reply);
        const std::vector<test::FakePrograms::Call> calls = {
            {"systemctl", {"--user", "show", "-p", "LoadState", "--", c.label}},
            {"systemctl", c.command},
        };
        EXPECT_EQ(fakes.calls(), calls);
    }
}

TEST_F(SystemdServices, OnlyAServiceNameReachesEitherManager)
{
    struct Case
    {
        std::string label;
        bool name;
    };
    const Case cases[] = {
        {"lw-run.service", true},
        {"cron.service", true},
        {"user@1000.service", true},
        {"lw-tpl@one.service", true},
        {"a:b_c.d-e.service", true},
        {std::string(247, 'a') + ".service", true},
        {std::string(248, 'a') + ".service", false}, // 256 bytes
        {"", false},
        {".service", false},
        {"*", false},
        {"*.service", false},
        {"lw-?.service", false},
        {"lw-[ab].service", false},
        {"lw\\x2drun.service", false},
        {"exit.target", false},
        {"reboot.target", false},
        {"ssh.socket", false},
        {"lw-run", false},
        {"lw-run.service.d", false},
        {"a/b.service", false},
        {"../x.service", false},
        {"-x.service", false},
        {"--user", false},
        {"@x.service", false},
        {"lw run.service", false},
        {"lw-run.service\n", false},
        {std::string("lw\0run.service", 14), false},
        {"caf\xC3\xA9.service", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(isServiceName(c.label), c.name);
        // Both managers alike: the user's is asked first, the system's acts on what it lacks.
        for (const bool userUp : {true, false}) {
            test::FakePrograms fakes;
            fakes.addScript("systemctl", fakeSystemctl(m_home.path(), {.userUp = userUp}));
            const Reply reply = units().serviceControl(c.label, ServiceAction::stop);
            if (c.name) {
                EXPECT_EQ(reply, Reply(ReplyCase::Ok{}));
                EXPECT_EQ(fakes.calls().size(), 2u);
            } else {
                EXPECT_EQ(reply, Reply(ReplyCase::Error{std::string(notAServiceName)}));
                EXPECT_TRUE(fakes.calls().empty());
            }
        }
    }
}

TEST_F(SystemdServices, UserUnitFoldersFollowTheXdgVariables)
{
    test::TempFolder config;
    test::TempFolder data;
    const std::string unit = "[Service]\nExecStart=/bin/true\n";
    config.write("systemd/user/lw-xdg-config.service", unit);
    data.write("systemd/user/lw-xdg-data.service", unit);
    struct Case
    {
        const char* what;
        std::optional<std::string> configHome;
        std::optional<std::string> dataHome;
        std::vector<std::string> folders;
    };
    const std::string homeConfig = home(".config/systemd/user");
    const std::string homeData = home(".local/share/systemd/user");
    const Case cases[] = {
        {"unset: the home folder's", std::string(), std::string(), {homeConfig, homeData}},
        {"both set",
         config.path().string(),
         data.path().string(),
         {(config / "systemd/user").string(), (data / "systemd/user").string()}},
        {"relative values count as unset",
         std::string("rel/config"),
         std::string("rel/data"),
         {homeConfig, homeData}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SystemdUnits::Options options;
        options.home = m_home.path().string();
        options.configHome = c.configHome;
        options.dataHome = c.dataHome;
        EXPECT_EQ(SystemdUnits(options).userUnitFolders(), c.folders);
    }

    // The user's own files are found where systemd looks for them, and only there.
    const auto writeFilesListing = [&](const std::vector<std::string>& names) {
        std::string json = "[";
        for (const std::string& name : names) {
            json += std::string(json.size() > 1 ? "," : "") + R"({"unit_file":")" + name +
                    R"(","state":"disabled","preset":"enabled"})";
        }
        m_fakes.addScript("systemctl", "if [ \"$2\" = list-unit-files ]; then echo '" + json +
                                           "]'; exit 0; fi\necho 'Failed to connect to bus' >&2; exit 1\n");
    };
    writeFilesListing({"lw-xdg-config.service", "lw-xdg-data.service", "lw-idle.service"});
    SystemdUnits::Options options;
    options.home = m_home.path().string();
    options.configHome = config.path().string();
    options.dataHome = data.path().string();
    std::vector<std::pair<std::string, std::string>> found;
    for (const ServiceRow& r : SystemdUnits(options).listServices(false)) {
        found.emplace_back(r.label, r.plist.value_or(""));
    }
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"lw-xdg-config.service", (config / "systemd/user/lw-xdg-config.service").string()},
        {"lw-xdg-data.service", (data / "systemd/user/lw-xdg-data.service").string()},
    };
    EXPECT_EQ(found, expected);
}

TEST(SystemdControl, WithoutSystemctlItsNameIsTheAnswer)
{
    test::FakePrograms none;
    EXPECT_EQ(SystemdUnits().serviceControl("cron.service", ServiceAction::restart),
              Reply(ReplyCase::Error{"systemctl is not installed"}));
}

} // namespace
} // namespace lw

namespace lw {
namespace {

// Against the real user manager where the session has one (a desktop; not CI, where systemd is
// not the init): a transient unit is listed running with its pid and stopped through the service.
TEST(SystemdRealManager, ListsAndStopsATransientUnit)
{
    const auto reachable = Shell::run("systemctl", {"--user", "show", "-p", "Version"}, std::chrono::seconds{10});
    if (!Shell::locate("systemd-run") || reachable.status != 0) {
        GTEST_SKIP() << "no user manager here: " << reachable.err;
    }
    const std::string unit = "lw-probe-" + std::to_string(::getpid()) + ".service";
    const auto started = Shell::run("systemd-run", {"--user", "--unit=" + unit, "/bin/sleep", "600"},
                                    std::chrono::seconds{30});
    ASSERT_EQ(started.status, 0) << started.err;
    SystemdUnits units;
    const auto rows = units.listServices(false);
    const auto probe = std::find_if(rows.begin(), rows.end(), [&](const ServiceRow& r) { return r.label == unit; });
    ASSERT_NE(probe, rows.end());
    EXPECT_TRUE(probe->pid) << "running";
    EXPECT_EQ(probe->domain, "user");

    EXPECT_EQ(units.serviceControl(unit, ServiceAction::stop), Reply(ReplyCase::Ok{}));
    for (const ServiceRow& r : units.listServices(false)) {
        EXPECT_FALSE(r.label == unit && r.pid) << "still running";
    }
}

} // namespace
} // namespace lw
