#include "tests/support/wire_samples.h"

namespace lw::test {

MachineSnapshot sampleSnapshot()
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

const std::string sampleSnapshotJson =
    R"({"hostName":"studio","model":"Mac14,13","osVersion":"Debian GNU\/Linux 12","bootTime":1767000000,)"
    R"("cpu":0.25,"cpuCores":8,"load":[1.5,0.75,0.5],"memUsed":8000000000,"memTotal":16000000000,)"
    R"("memPressure":"warning","swapUsed":0,"diskFree":200000000000,"diskTotal":500000000000,)"
    R"("thermal":"fair","netIn":1200,"netOut":300,"counts":{"agentsRunning":2,"agentsNeedYou":1,)"
    R"("tmuxSessions":3,"containers":4,"containersRunning":2,"ports":7},"at":1767225600.25})";

Run sampleRun()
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

const std::string sampleRunJson =
    R"({"id":"a1b2c3","agent":"claude","title":"Fix the build","repo":"app","path":"\/home\/ana\/app",)"
    R"("state":"working","started":1767225600,"updated":1767225660.5,"filesChanged":2,"added":10,"removed":3})";

Run sampleWaitingRun()
{
    Run r = sampleRun();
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

const std::string sampleWaitingRunJson =
    R"({"id":"a1b2c3","agent":"claude","title":"Fix the build","repo":"app","path":"\/home\/ana\/app",)"
    R"("branch":"fix-build","state":"needsYou","started":1767225600,"updated":1767225660.5,"filesChanged":2,)"
    R"("added":10,"removed":3,"tmux":"lw-a1b2c3:0.0","pending":{"id":"p1","kind":"permission","tool":"Bash",)"
    R"("summary":"Run npm test","command":"npm test","options":["Yes","No"],"risky":false,"asked":1767225661}})";

Step sampleStep()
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

const std::string sampleStepJson =
    R"({"id":"s1","kind":"command","title":"npm test","detail":"3 passed","added":0,"removed":0,"ok":false,)"
    R"("at":1767225650})";

} // namespace lw::test
