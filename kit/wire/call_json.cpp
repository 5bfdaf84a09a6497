// The one instantiation of the JSON coder for `Call` (see message.cpp).
#include "kit/wire/json_coding.h"
#include "kit/wire/message.h"

namespace lw {
namespace json {
template void write<Call>(Writer&, const Call&, KeyPath&);
template void read<Call>(const Dom&, Call&, KeyPath&);
} // namespace json

std::string encodeCall(const Call& call)
{
    return json::encode(call);
}

Call decodeCall(std::string_view text)
{
    return json::decode<Call>(text);
}

} // namespace lw
