#include "tests/support/wire_golden.h"

namespace lw::test::golden {

MachineSnapshot snapshot()
{
    MachineSnapshot s;
    s.hostName = "studio";
    s.model = "Mac14,13";
    s.osVersion = "Debian GNU/Linux 12";
    s.bootTime = Date{1767000000};
    s.cpu = 0.25;
    s.cpuCores = 8;
    s.load = {1.5, 0.75, 0.5};
    s.memUsed = 8000000000;
    s.memTotal = 16000000000;
    s.memPressure = MachineSnapshot::Pressure::warning;
    s.swapUsed = 0;
    s.diskFree = 200000000000;
    s.diskTotal = 500000000000;
    s.thermal = MachineSnapshot::Thermal::fair;
    s.netIn = 1200;
    s.netOut = 300;
    s.battery = std::nullopt;
    s.counts = {2, 1, 3, 4, 2, 7};
    s.at = Date{1767225600.25};
    return s;
}

const std::string snapshotJson =
    R"({"hostName":"studio","model":"Mac14,13","osVersion":"Debian GNU\/Linux 12","bootTime":1767000000,)"
    R"("cpu":0.25,"cpuCores":8,"load":[1.5,0.75,0.5],"memUsed":8000000000,"memTotal":16000000000,)"
    R"("memPressure":"warning","swapUsed":0,"diskFree":200000000000,"diskTotal":500000000000,)"
    R"("thermal":"fair","netIn":1200,"netOut":300,"counts":{"agentsRunning":2,"agentsNeedYou":1,)"
    R"("tmuxSessions":3,"containers":4,"containersRunning":2,"ports":7},"at":1767225600.25})";

Run run()
{
    Run r;
    r.id = "a1b2c3";
    r.agent = AgentKind::claude;
    r.title = "Fix the build";
    r.repo = "app";
    r.path = "/home/ana/app";
    r.state = Run::State::working;
    r.started = Date{1767225600};
    r.updated = Date{1767225660.5};
    r.filesChanged = 2;
    r.added = 10;
    r.removed = 3;
    return r;
}

const std::string runJson =
    R"({"id":"a1b2c3","agent":"claude","title":"Fix the build","repo":"app","path":"\/home\/ana\/app",)"
    R"("state":"working","started":1767225600,"updated":1767225660.5,"filesChanged":2,"added":10,"removed":3})";

Run waitingRun()
{
    Run r = run();
    r.state = Run::State::needsYou;
    r.branch = "fix-build";
    r.tmux = "lw-a1b2c3:0.0";
    Pending p;
    p.id = "p1";
    p.kind = Pending::Kind::permission;
    p.tool = "Bash";
    p.summary = "Run npm test";
    p.command = "npm test";
    p.options = {"Yes", "No"};
    p.risky = false;
    p.asked = Date{1767225661};
    r.pending = p;
    return r;
}

const std::string waitingRunJson =
    R"({"id":"a1b2c3","agent":"claude","title":"Fix the build","repo":"app","path":"\/home\/ana\/app",)"
    R"("branch":"fix-build","state":"needsYou","started":1767225600,"updated":1767225660.5,"filesChanged":2,)"
    R"("added":10,"removed":3,"tmux":"lw-a1b2c3:0.0","pending":{"id":"p1","kind":"permission","tool":"Bash",)"
    R"("summary":"Run npm test","command":"npm test","options":["Yes","No"],"risky":false,"asked":1767225661}})";

Step step()
{
    Step s;
    s.id = "s1";
    s.kind = Step::Kind::command;
    s.title = "npm test";
    s.detail = "3 passed";
    s.added = 0;
    s.removed = 0;
    s.ok = false;
    s.at = Date{1767225650};
    return s;
}

const std::string stepJson =
    R"({"id":"s1","kind":"command","title":"npm test","detail":"3 passed","added":0,"removed":0,"ok":false,)"
    R"("at":1767225650})";

// One row per kind, in wire order; each text is written out by hand. Rows are
// added one statement at a time: a single brace-initialised table of variants
// costs the compiler gigabytes.
std::vector<CallRow> everyCall()
{
    std::vector<CallRow> rows;
    const auto add = [&](Call call, std::string json) { rows.push_back({std::move(call), std::move(json)}); };
    add(CallCase::Hello{"Ana's iPhone"}, R"({"hello":{"deviceName":"Ana's iPhone"}})");
    add(CallCase::Machine{}, R"({"machine":{}})");
    add(CallCase::Processes{true, 100}, R"({"processes":{"sortByMemory":true,"limit":100}})");
    add(CallCase::Signal{512, 15}, R"({"signal":{"pid":512,"signal":15}})");
    add(CallCase::Services{true}, R"({"services":{"includeSystem":true}})");
    add(CallCase::Service{"com.example.agent", ServiceAction::restart},
        R"({"service":{"label":"com.example.agent","action":"restart"}})");
    add(CallCase::Containers{}, R"({"containers":{}})");
    add(CallCase::Container{"3f2a", "colima", ContainerAction::remove},
        R"({"container":{"id":"3f2a","context":"colima","action":"remove"}})");
    add(CallCase::ContainerLogs{"3f2a", "default", 200},
        R"({"containerLogs":{"id":"3f2a","context":"default","lines":200}})");
    add(CallCase::Ports{}, R"({"ports":{}})");
    add(CallCase::Power{PowerAction::caffeinate}, R"({"power":{"_0":"caffeinate"}})");
    add(CallCase::Files{"~/src"}, R"({"files":{"path":"~\/src"}})");
    add(CallCase::FileRead{"/etc/hosts", 65536}, R"({"fileRead":{"path":"\/etc\/hosts","maxBytes":65536}})");
    add(CallCase::FileWrite{"notes.txt", {'a', 'b', 'c'}},
        R"({"fileWrite":{"path":"notes.txt","data":"YWJj"}})");
    add(CallCase::Updates{}, R"({"updates":{}})");
    add(CallCase::Screenshot{1280}, R"({"screenshot":{"maxWidth":1280}})");
    add(CallCase::TmuxList{}, R"({"tmuxList":{}})");
    add(CallCase::TerminalOpen{TerminalTargetCase::Tmux{"work", std::nullopt}, 120, 40},
        R"({"terminalOpen":{"_0":{"tmux":{"session":"work"}},"cols":120,"rows":40}})");
    add(CallCase::TerminalResize{1000001, 100, 30},
        R"({"terminalResize":{"channel":1000001,"cols":100,"rows":30}})");
    add(CallCase::TerminalClose{4294967295u}, R"({"terminalClose":{"channel":4294967295}})");
    add(CallCase::TmuxNewSession{"build", std::nullopt}, R"({"tmuxNewSession":{"name":"build"}})");
    add(CallCase::TmuxKill{"build"}, R"({"tmuxKill":{"name":"build"}})");
    add(CallCase::TmuxSendKeys{"build:1", "make\n", true},
        R"({"tmuxSendKeys":{"target":"build:1","keys":"make\n","enter":true}})");
    add(CallCase::Runs{}, R"({"runs":{}})");
    add(CallCase::RunSteps{"a1b2c3", "s40"}, R"({"runSteps":{"id":"a1b2c3","after":"s40"}})");
    add(CallCase::Answer{"a1b2c3", "p1", Decision{Decision::Choice::deny, "not on main", std::nullopt}},
        R"({"answer":{"runId":"a1b2c3","pendingId":"p1","decision":{"choice":"deny","note":"not on main"}}})");
    add(CallCase::Message{"a1b2c3", "Use the new API", {Attachment{"log.txt", {'h', 'i'}}}},
        R"({"message":{"runId":"a1b2c3","text":"Use the new API","attachments":[{"name":"log.txt","data":"aGk="}]}})");
    add(CallCase::Interrupt{"a1b2c3"}, R"({"interrupt":{"runId":"a1b2c3"}})");
    add(CallCase::Repos{}, R"({"repos":{}})");
    add(CallCase::NewRun{NewRunRequest{
            "~/src/app", AgentKind::codex, "gpt-5", "Fix the build", true, "fix-build", {}}},
        R"({"newRun":{"_0":{"repo":"~\/src\/app","agent":"codex","model":"gpt-5","prompt":"Fix the build",)"
        R"("worktree":true,"branch":"fix-build","attachments":[]}}})");
    add(CallCase::RunDiff{"a1b2c3"}, R"({"runDiff":{"id":"a1b2c3"}})");
    add(CallCase::RunCommit{"a1b2c3", "Fix the build", false},
        R"({"runCommit":{"id":"a1b2c3","message":"Fix the build","push":false}})");
    add(CallCase::RunOpenPR{"a1b2c3", "Fix the build", "Body"},
        R"({"runOpenPR":{"id":"a1b2c3","title":"Fix the build","body":"Body"}})");
    add(CallCase::RunDiscard{"a1b2c3"}, R"({"runDiscard":{"id":"a1b2c3"}})");
    add(CallCase::RunCheck{"a1b2c3", "npm test"}, R"({"runCheck":{"id":"a1b2c3","command":"npm test"}})");
    add(CallCase::ReviewComments{"a1b2c3",
                                 {{"src/app.ts", 42, "Rename this"}, {"README.md", std::nullopt, "Typo"}}},
        R"({"reviewComments":{"id":"a1b2c3","comments":[{"path":"src\/app.ts","line":42,"text":"Rename this"},)"
        R"({"path":"README.md","text":"Typo"}]}})");
    add(CallCase::HooksStatus{}, R"({"hooksStatus":{}})");
    add(CallCase::HooksInstall{AgentKind::claude}, R"({"hooksInstall":{"_0":"claude"}})");
    add(CallCase::ForwardOpen{5173}, R"({"forwardOpen":{"port":5173}})");
    add(CallCase::ForwardClose{1000001}, R"({"forwardClose":{"channel":1000001}})");
    add(CallCase::Devices{}, R"({"devices":{}})");
    add(CallCase::DeviceRevoke{"ba7816bf8f01cfea4141"}, R"({"deviceRevoke":{"id":"ba7816bf8f01cfea4141"}})");
    add(CallCase::DeviceRename{"Ana's iPad"}, R"({"deviceRename":{"name":"Ana's iPad"}})");
    add(CallCase::RegisterPush{{0xDE, 0xAD, 0xBE, 0xEF}, "production", true},
        R"({"registerPush":{"token":"3q2+7w==","environment":"production","liveActivity":true}})");
    return rows;
}

} // namespace lw::test::golden
