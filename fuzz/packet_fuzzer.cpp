// libFuzzer target: any bytes as one opened frame, through Packet::decode and the
// message JSON reader. Build with CXX=clang++ -DLW_FUZZ=ON; seeds in
// fuzz/corpus/packet/, replayed by tests/fuzz_corpus_test.cpp.
#include "kit/wire/packet_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exercisePacketDecoding({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
