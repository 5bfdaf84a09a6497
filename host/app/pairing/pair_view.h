#pragma once

// What the pairing window shows, without widgets: its texts, which of its two states it is in
// (the code with its countdown, or the paired badge) and when it closes by itself.
//
// Thread-safety: plain values and pure functions; a PairShowings belongs to one window.

#include "kit/link/pairing_invite.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lw::pairtext {

inline constexpr std::string_view windowTitle = "Pair a Device";
inline constexpr std::string_view title = "Pair your iPhone or iPad";
inline constexpr std::string_view intro =
    "Open Lanternwick on your iPhone or iPad and scan this code. It works once and expires in 10 minutes.";
inline constexpr std::string_view paired = "Paired";
inline constexpr std::string_view newCode = "New Code";
inline constexpr std::string_view done = "Done";

} // namespace lw::pairtext

namespace lw {

struct PairViewState
{
    // The invite's URL while one is held, expired or not; absent shows the paired badge.
    std::optional<std::string> code;
    // "Expires in M:SS" or "Expired", only while the invite's expiry time is known.
    std::optional<std::string> countdown;

    bool operator==(const PairViewState&) const = default;
};

PairViewState pairViewState(const std::optional<PairingInvite>& pairing,
                            std::optional<std::chrono::system_clock::time_point> expires,
                            std::chrono::system_clock::time_point now);

// A window showing an invite closes a moment after a device is paired, so the user sees the
// badge first.
inline constexpr std::chrono::milliseconds pairedCloseDelay{1200};

// The showings of one pairing window, which is kept and shown again: the device count each
// showing started from, and which showing a pending close belongs to. A close scheduled by an
// earlier showing must not close the window opened again meanwhile.
class PairShowings
{
public:
    // The window came on screen with this many paired devices; a new showing begins.
    void shown(std::size_t deviceCount);
    // The window left the screen; its showing's close, if pending, is void.
    void hidden();

    // The number of paired devices changed while the window is on screen: when it grew past
    // the count the showing started from, the showing to close after pairedCloseDelay.
    std::optional<std::uint64_t> devicesChanged(std::size_t deviceCount) const;

    // Whether the close scheduled for `showing` still applies.
    bool closeDue(std::uint64_t showing) const { return m_onScreen && showing == m_showing; }

    std::size_t startCount() const { return m_startCount; }

private:
    std::uint64_t m_showing = 0;
    std::size_t m_startCount = 0;
    bool m_onScreen = false;
};

} // namespace lw
