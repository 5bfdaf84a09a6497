#pragma once
// The small steps both files of the machine readers' fuzz bodies take: the input as text, a
// finding reported, a line break looked for.

#include "kit/wire/packet_fuzz.h"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

namespace lw::machine_fuzz {

inline std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Describes the finding on stderr; the fuzz body returns what this returns.
inline FuzzOutcome finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    return FuzzOutcome::broken;
}

inline bool holdsLineBreak(std::string_view text)
{
    return text.find('\n') != std::string_view::npos;
}

} // namespace lw::machine_fuzz
