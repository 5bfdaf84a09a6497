#pragma once
// Small values many tests build alike: a call's packet, the plain success reply and a host id of
// the right shape.

#include "kit/wire/packet.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace lw::test {

inline Packet callPacket(std::uint32_t id, Call call)
{
    return Packet{lw::Message{MessageCase::Call{id, std::move(call)}}};
}

inline const Reply ok = ReplyCase::Ok{};

inline constexpr std::string_view hostId = "0123456789abcdef0123";

} // namespace lw::test
