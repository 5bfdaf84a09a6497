// libFuzzer target: any bytes as a scanned pairing invite URL, read, written as a URL
// and read back. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/invite/, replayed by tests/fuzz_corpus_test.cpp.
#include "kit/link/link_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseInviteUrl({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
