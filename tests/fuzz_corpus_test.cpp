// Replays every fuzz corpus input through the fuzz target's own entry function,
// so CI covers the corpus under the sanitizers without running the fuzzer. Seeds
// named ok-* must read, bad-* must be refused; inputs the fuzzer added (any other
// name) must not be findings.
#include "kit/wire/packet_fuzz.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace lw {
namespace {

std::vector<std::uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, MessageCorpusReplays)
{
    const std::filesystem::path folder = std::filesystem::path(LW_SOURCE_DIR) / "fuzz" / "corpus" / "message";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    int okSeeds = 0;
    int badSeeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const FuzzOutcome outcome = exercisePacketDecoding(readFile(entry.path()));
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
    EXPECT_GE(okSeeds, 12);
    EXPECT_GE(badSeeds, 4);
}

} // namespace
} // namespace lw
