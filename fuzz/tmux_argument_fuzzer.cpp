// libFuzzer target: a tmux target and texts handed to tmux. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/tmux_argument/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/machine/machine_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseTmuxArguments({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
