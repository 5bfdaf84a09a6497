// The machine snapshot: the phone's verdict with its findings in their fixed
// order and its thresholds exactly where they fall, and the snapshot's JSON form.

#include "tests/support/model_samples.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>

namespace lw {
namespace {

using Level = MachineSnapshot::Verdict::Level;
using test::decodeFailure;
using test::withMember;
using test::without;

// A healthy computer: half its disk free, no pressure, cool, idle, nobody waiting.
MachineSnapshot healthy()
{
    MachineSnapshot s = test::sampleSnapshot();
    s.diskTotal = 1'000'000'000'000;
    s.diskFree = 500'000'000'000;
    s.memPressure = MachineSnapshot::Pressure::normal;
    s.thermal = MachineSnapshot::Thermal::nominal;
    s.cpu = 0.2;
    s.counts.agentsNeedYou = 0;
    return s;
}

TEST(MachineSnapshotVerdict, FindingsAndLevels)
{
    using S = MachineSnapshot;
    struct Case
    {
        const char* name;
        void (*change)(S&);
        Level level;
        std::string text;
    };
    const Case cases[] = {
        {"healthy", [](S&) {}, Level::good, "All good"},
        {"no disk measurement", [](S& s) { s.diskTotal = 0, s.diskFree = 0; }, Level::good, "All good"},
        {"one byte under 10 GB on a huge disk",
         [](S& s) { s.diskTotal = 100'000'000'000'000, s.diskFree = 9'999'999'999; }, Level::attention,
         "Disk almost full"},
        {"exactly 10 GB free of 100 GB",
         [](S& s) { s.diskTotal = 100'000'000'000, s.diskFree = 10'000'000'000; }, Level::good, "All good"},
        {"over 10 GB but under 5 %",
         [](S& s) { s.diskTotal = 1'000'000'000'000, s.diskFree = 40'000'000'000; }, Level::attention,
         "Disk almost full"},
        {"exactly 5 % free", [](S& s) { s.diskTotal = 400'000'000'000, s.diskFree = 20'000'000'000; },
         Level::good, "All good"},
        {"memory critical alone is bad", [](S& s) { s.memPressure = S::Pressure::critical; }, Level::bad,
         "Memory is full"},
        {"memory warning", [](S& s) { s.memPressure = S::Pressure::warning; }, Level::attention,
         "Memory is tight"},
        {"thermal fair", [](S& s) { s.thermal = S::Thermal::fair; }, Level::good, "All good"},
        {"thermal serious", [](S& s) { s.thermal = S::Thermal::serious; }, Level::attention, "Running hot"},
        {"thermal critical", [](S& s) { s.thermal = S::Thermal::critical; }, Level::attention, "Running hot"},
        {"cpu exactly 0.9", [](S& s) { s.cpu = 0.9; }, Level::good, "All good"},
        {"cpu just above 0.9", [](S& s) { s.cpu = std::nextafter(0.9, 1.0); }, Level::attention,
         "CPU is maxed out"},
        {"cpu NaN", [](S& s) { s.cpu = std::nan(""); }, Level::good, "All good"},
        {"one agent waiting", [](S& s) { s.counts.agentsNeedYou = 1; }, Level::attention,
         "An agent needs you"},
        {"two agents waiting", [](S& s) { s.counts.agentsNeedYou = 2; }, Level::attention,
         "2 agents need you"},
        {"negative count", [](S& s) { s.counts.agentsNeedYou = -3; }, Level::good, "All good"},
        {"two findings", [](S& s) { s.thermal = S::Thermal::serious, s.cpu = 1.0; }, Level::bad,
         "Running hot \u00B7 CPU is maxed out"},
        {"tight memory and an agent",
         [](S& s) { s.memPressure = S::Pressure::warning, s.counts.agentsNeedYou = 1; }, Level::bad,
         "Memory is tight \u00B7 An agent needs you"},
        {"everything at once",
         [](S& s) {
             s.diskFree = 1, s.memPressure = S::Pressure::critical, s.thermal = S::Thermal::critical,
             s.cpu = 0.95, s.counts.agentsNeedYou = 5;
         },
         Level::bad,
         "Disk almost full \u00B7 Memory is full \u00B7 Running hot \u00B7 CPU is maxed out \u00B7 5 agents "
         "need you"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineSnapshot s = healthy();
        c.change(s);
        const auto verdict = s.verdict();
        EXPECT_EQ(verdict.level, c.level);
        EXPECT_EQ(verdict.text, c.text);
        EXPECT_TRUE(verdict == (MachineSnapshot::Verdict{c.level, c.text}));
    }
}

const std::string snapshotText =
    R"({"hostName":"studio","model":"Mac14,3","osVersion":"14.5","bootTime":1767000000.5,"cpu":0.25,)"
    R"("cpuCores":8,"load":[1.5,1,0.5],"memUsed":8000000000,"memTotal":16000000000,"memPressure":"normal",)"
    R"("swapUsed":0,"diskFree":18446744073709551615,"diskTotal":18446744073709551615,"thermal":"serious",)"
    R"("netIn":10,"netOut":20,"counts":{"agentsRunning":1,"agentsNeedYou":0,"tmuxSessions":2,"containers":3,)"
    R"("containersRunning":1,"ports":4},"at":1767225600.125})";

TEST(MachineSnapshotJson, ReadsTheWrittenForm)
{
    const auto s = json::decode<MachineSnapshot>(snapshotText);
    EXPECT_EQ(s.hostName, "studio");
    EXPECT_EQ(s.load, (std::vector<double>{1.5, 1, 0.5}));
    EXPECT_EQ(s.diskFree, 18'446'744'073'709'551'615ULL);
    EXPECT_EQ(s.thermal, MachineSnapshot::Thermal::serious);
    EXPECT_EQ(s.battery, std::nullopt);
    EXPECT_EQ(s.counts.ports, 4);
    EXPECT_EQ(s.at, Date{1767225600.125});
    EXPECT_EQ(s.verdict().text, "Running hot");

    struct Case
    {
        const char* name;
        std::string text;
        std::optional<json::ErrorKind> error;
    };
    const Case cases[] = {
        {"battery null reads as absent", withMember(snapshotText, R"("battery":null)"), {}},
        {"battery present", withMember(snapshotText, R"("battery":0.5)"), {}},
        {"load of any length", withMember(snapshotText, R"("load":[1,2,3,4,5])"), {}},
        {"empty load", withMember(snapshotText, R"("load":[])"), {}},
        {"unknown keys ignored", withMember(snapshotText, R"("fans":{"rpm":[1200]})"), {}},
        {"counts without ports",
         withMember(snapshotText,
                    R"("counts":{"agentsRunning":1,"agentsNeedYou":0,"tmuxSessions":2,"containers":3,)"
                    R"("containersRunning":1})"),
         json::ErrorKind::keyNotFound},
        {"missing at", without(snapshotText, "at"), json::ErrorKind::keyNotFound},
        {"load missing", without(snapshotText, "load"), json::ErrorKind::keyNotFound},
        {"pressure in capitals", withMember(snapshotText, R"("memPressure":"Critical")"),
         json::ErrorKind::dataCorrupted},
        {"unknown thermal state", withMember(snapshotText, R"("thermal":"hot")"),
         json::ErrorKind::dataCorrupted},
        {"negative memory", withMember(snapshotText, R"("memUsed":-1)"), json::ErrorKind::dataCorrupted},
        {"fractional core count", withMember(snapshotText, R"("cpuCores":8.5)"),
         json::ErrorKind::dataCorrupted},
        {"date as text", withMember(snapshotText, R"("at":"2026-01-01T00:00:00Z")"),
         json::ErrorKind::typeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeFailure<MachineSnapshot>(c.text), c.error);
    }
    EXPECT_EQ(json::decode<MachineSnapshot>(withMember(snapshotText, R"("battery":null)")).battery,
              std::nullopt);
}

TEST(MachineSnapshotJson, EqualityComparesEveryField)
{
    const MachineSnapshot s = test::sampleSnapshot();
    MachineSnapshot later = s;
    later.at.seconds += 0.001;
    EXPECT_FALSE(later == s);

    MachineSnapshot shorterLoad = s;
    shorterLoad.load.pop_back();
    EXPECT_FALSE(shorterLoad == s);

    MachineSnapshot noBattery = s;
    noBattery.battery.reset();
    EXPECT_FALSE(noBattery == s);

    MachineSnapshot otherCount = s;
    otherCount.counts.ports += 1;
    EXPECT_FALSE(otherCount == s);

    MachineSnapshot nan = s;
    nan.battery = std::nan("");
    EXPECT_FALSE(nan == nan) << "a NaN is equal to nothing, itself included";

    // The server's counters start at Counts{}, which is the all-zero object.
    EXPECT_TRUE(MachineSnapshot::Counts{} ==
                json::decode<MachineSnapshot::Counts>(
                    R"({"agentsRunning":0,"agentsNeedYou":0,"tmuxSessions":0,"containers":0,)"
                    R"("containersRunning":0,"ports":0})"));
}

TEST(MachineSnapshotJson, WritesNoBatteryWhenAbsentAndNeverTheVerdict)
{
    MachineSnapshot s = test::sampleSnapshot();
    s.battery.reset();
    const std::string text = json::encode(s);
    EXPECT_EQ(text.find("battery"), std::string::npos) << text;
    EXPECT_EQ(text.find("verdict"), std::string::npos) << text;

    s.cpu = std::numeric_limits<double>::infinity();
    EXPECT_THROW(json::encode(s), json::EncodingError);
}

} // namespace
} // namespace lw
