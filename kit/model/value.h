#pragma once
// The building blocks of every value that crosses the wire or is stored, and the
// one description-driven equality they share.
//
// A record is a plain struct described once with BOOST_DESCRIBE_STRUCT; that one
// description drives its JSON form, its equality and its value text. A string
// enumeration is an `enum class` described with BOOST_DESCRIBE_ENUM (or
// BOOST_DESCRIBE_NESTED_ENUM inside a class). An enumeration with values is a
// `std::variant` of one struct per case; each case struct names its case with
// `static constexpr std::string_view wire = "<case>";` and its members are the JSON
// keys (`_0`, `_1` for unlabelled values).
//
// LW_RECORD(Type, (field, field, ...)) describes a record or a case struct and
// gives it value equality, in one line next to the type.

#include "platform/text.h"

#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace lw {

// A point in time: seconds since 1970-01-01 00:00 UTC, fraction included. Kept as
// a double (not an integer clock) so a value read from JSON writes back the same.
struct Date
{
    double seconds = 0;
    friend bool operator==(const Date&, const Date&) = default;
};

// A byte string; Base64 in JSON.
using Data = std::vector<std::uint8_t>;

// The name a value's type has in the value text of a call ("Decision.Choice" for
// a nested type). Given with LW_TYPE_NAME next to the type.
template <class T>
inline constexpr std::string_view typeName = {};

#define LW_TYPE_NAME(Type, name)                                                                             \
    template <>                                                                                              \
    inline constexpr std::string_view typeName<Type> = name;

#define LW_RECORD(Type, members)                                                                             \
    BOOST_DESCRIBE_STRUCT(Type, (), members)                                                                 \
    [[maybe_unused]] inline bool operator==(const Type& a, const Type& b)                                    \
    {                                                                                                        \
        return ::lw::valueEqual(a, b);                                                                       \
    }

template <class T>
concept DescribedRecord = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

template <class T>
concept DescribedEnum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct IsOptional : std::false_type
{
};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type
{
};

template <class T>
struct IsVector : std::false_type
{
};
template <class T>
struct IsVector<std::vector<T>> : std::true_type
{
};

template <class T>
struct IsVariant : std::false_type
{
};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type
{
};

template <class T>
struct IsStringMap : std::false_type
{
};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type
{
};

// The members of a described record, public ones only.
template <class T>
using RecordMembers = boost::describe::describe_members<T, boost::describe::mod_public>;

// Value equality: the same case, then each field in order; arrays element by
// element; the string map by its entries; text by canonical equivalence; an
// optional equal only when both are absent or both present and equal.
template <class T>
bool valueEqual(const T& a, const T& b)
{
    if constexpr (std::is_same_v<T, std::string>) {
        return textEqual(a, b);
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) {
            return false;
        }
        return !a.has_value() || valueEqual(*a, *b);
    } else if constexpr (IsVector<T>::value) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!valueEqual(a[i], b[i])) {
                return false;
            }
        }
        return true;
    } else if constexpr (IsStringMap<T>::value) {
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& [key, value] : a) {
            auto it = b.find(key);
            if (it == b.end() || !valueEqual(value, it->second)) {
                return false;
            }
        }
        return true;
    } else if constexpr (IsVariant<T>::value) {
        if (a.index() != b.index()) {
            return false;
        }
        return std::visit(
            [&](const auto& x) {
                using Case = std::decay_t<decltype(x)>;
                return valueEqual(x, std::get<Case>(b));
            },
            a);
    } else if constexpr (DescribedRecord<T>) {
        bool equal = true;
        boost::mp11::mp_for_each<RecordMembers<T>>(
            [&](auto member) { equal = equal && valueEqual(a.*member.pointer, b.*member.pointer); });
        return equal;
    } else {
        return a == b;
    }
}

} // namespace lw
