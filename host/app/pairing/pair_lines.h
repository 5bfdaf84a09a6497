#pragma once

// The lines the running instance sends to `Lanternwick --pair` over its private socket, one
// per event, each ending in "\n":
//
//   invite <ms> <url>    the invite handed out, with the milliseconds it stays valid
//   paired               a device was added while the connection was open
//   expired              the invite expired, or was replaced or withdrawn
//   error <sentence>     no invite could be made (the host state's last error)
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lw {

namespace pairline {
struct Invite
{
    std::uint64_t millisecondsLeft = 0;
    std::string url;
    bool operator==(const Invite&) const = default;
};
struct Paired
{
    bool operator==(const Paired&) const = default;
};
struct Expired
{
    bool operator==(const Expired&) const = default;
};
struct Error
{
    std::string sentence;
    bool operator==(const Error&) const = default;
};
} // namespace pairline

using PairLine = std::variant<pairline::Invite, pairline::Paired, pairline::Expired, pairline::Error>;

// Longer than any invite URL can be (it must fit one QR symbol: 2,331 bytes) and any sentence
// the host writes; a longer line is refused before it is buffered whole.
constexpr std::size_t maxPairLineSize = 4096;
// An invite lives 600 s; a day is far beyond anything the host sends and keeps the arithmetic
// on it safe.
constexpr std::uint64_t maxInviteMilliseconds = 24ull * 3600 * 1000;

// The line's text, without its "\n". Throws std::invalid_argument for a value no reader would
// accept (an empty or spaced URL, a sentence with a line break, a time past the maximum).
std::string writePairLine(const PairLine& line);

// One line without its "\n"; none when it is not exactly one of the four forms: an unknown
// word, a missing or extra field, a time that is not plain decimal digits or past the maximum,
// a URL that is empty or holds a space or a control character, an empty sentence or one with a
// control character, or a line longer than maxPairLineSize.
std::optional<PairLine> readPairLine(std::string_view line);

} // namespace lw
