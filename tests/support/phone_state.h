#pragma once

// What the test phone's command-line driver (lw-phone) remembers between runs, as one JSON
// file: the device's identity, the computer it paired with and where it answered. The file
// holds a private key, so it is written with mode 0600.
//
// Thread-safety: plain functions over files; callers serialise writes of one file.

#include "kit/model/value.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lw::test {

struct PhoneState
{
    Data device; // the device identity's 32 raw private-key bytes
    std::string name;
    Data hostKey; // the computer's raw public key
    std::string hostId;
    std::optional<std::string> host; // the address that answered
    std::optional<std::uint16_t> port;
    std::optional<std::string> relay; // the relay URL it was reached through, if any
};
LW_RECORD(PhoneState, (device, name, hostKey, hostId, host, port, relay))

// Nothing when the file does not exist; throws std::runtime_error when it cannot be read or is
// not a phone state.
std::optional<PhoneState> loadPhoneState(const std::filesystem::path& file);
void savePhoneState(const std::filesystem::path& file, const PhoneState& state);

} // namespace lw::test
