#pragma once
// Compares JSON texts as values, so tests can hold hand-written expected texts
// without depending on member order or spacing (which carry no meaning).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lw::test {

inline ::testing::AssertionResult sameJson(std::string_view actual, std::string_view expected)
{
    nlohmann::json a;
    nlohmann::json e;
    try {
        a = nlohmann::json::parse(actual);
    } catch (const std::exception& ex) {
        return ::testing::AssertionFailure() << "actual is not JSON (" << ex.what() << "): " << actual;
    }
    try {
        e = nlohmann::json::parse(expected);
    } catch (const std::exception& ex) {
        return ::testing::AssertionFailure() << "expected is not JSON (" << ex.what() << "): " << expected;
    }
    if (a != e) {
        return ::testing::AssertionFailure() << "\n  actual:   " << a.dump() << "\n  expected: " << e.dump();
    }
    return ::testing::AssertionSuccess();
}

// The name of the only member of a one-member JSON object.
inline std::string onlyKey(std::string_view text)
{
    const auto j = nlohmann::json::parse(text);
    return j.size() == 1 ? j.begin().key() : std::string();
}

} // namespace lw::test
