#pragma once
// The text form of string enumerations, derived from their description: the raw
// value of a case is its name, matched exactly (letter case counts), and the
// cases come in declaration order. Works for every enum described with
// BOOST_DESCRIBE_ENUM or BOOST_DESCRIBE_NESTED_ENUM.

#include "kit/model/value.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lw {

// The case's raw value (its name); empty for a value that is no case.
template <DescribedEnum E>
std::string_view rawValue(E value)
{
    const char* name = boost::describe::enum_to_string(value, nullptr);
    return name ? std::string_view(name) : std::string_view();
}

// The case whose raw value is exactly `text`; absent for any other text.
template <DescribedEnum E>
std::optional<E> fromRawValue(std::string_view text)
{
    std::optional<E> found;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto e) {
        if (!found && text == e.name) {
            found = e.value;
        }
    });
    return found;
}

// Every case in declaration order.
template <DescribedEnum E>
constexpr auto allCases()
{
    using Enumerators = boost::describe::describe_enumerators<E>;
    std::array<E, boost::mp11::mp_size<Enumerators>::value> cases{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<Enumerators>([&](auto e) { cases[i++] = e.value; });
    return cases;
}

} // namespace lw
