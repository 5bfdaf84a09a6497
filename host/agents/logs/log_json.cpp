#include "host/agents/logs/log_json.h"

#include <chrono>

namespace lw {
namespace {

// Above this, a parser's buffers are given back after the line.
constexpr std::size_t largeLine = 4u << 20;
constexpr std::size_t usualCapacity = 1u << 20;

} // namespace

simdjson::dom::parser& logParser()
{
    thread_local simdjson::dom::parser parser;
    return parser;
}

simdjson::dom::parser& innerParser()
{
    thread_local simdjson::dom::parser parser;
    return parser;
}

void releaseLargeParser(std::size_t lineLength)
{
    if (lineLength > largeLine) {
        simdjson::dom::parser& parser = logParser();
        if (parser.capacity() > largeLine) {
            [[maybe_unused]] const auto error = parser.allocate(usualCapacity); // on failure it keeps its buffers
        }
    }
    simdjson::dom::parser& inner = innerParser();
    if (inner.capacity() > largeLine) {
        [[maybe_unused]] const auto error = inner.allocate(usualCapacity);
    }
}

Date currentTime()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return Date{std::chrono::duration<double>(now).count()};
}

nlohmann::json toJson(const simdjson::dom::element& value)
{
    switch (value.type()) {
    case simdjson::dom::element_type::OBJECT: {
        nlohmann::json out = nlohmann::json::object();
        const simdjson::dom::object fields = value.get_object().value_unsafe();
        for (const auto field : fields) {
            // The last of repeated keys wins, as in every other JSON the host reads.
            out[std::string(field.key)] = toJson(field.value);
        }
        return out;
    }
    case simdjson::dom::element_type::ARRAY: {
        nlohmann::json out = nlohmann::json::array();
        const simdjson::dom::array items = value.get_array().value_unsafe();
        for (const auto item : items) {
            out.push_back(toJson(item));
        }
        return out;
    }
    case simdjson::dom::element_type::STRING:
        return std::string(value.get_string().value_unsafe());
    case simdjson::dom::element_type::INT64:
        return value.get_int64().value_unsafe();
    case simdjson::dom::element_type::UINT64:
        return value.get_uint64().value_unsafe();
    case simdjson::dom::element_type::DOUBLE:
        return value.get_double().value_unsafe();
    case simdjson::dom::element_type::BOOL:
        return value.get_bool().value_unsafe();
    case simdjson::dom::element_type::NULL_VALUE:
        return nullptr;
    }
    return nullptr;
}

} // namespace lw
