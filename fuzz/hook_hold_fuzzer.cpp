// libFuzzer target: any bytes as what one hook connection sent, read as a call the agent hub may
// hold for the phone, with the answer lines for it. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/hook_hold/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/runs/hook_holds_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseHookHold({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
