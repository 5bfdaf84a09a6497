#include "host/app/pairing/pair_line_fuzz.h"

#include "host/app/pairing/pair_lines.h"

#include <cstdio>
#include <exception>
#include <string_view>

namespace lw {

FuzzOutcome exercisePairLine(std::span<const std::uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    try {
        const auto line = readPairLine(text);
        if (!line) {
            return FuzzOutcome::rejected;
        }
        const std::string written = writePairLine(*line);
        if (written != text) {
            std::fprintf(stderr, "pair line: written again as different bytes\n");
            return FuzzOutcome::broken;
        }
        if (readPairLine(written) != line) {
            std::fprintf(stderr, "pair line: read back unequal\n");
            return FuzzOutcome::broken;
        }
        return FuzzOutcome::decoded;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pair line: threw %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
