// libFuzzer target: any bytes as a ClientHello and as a ServerHello, read, written and
// read back, then answered or finished. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/hello/, replayed by tests/fuzz_corpus_test.cpp.
#include "kit/link/link_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseHelloDecoding({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
