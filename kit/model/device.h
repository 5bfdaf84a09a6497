#pragma once
// The two ends of a pairing: the host's record of each paired phone or tablet
// (kept in devices.json, listed to the phone), and the host's description of
// itself, returned as the answer to the phone's first call.
//
// Plain values: copy freely between threads; nothing is shared.

#include "kit/model/value.h"

#include <optional>
#include <string>
#include <vector>

namespace lw {

struct PairedDevice
{
    // The device's long-term public key: the 32 raw bytes of its Curve25519
    // key-agreement key as sent in its hello. Not checked here: the handshake
    // checks keys.
    Data key;
    // As the device gave it, unchecked and of any length (it arrives in an
    // unauthenticated hello); whoever shows or logs it cleans it.
    std::string name;
    std::string platform;
    Date paired;
    std::optional<Date> lastSeen; // absent until the device first connects
    bool readOnly = false;        // may only look: calls that change the computer are refused

    // The device's identity: fingerprint(key), computed on every read and never
    // stored, so renaming or flipping readOnly keeps it and a new key is a new
    // device.
    std::string id() const;
};

struct HostInfo
{
    std::string hostId; // fingerprint of the host identity's public key
    std::string name;   // as in the machine snapshot
    std::string model;
    std::string version;   // of the host program
    bool readOnly = false; // whether the asking device is read-only
    // Available optional features, in this order when present: tmux, docker,
    // claude, codex, gemini, gh, screen. Required in JSON, even when empty.
    std::vector<std::string> capabilities;
    std::optional<std::string> relay; // relay base URL, only while connected to it
};

LW_RECORD(PairedDevice, (key, name, platform, paired, lastSeen, readOnly))
LW_RECORD(HostInfo, (hostId, name, model, version, readOnly, capabilities, relay))

LW_TYPE_NAME(PairedDevice, "PairedDevice")
LW_TYPE_NAME(HostInfo, "HostInfo")

} // namespace lw
