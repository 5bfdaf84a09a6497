// Every data-model record and enumeration survives writing and reading with the
// shared coder, writes exactly the keys of its field table (absent optionals and
// derived values left out), and carries the type name its value text uses.

#include "kit/model/enum_text.h"
#include "tests/support/model_samples.h"

#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace lw {
namespace {

using test::keysOf;

template <class T>
void expectRoundTrip(const T& value, const std::set<std::string>& keys)
{
    const std::string text = json::encode(value);
    const T back = json::decode<T>(text);
    EXPECT_TRUE(back == value) << text;
    EXPECT_EQ(json::encode(back), text);
    EXPECT_EQ(keysOf(text), keys) << text;
}

// The record with every optional present, then with every optional absent.
template <class T>
void expectRecord(std::string_view name, const T& full, const std::set<std::string>& requiredKeys,
                  const std::set<std::string>& optionalKeys)
{
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(typeName<T>, name);
    std::set<std::string> allKeys = requiredKeys;
    allKeys.insert(optionalKeys.begin(), optionalKeys.end());
    expectRoundTrip(full, allKeys);

    T bare = full;
    boost::mp11::mp_for_each<RecordMembers<T>>([&](auto member) {
        if constexpr (IsOptional<std::decay_t<decltype(bare.*member.pointer)>>::value) {
            (bare.*member.pointer).reset();
        }
    });
    expectRoundTrip(bare, requiredKeys);
    if (!optionalKeys.empty()) {
        EXPECT_FALSE(bare == full) << "absent optionals differ from present ones";
    }
}

TEST(ModelRoundTrip, EveryRecordWritesExactlyItsFieldsAndReadsBackEqual)
{
    expectRecord("MachineSnapshot", test::sampleSnapshot(),
                 {"hostName", "model", "osVersion", "bootTime", "cpu", "cpuCores", "load", "memUsed",
                  "memTotal", "memPressure", "swapUsed", "diskFree", "diskTotal", "thermal", "netIn",
                  "netOut", "counts", "at"},
                 {"battery"});
    expectRecord(
        "MachineSnapshot.Counts", test::sampleSnapshot().counts,
        {"agentsRunning", "agentsNeedYou", "tmuxSessions", "containers", "containersRunning", "ports"}, {});
    expectRecord("ProcessRow", test::sampleProcessRow(), {"pid", "name", "user", "cpu", "memory", "command"},
                 {"started"});
    expectRecord("ServiceRow", test::sampleServiceRow(), {"label", "domain"}, {"pid", "lastExit", "plist"});
    expectRecord("ContainerRow", test::sampleContainerRow(),
                 {"id", "name", "image", "state", "status", "ports", "context"}, {"project"});
    expectRecord("PortRow", test::samplePortRow(), {"port", "pid", "process", "address"}, {});
    expectRecord("TmuxWindow", test::sampleTmuxWindow(), {"id", "index", "name", "active", "command", "path"},
                 {});
    expectRecord("TmuxSession", test::sampleTmuxSession(),
                 {"name", "windows", "attached", "created", "activity"}, {});
    expectRecord("FileEntry", test::sampleFileEntry(), {"path", "name", "isDirectory", "size", "modified"},
                 {});
    expectRecord("Pending", test::samplePending(), {"id", "kind", "summary", "options", "risky", "asked"},
                 {"tool", "command", "file", "diff", "reason"});
    expectRecord("Run", test::sampleRun(),
                 {"id", "agent", "title", "repo", "path", "state", "started", "updated", "filesChanged",
                  "added", "removed"},
                 {"branch", "model", "activity", "costUSD", "tokens", "tmux", "pending"});
    expectRecord("Step", test::sampleStep(), {"id", "kind", "title", "added", "removed", "at"},
                 {"detail", "diff", "ok"});
    expectRecord("FileDiff", test::sampleFileDiff(), {"path", "added", "removed", "status", "patch"}, {});
    expectRecord("Repo", test::sampleRepo(), {"name", "path", "branch", "dirty"}, {"remote", "lastCommit"});
    expectRecord("Attachment", test::sampleAttachment(), {"name", "data"}, {});
    expectRecord("NewRunRequest", test::sampleNewRunRequest(),
                 {"repo", "agent", "prompt", "worktree", "attachments"}, {"model", "branch"});
    expectRecord("PairedDevice", test::samplePairedDevice(),
                 {"key", "name", "platform", "paired", "readOnly"}, {"lastSeen"});
    expectRecord("HostInfo", test::sampleHostInfo(),
                 {"hostId", "name", "model", "version", "readOnly", "capabilities"}, {"relay"});
}

TEST(ModelRoundTrip, ListsOfRecordsReadBackEqual)
{
    const std::vector<PairedDevice> devices{test::samplePairedDevice(), PairedDevice{}};
    EXPECT_TRUE(json::decode<std::vector<PairedDevice>>(json::encode(devices)) == devices);
    const std::vector<lw::Run> runs{test::sampleRun(), lw::Run{}};
    EXPECT_TRUE(json::decode<std::vector<lw::Run>>(json::encode(runs)) == runs);
    EXPECT_EQ(json::encode(std::vector<lw::Run>{}), "[]");
}

// Every case writes its name as a JSON string and reads back; the name with its
// first letter's case flipped is no case.
template <class E>
void expectCases(std::string_view name, const std::vector<std::string_view>& names)
{
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(typeName<E>, name);
    const auto cases = allCases<E>();
    ASSERT_EQ(cases.size(), names.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::string(names[i]));
        const std::string quoted = "\"" + std::string(names[i]) + "\"";
        EXPECT_EQ(rawValue(cases[i]), names[i]);
        EXPECT_EQ(json::encode(cases[i]), quoted);
        EXPECT_EQ(json::decode<E>(quoted), cases[i]);
        EXPECT_EQ(fromRawValue<E>(names[i]), cases[i]);

        std::string flipped(names[i]);
        flipped[0] = static_cast<char>(flipped[0] ^ 0x20);
        EXPECT_EQ(fromRawValue<E>(flipped), std::nullopt);
        EXPECT_EQ(test::decodeFailure<E>("\"" + flipped + "\""), json::ErrorKind::dataCorrupted);
    }
    EXPECT_EQ(fromRawValue<E>(""), std::nullopt);
}

TEST(ModelRoundTrip, EveryEnumerationWritesItsCaseNamesInOrder)
{
    expectCases<MachineSnapshot::Pressure>("MachineSnapshot.Pressure", {"normal", "warning", "critical"});
    expectCases<MachineSnapshot::Thermal>("MachineSnapshot.Thermal",
                                          {"nominal", "fair", "serious", "critical"});
    expectCases<MachineSnapshot::Verdict::Level>("MachineSnapshot.Verdict.Level",
                                                 {"good", "attention", "bad"});
    expectCases<AgentKind>("AgentKind", {"claude", "codex", "gemini", "aider"});
    expectCases<lw::Run::State>("Run.State", {"needsYou", "working", "idle", "review", "done", "failed"});
    expectCases<Pending::Kind>("Pending.Kind", {"permission", "question", "idle"});
    expectCases<Step::Kind>("Step.Kind", {"prompt", "message", "thinking", "read", "search", "edit", "write",
                                          "command", "test", "plan", "web", "task", "question", "error"});
}

} // namespace
} // namespace lw
