// libFuzzer target: what git prints in its -z forms (numstat, name-status, status), through the
// readers of host/agents/git/git_output.h. Build with CXX=clang++ -DLW_FUZZ=ON; seeds in
// fuzz/corpus/git_output/ (first line: the reader), replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/git/git_output.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseGitOutput({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
