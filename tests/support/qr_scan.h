#pragma once

// Reading a QR code back the way a phone would: the terminal form parsed into modules, drawn
// as a PNG and decoded by a real scanner (zbarimg from zbar-tools).

#include "host/app/pairing/qr_code.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lw::test {

// The modules of renderQrText's output (ANSI escapes stripped, each character two modules
// stacked), as a square padded with white; none when a character is not one of the four.
std::optional<QrMatrix> readQrText(std::string_view text);

// The first block of QR text in a program's output: the lines made only of the four
// characters (and colour escapes).
std::string qrBlock(std::string_view output);

// Writes the modules as a grayscale PNG (8 pixels per module, 4 white modules of margin) to
// `png` and returns what `zbarimg --raw` decodes, without the final newline ("" when nothing).
std::string scanQr(const QrMatrix& matrix, const std::filesystem::path& png);

// What `zbarimg --raw` decodes in the image file `png`, without the final newline ("" when
// nothing).
std::string scanPng(const std::filesystem::path& png);

} // namespace lw::test
