// libFuzzer target: any bytes as the name of a file the phone attached, made into the plain file
// name it is written under. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/attachment_name/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/agents/runs/run_start_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseAttachmentName({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
