#include "tests/app/qr_grab.h"

#include "tests/support/qr_scan.h"

#include <stdexcept>

namespace lw::test {

std::string scanImage(const QImage& image, const std::filesystem::path& png)
{
    if (!image.save(QString::fromStdString(png.string()), "PNG")) {
        throw std::runtime_error("couldn't write " + png.string());
    }
    return scanPng(png);
}

std::string scanWidget(QWidget& widget, const std::filesystem::path& png)
{
    return scanImage(widget.grab().toImage(), png);
}

} // namespace lw::test
