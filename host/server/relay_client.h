#pragma once
// The host's side of the relay service, which lets a phone reach this computer from
// outside the local network.

#include <string>
#include <string_view>

namespace lw {

class Defaults;

// The relay service used when the user set no `relayURL`.
inline constexpr std::string_view builtInRelayUrl = "wss://relay.lanternwick.app";

// The relay base URL: the `relayURL` setting when it holds a string, else the built-in
// one. The same base serves the control and data sockets, pushes, invites and hello.
std::string relayBaseUrl(const Defaults& defaults);

// Away access is off only when `awayAccess` holds the Boolean false; absent, or any
// other value, counts as on.
bool awayAccessEnabled(const Defaults& defaults);

} // namespace lw
