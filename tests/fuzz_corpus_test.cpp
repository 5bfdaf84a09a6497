// Replays every fuzz corpus input through its fuzz target's own entry function, so CI
// covers the corpora under the sanitizers without running the fuzzers. Seeds named ok-*
// must read, bad-* must be refused; inputs the fuzzers added (any other name) must not be
// findings.
#include "host/agents/runs/agent_input_fuzz.h"
#include "host/agents/git/git_output.h"
#include "host/agents/hooks/hook_fuzz.h"
#include "host/agents/runs/hook_holds_fuzz.h"
#include "host/agents/logs/log_fuzz.h"
#include "host/agents/runs/run_start_fuzz.h"
#include "host/app/desktop_entry_fuzz.h"
#include "host/app/pairing/pair_line_fuzz.h"
#include "host/app/updater/update_fuzz.h"
#include "host/machine/docker_fuzz.h"
#include "host/machine/machine_fuzz.h"
#include "kit/link/link_fuzz.h"
#include "kit/wire/packet_fuzz.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <vector>

namespace lw {
namespace {

std::vector<std::uint8_t> readBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Target
{
    const char* folder; // under fuzz/corpus/
    FuzzOutcome (*exercise)(std::span<const std::uint8_t>);
    int minOkSeeds; // so a corpus that lost its seeds, or a misnamed folder, fails
    int minBadSeeds;
};

TEST(FuzzCorpus, EveryCorpusReplaysWithoutFindings)
{
    const Target targets[] = {
        {"packet", exercisePacketDecoding, 12, 4}, {"message", exerciseMessageDecoding, 12, 4},
        {"hello", exerciseHelloDecoding, 8, 4},    {"invite", exerciseInviteUrl, 5, 5},
        {"frame", exerciseFrameSplitting, 5, 2},
        {"tmux_list", exerciseTmuxListing, 6, 4},  {"lsof_ports", exerciseLsofPorts, 5, 3},
        {"tmux_argument", exerciseTmuxArguments, 5, 3},
        {"updates", exerciseUpdateListings, 4, 2},
        {"claude_log", exerciseClaudeLog, 6, 3},   {"codex_log", exerciseCodexLog, 6, 3},
        {"launchctl_list", exerciseLaunchctlList, 6, 4},
        {"plist_label", exercisePlistLabel, 3, 6},
        {"process_stat", exerciseProcessStat, 3, 5},
        {"systemd_output", exerciseSystemdOutput, 7, 6},
        {"apt_list", exerciseAptList, 3, 4},
        {"docker_reply", exerciseDockerReply, 6, 3},
        {"git_output", exerciseGitOutput, 11, 13},
        {"hook", exerciseHookRequest, 5, 5},
        {"pair_line", exercisePairLine, 5, 5},
        {"desktop_entry", exerciseDesktopEntry, 5, 4},
        {"agent_input", exerciseAgentInput, 12, 8},
        {"feed", exerciseReleaseFeed, 5, 8},       {"archive", exerciseUpdateArchive, 2, 6},
        {"attachment_name", exerciseAttachmentName, 4, 8},
        {"hook_hold", exerciseHookHold, 5, 6},
    };
    for (const Target& target : targets) {
        SCOPED_TRACE(target.folder);
        const auto folder = std::filesystem::path(LW_SOURCE_DIR) / "fuzz" / "corpus" / target.folder;
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        int okSeeds = 0;
        int badSeeds = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(name);
            const FuzzOutcome outcome = target.exercise(readBytes(entry.path()));
            if (name.starts_with("ok-")) {
                EXPECT_EQ(outcome, FuzzOutcome::decoded);
                ++okSeeds;
            } else if (name.starts_with("bad-")) {
                EXPECT_EQ(outcome, FuzzOutcome::rejected);
                ++badSeeds;
            } else {
                EXPECT_NE(outcome, FuzzOutcome::broken);
            }
        }
        EXPECT_GE(okSeeds, target.minOkSeeds);
        EXPECT_GE(badSeeds, target.minBadSeeds);
    }
}

} // namespace
} // namespace lw
