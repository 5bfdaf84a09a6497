#pragma once

// Reading a QR code off a widget the way a phone would: the widget's pixels grabbed, written as
// a PNG and decoded by a real scanner (zbarimg from zbar-tools).

#include <QImage>
#include <QWidget>
#include <filesystem>
#include <string>

namespace lw::test {

// What `zbarimg --raw` reads in the image, without the final newline ("" when nothing).
std::string scanImage(const QImage& image, const std::filesystem::path& png);

// The widget rendered as it is on screen, then scanned.
std::string scanWidget(QWidget& widget, const std::filesystem::path& png);

} // namespace lw::test
