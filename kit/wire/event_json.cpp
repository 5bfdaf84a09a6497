// The one instantiation of the JSON coder for `Event` (see message.cpp).
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"

namespace lw {
namespace json {
template void write<Event>(Writer&, const Event&, KeyPath&);
template void read<Event>(const Dom&, Event&, KeyPath&);
} // namespace json

std::string encodeEvent(const Event& event)
{
    return json::encode(event);
}

Event decodeEvent(std::string_view text)
{
    return json::decode<Event>(text);
}

} // namespace lw
