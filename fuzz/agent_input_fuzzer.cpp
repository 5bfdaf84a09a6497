// libFuzzer target: tmux pane listings, pane captures and tool inputs, read by the agent hub's
// readers (the first line names which). Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/agent_input/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/runs/agent_input_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseAgentInput({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
