// libFuzzer target: one Docker engine reply (header, chunked body, container list, log
// frames) read by the engine client. Build with CXX=clang++ -DLW_FUZZ=ON;
// seeds in fuzz/corpus/docker_reply/, replayed by tests/fuzz_corpus_test.cpp.
#include "host/machine/docker_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseDockerReply({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
