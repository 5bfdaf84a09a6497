// libFuzzer target: any bytes as an update archive, unpacked into a fresh folder that nothing may leave.
// Build with CXX=clang++ -DLW_FUZZ=ON; seeds in fuzz/corpus/archive/, replayed by
// tests/fuzz_corpus_test.cpp.
#include "host/app/updater/update_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseUpdateArchive({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
