// The JSON of messages. The call, reply and event variants are large, so each is
// instantiated in its own file (call_json.cpp, reply_json.cpp, event_json.cpp)
// and these files compile in parallel; every other file calls the functions of
// message.h.
#include "kit/wire/message.h"

#include "kit/wire/json_coding.h"

namespace lw {
namespace json {
extern template void write<Call>(Writer&, const Call&, KeyPath&);
extern template void read<Call>(const Dom&, Call&, KeyPath&);
extern template void write<Reply>(Writer&, const Reply&, KeyPath&);
extern template void read<Reply>(const Dom&, Reply&, KeyPath&);
extern template void write<Event>(Writer&, const Event&, KeyPath&);
extern template void read<Event>(const Dom&, Event&, KeyPath&);
} // namespace json

namespace {

// A carried call, reply or event is compared with its own compiled-once equality,
// so this file does not instantiate the variants' equality again.
template <class T>
bool carriedEqual(const T& a, const T& b)
{
    if constexpr (std::is_same_v<T, Call> || std::is_same_v<T, Reply> || std::is_same_v<T, Event>) {
        return a == b;
    } else {
        return valueEqual(a, b);
    }
}

} // namespace

bool operator==(const Message& a, const Message& b)
{
    if (a.index() != b.index()) {
        return false;
    }
    return std::visit(
        [&](const auto& x) {
            using Case = std::decay_t<decltype(x)>;
            const Case& y = std::get<Case>(b);
            bool equal = true;
            boost::mp11::mp_for_each<RecordMembers<Case>>(
                [&](auto member) { equal = equal && carriedEqual(x.*member.pointer, y.*member.pointer); });
            return equal;
        },
        a);
}

std::string encodeMessage(const Message& message)
{
    return json::encode(message);
}

std::string encodeMessage(const Message& message, std::size_t limit)
{
    return json::encode(message, limit);
}

Message decodeMessage(std::string_view text)
{
    return json::decode<Message>(text);
}

} // namespace lw
