// libFuzzer target: any bytes as a Codex session log, read whole and in two pieces. Seeds in
// fuzz/corpus/codex_log/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/logs/log_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseCodexLog({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
