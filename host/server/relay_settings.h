#pragma once

// The two settings that decide whether and where phones may reach this computer from outside its
// network: `awayAccess` and `relayURL`. Read afresh at every use, so a change shows at once.
//
// Thread-safety: as Defaults: any thread.

#include "platform/defaults.h"

#include <string>
#include <string_view>

namespace lw {

// The product's relay service, used while `relayURL` is not set.
inline constexpr std::string_view builtInRelayURL = "wss://relay.lanternwick.app";

// Away access is on unless the setting holds the Boolean false: absent, or a value of another
// type (a hand-edited "no"), counts as on, so only a deliberate switch turns it off.
bool awayAccessEnabled(const Defaults& defaults);

// `relayURL` when it is set (as text), else the built-in relay.
std::string relayBaseURL(const Defaults& defaults);

} // namespace lw
