// The one instantiation of the JSON coder for `Reply` (see message.cpp).
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"

namespace lw {
namespace json {
template void write<Reply>(Writer&, const Reply&, KeyPath&);
template void read<Reply>(const Dom&, Reply&, KeyPath&);
} // namespace json

std::string encodeReply(const Reply& reply)
{
    return json::encode(reply);
}

Reply decodeReply(std::string_view text)
{
    return json::decode<Reply>(text);
}

} // namespace lw
