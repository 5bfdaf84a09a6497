#pragma once

// The pairing code as a QR symbol: a text's module matrix (libqrencode, 8-bit data, error
// correction level M, the smallest version that holds it), and that matrix drawn for a
// terminal. The pairing window draws the same matrix as an image.
//
// Thread-safety: pure functions; libqrencode keeps no shared state for 8-bit encoding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

struct QrMatrix
{
    std::size_t size = 0;      // modules per side, without the quiet zone
    std::vector<bool> dark;    // row by row, size × size

    bool at(std::size_t row, std::size_t column) const { return dark[row * size + column]; }
    bool operator==(const QrMatrix&) const = default;
};

// The modules of the text's UTF-8 bytes; none when the text does not fit one symbol (level M
// holds at most 2,331 bytes) or the encoder fails.
std::optional<QrMatrix> qrMatrix(std::string_view text);

// Modules of white kept around the symbol, as scanners need.
constexpr std::size_t qrQuietZone = 4;

// The symbol with its quiet zone, two module rows per text line: "█" both dark, "▀" only the
// upper one, "▄" only the lower one, " " neither; every line ends in "\n". With `ansiColours`
// every line is wrapped in black on white (ESC[30;47m … ESC[0m), so the code scans on dark and
// light terminal themes alike; without, dark is drawn on the page as it is.
std::string renderQrText(const QrMatrix& matrix, bool ansiColours);

} // namespace lw
