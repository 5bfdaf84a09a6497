#include "host/app/pairing/qr_code.h"

#include <memory>
#include <qrencode.h>

namespace lw {

std::optional<QrMatrix> qrMatrix(std::string_view text)
{
    // Version 0: the smallest that holds the data.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) {
        return std::nullopt;
    }
    QrMatrix matrix;
    matrix.size = static_cast<std::size_t>(code->width);
    matrix.dark.resize(matrix.size * matrix.size);
    for (std::size_t i = 0; i < matrix.dark.size(); ++i) {
        // Bit 0 of each byte is the module's colour; the other bits describe its role.
        matrix.dark[i] = (code->data[i] & 1) != 0;
    }
    return matrix;
}

std::string renderQrText(const QrMatrix& matrix, bool ansiColours)
{
    const std::size_t side = matrix.size + 2 * qrQuietZone;
    const auto dark = [&](std::size_t row, std::size_t column) {
        if (row < qrQuietZone || column < qrQuietZone || row >= qrQuietZone + matrix.size ||
            column >= qrQuietZone + matrix.size) {
            return false;
        }
        return matrix.at(row - qrQuietZone, column - qrQuietZone);
    };
    std::string text;
    for (std::size_t row = 0; row < side; row += 2) {
        if (ansiColours) {
            text += "\x1b[30;47m";
        }
        for (std::size_t column = 0; column < side; ++column) {
            const bool upper = dark(row, column);
            const bool lower = row + 1 < side && dark(row + 1, column);
            text += upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
        }
        if (ansiColours) {
            text += "\x1b[0m";
        }
        text += '\n';
    }
    return text;
}

} // namespace lw
