// libFuzzer target: any bytes as the JSON text of one message, read, written and
// read back. Build with CXX=clang++ -DLW_FUZZ=ON; seeds in fuzz/corpus/message/,
// replayed by tests/fuzz_corpus_test.cpp.
#include "kit/wire/packet_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseMessageDecoding({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
