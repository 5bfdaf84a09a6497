#pragma once
// A reply in a word, for tests that compare many answers at once: "error: <sentence>" for an
// error, else the kind's name as the wire spells it.

#include "kit/wire/reply.h"

#include <string>
#include <variant>

namespace lw::test {

inline std::string describe(const Reply& reply)
{
    if (const auto sentence = errorText(reply)) {
        return "error: " + *sentence;
    }
    return std::visit([](const auto& r) { return std::string(r.wire); }, reply);
}

} // namespace lw::test
