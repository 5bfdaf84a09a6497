#include "tests/app/qr_grab.h"

#include "tests/support/process.h"

#include <stdexcept>

namespace lw::test {

std::string scanImage(const QImage& image, const std::filesystem::path& png)
{
    if (!image.save(QString::fromStdString(png.string()), "PNG")) {
        throw std::runtime_error("couldn't write " + png.string());
    }
    // Standard output only: the image library behind zbarimg talks about D-Bus on stderr.
    const auto result =
        nettest::runProgram({"sh", "-c", "exec zbarimg --raw -q \"$0\" 2>/dev/null", png.string()});
    std::string decoded = result.exitCode == 0 ? result.output : std::string();
    if (!decoded.empty() && decoded.back() == '\n') {
        decoded.pop_back();
    }
    return decoded;
}

std::string scanWidget(QWidget& widget, const std::filesystem::path& png)
{
    return scanImage(widget.grab().toImage(), png);
}

} // namespace lw::test
