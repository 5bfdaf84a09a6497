#pragma once
// GoogleTest printers for the wire variants: a failing comparison shows the value's
// JSON text instead of raw bytes. Non-templates, found by argument-dependent
// lookup, so no test instantiates gtest's generic printer for the large variants.

#include "kit/wire/message.h"
#include "kit/wire/packet.h"

#include <ostream>

namespace lw {

void PrintTo(const Call& call, std::ostream* os);
void PrintTo(const Reply& reply, std::ostream* os);
void PrintTo(const Event& event, std::ostream* os);
void PrintTo(const Message& message, std::ostream* os);
void PrintTo(const Packet& packet, std::ostream* os);

} // namespace lw
