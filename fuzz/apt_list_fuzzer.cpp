// libFuzzer target: apt's list of upgradable packages, through lw::exerciseAptList.
// Build with CXX=clang++ -DLW_FUZZ=ON; seeds in fuzz/corpus/apt_list/, replayed by
// tests/fuzz_corpus_test.cpp.
#include "host/machine/machine_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseAptList({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
