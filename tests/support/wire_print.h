#pragma once
// GoogleTest printers for the wire variants: a failing comparison shows the value's
// JSON text instead of raw bytes. Non-templates, found by argument-dependent
// lookup, so no test instantiates gtest's generic printer for the large variants.

#include "kit/wire/message.h"
#include "kit/wire/packet.h"

#include <ostream>
#include <string>

namespace lw {

void PrintTo(const Call& call, std::ostream* os);
void PrintTo(const Reply& reply, std::ostream* os);
void PrintTo(const Event& event, std::ostream* os);
void PrintTo(const Message& message, std::ostream* os);
void PrintTo(const Packet& packet, std::ostream* os);

namespace test {

// A reply's error sentence; any other reply printed, so a comparison with a sentence fails
// showing what came instead.
std::string errorOf(const Reply& reply);

} // namespace test

} // namespace lw
