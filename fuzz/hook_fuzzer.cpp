// libFuzzer target: any bytes as what one hook connection sent, read, written as a request line
// and read back. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/hook/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/hooks/hook_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseHookRequest({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
