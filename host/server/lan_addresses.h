#pragma once

// How a phone on the local network finds this computer: the addresses a pairing invite lists and
// the name the computer shows.
//
// The choice of addresses is one pure function over an interface list, so tests hand in any list;
// readLanInterfaces() is the real source (getifaddrs, gethostname).
//
// Thread-safety: every function here may be called from any thread; nothing is shared.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// One entry of the system's interface list (an interface appears once per address it has).
struct InterfaceAddress
{
    std::string name;
    int family = 0;     // AF_INET, AF_INET6, AF_PACKET, ...; AF_UNSPEC for an entry without an address
    unsigned flags = 0; // IFF_UP, IFF_LOOPBACK, ...
    // The address as numeric text; absent when it could not be turned into text. Filled for
    // IPv4 entries only: nothing else is ever offered to a phone.
    std::optional<std::string> address;
};

// What the address choice looks at.
struct LanInterfaces
{
    // In the system's order; absent when the list could not be read.
    std::optional<std::vector<InterfaceAddress>> interfaces;
    // gethostname(); absent when it failed.
    std::optional<std::string> hostName;
};

// The host's LAN addresses for an invite, without ports:
//  - each IPv4 entry that is up, not the loopback and not a virtual bridge or tunnel (names
//    beginning "docker", "veth", "br-", "virbr", "tun", "tap": a phone on the LAN cannot reach
//    those, and listing them only makes it try dead addresses first), in list order, duplicates
//    kept;
//  - then the first dot-separated label of the host name followed by ".local", for multicast DNS.
// Empty when the list could not be read or is empty. Interface names are not matched against a
// fixed prefix such as "en": Linux names its wired and wireless interfaces eth0, enp3s0, wlan0,
// wlp2s0 and more, and a bridge carrying the host's LAN is commonly "br0".
std::vector<std::string> lanAddresses(const LanInterfaces& interfaces);

// The real interface list and host name.
LanInterfaces readLanInterfaces();

// The name the computer goes by: PRETTY_HOSTNAME of /etc/machine-info (the name the user gave
// it), else the host name, else "Mac".
std::string computerName();

} // namespace lw
