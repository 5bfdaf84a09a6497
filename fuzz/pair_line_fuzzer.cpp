// libFuzzer target: any bytes as one line the running instance sends to `Lanternwick --pair`,
// read, written and read back. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/pair_line/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/app/pairing/pair_line_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exercisePairLine({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
