#pragma once
// Numbers in command output, read strictly: an optional "+" or "-", then the digits, nothing else
// (no spaces), within the type's range. std::from_chars refuses a leading "+" and takes nothing
// else around the number, so the sign is stripped by hand.
//
// Thread-safety: pure functions.

#include <cctype>
#include <charconv>
#include <cmath>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

namespace lw {

namespace detail {

// The text without one leading "+", or absent when what follows it is not a digit ("+-5", "+").
inline std::optional<std::string_view> withoutPlus(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) {
            return std::nullopt;
        }
    }
    return text;
}

} // namespace detail

template <std::integral T>
std::optional<T> readDecimal(std::string_view text)
{
    const auto digits = detail::withoutPlus(text);
    if (!digits || digits->empty()) {
        return std::nullopt;
    }
    T value{};
    const char* end = digits->data() + digits->size();
    const auto [stop, error] = std::from_chars(digits->data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// A decimal number with an optional fraction ("1734567890", "1734567890.25"); never infinite or
// NaN, never hexadecimal.
inline std::optional<double> readDecimalNumber(std::string_view text)
{
    const auto digits = detail::withoutPlus(text);
    if (!digits || digits->empty()) {
        return std::nullopt;
    }
    double value = 0;
    const char* end = digits->data() + digits->size();
    const auto [stop, error] = std::from_chars(digits->data(), end, value, std::chars_format::fixed);
    if (error != std::errc{} || stop != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

} // namespace lw
