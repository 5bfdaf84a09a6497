#pragma once
// Reading decoded session-log records (simdjson DOM) the way both readers need: a key whose value
// is missing or of another JSON type counts as absent. Included by the readers' .cpp files only,
// so simdjson stays out of the headers the rest of the host includes.
//
// The DOM API (not On-Demand) because it picks its fastest kernel when the program starts; the
// On-Demand API picks it when compiling and falls back to a slow one in a portable build.

#include "kit/model/value.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>

namespace lw {

// The text without the white space around it, line ends included.
inline std::string_view trimSpace(std::string_view text)
{
    constexpr std::string_view space = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The parser of this thread, reused for every line: its buffers grow to the longest line seen.
simdjson::dom::parser& logParser();
// A second parser for JSON held inside a record's strings (Codex arguments and outputs), whose
// parse must not end the record's own elements.
simdjson::dom::parser& innerParser();
// Gives back the memory a very long line made the parser take, so one 20 MB line does not keep
// a hundred megabytes for as long as the thread lives.
void releaseLargeParser(std::size_t lineLength);

Date currentTime();

inline std::optional<simdjson::dom::element> member(const simdjson::dom::object& object, std::string_view key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return value;
}

inline std::optional<std::string_view> stringMember(const simdjson::dom::object& object, std::string_view key)
{
    std::string_view text;
    if (object.at_key(key).get(text) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return text;
}

// The string value of `key`, or an empty text.
inline std::string_view textMember(const simdjson::dom::object& object, std::string_view key)
{
    return stringMember(object, key).value_or(std::string_view{});
}

inline std::optional<simdjson::dom::object> objectMember(const simdjson::dom::object& object, std::string_view key)
{
    simdjson::dom::object value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return value;
}

inline std::optional<simdjson::dom::array> arrayMember(const simdjson::dom::object& object, std::string_view key)
{
    simdjson::dom::array value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return value;
}

inline std::optional<bool> boolMember(const simdjson::dom::object& object, std::string_view key)
{
    bool value = false;
    if (object.at_key(key).get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return value;
}

// Only a JSON integer that fits 64 signed bits.
inline std::optional<std::int64_t> integerMember(const simdjson::dom::object& object, std::string_view key)
{
    simdjson::dom::element value;
    if (object.at_key(key).get(value) != simdjson::SUCCESS || !value.is_int64()) {
        return std::nullopt;
    }
    return value.get_int64().value_unsafe();
}

// A copy that outlives the parse (tool inputs are kept with the open call).
nlohmann::json toJson(const simdjson::dom::element& value);

} // namespace lw
