// libFuzzer target: any bytes as the app's desktop entry found on disk, brought up to date.
// Build with CXX=clang++ -DLW_FUZZ=ON; seeds in fuzz/corpus/desktop_entry/, replayed by
// tests/fuzz_corpus_test.cpp.
#include "host/app/desktop_entry_fuzz.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (lw::exerciseDesktopEntry({data, size}) == lw::FuzzOutcome::broken) {
        std::abort(); // libFuzzer keeps the input as a crash
    }
    return 0;
}
