// libFuzzer target: a length-prefixed stream fed to LengthPrefixReader in arbitrary
// splits, against a reading of the whole stream at once. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/frame/, replayed by tests/fuzz_corpus_test.cpp.
#include "kit/link/link_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseFrameSplitting({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
