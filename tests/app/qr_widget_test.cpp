// The QR widget as a phone sees it: grabbed from the offscreen platform and decoded by a real
// scanner.

#include "host/app/gui/qr_widget.h"
#include "tests/app/qr_grab.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

#include <QApplication>
#include <gtest/gtest.h>
#include <set>

namespace lw {
namespace {

// Every distinct gray level in the image.
std::set<int> grayLevels(const QImage& image)
{
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    std::set<int> levels;
    for (int y = 0; y < gray.height(); ++y) {
        const uchar* line = gray.constScanLine(y);
        for (int x = 0; x < gray.width(); ++x) {
            levels.insert(line[x]);
        }
    }
    return levels;
}

class QrWidgetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!nettest::haveProgram("zbarimg")) {
            GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
        }
    }
    test::TempFolder temp;
};

// The sizes the windows use: the pairing window's code, the onboarding invite and its small
// web-site code. A usual invite is 200–280 bytes, with "&" and "%" that must survive as bytes.
TEST_F(QrWidgetTest, DrawsOnlyBlackAndWhiteAndScansBackToTheTextAtEverySize)
{
    const std::string invite = "lanternwick://pair?n=Studio%20%26%20Co&k=" + std::string(43, 'k') +
                               "&t=" + std::string(43, 't') + "&a=192.168.1.20%3A47100&a=10.0.0.7%3A47100" +
                               "&r=https%3A%2F%2Frelay.lanternwick.app";
    struct Case
    {
        int side;
        std::string text;
    };
    for (const Case& c :
         {Case{220, invite}, Case{200, invite}, Case{76, std::string("https://lanternwick.app")}}) {
        SCOPED_TRACE(c.side);
        QrWidget widget;
        widget.setFixedSize(c.side, c.side);
        widget.setText(QString::fromStdString(c.text));
        EXPECT_TRUE(widget.hasCode());
        const QImage image = widget.grab().toImage();
        ASSERT_EQ(image.size(), QSize(c.side, c.side));
        EXPECT_EQ(grayLevels(image), (std::set<int>{0, 255})); // no smoothing, nothing blurred
        // The quiet zone: the border is white all round.
        const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
        for (int i = 0; i < c.side; ++i) {
            ASSERT_EQ(gray.pixelColor(i, 0).value(), 255);
            ASSERT_EQ(gray.pixelColor(0, i).value(), 255);
            ASSERT_EQ(gray.pixelColor(i, c.side - 1).value(), 255);
            ASSERT_EQ(gray.pixelColor(c.side - 1, i).value(), 255);
        }
        EXPECT_EQ(test::scanImage(image, temp / "code.png"), c.text);
    }
}

TEST_F(QrWidgetTest, ATextWithNoCodeIsAGraySquareOfTheSameSize)
{
    QrWidget widget;
    widget.setFixedSize(220, 220);
    widget.setText("https://lanternwick.app");
    ASSERT_TRUE(widget.hasCode());

    // Beyond what one symbol holds: the earlier code must not stay on screen.
    widget.setText(QString(3000, 'x'));
    EXPECT_FALSE(widget.hasCode());
    const QImage image = widget.grab().toImage();
    EXPECT_EQ(image.size(), QSize(220, 220));
    EXPECT_EQ(grayLevels(image).size(), 1u);
    EXPECT_EQ(image.pixelColor(110, 110), QColor(Qt::gray));
    EXPECT_EQ(test::scanImage(image, temp / "gray.png"), "");

    // A text that fits again draws its code.
    widget.setText("https://lanternwick.app");
    EXPECT_EQ(test::scanWidget(widget, temp / "again.png"), "https://lanternwick.app");
}

TEST_F(QrWidgetTest, AnEmptyWidgetIsGrayAndNamedForScreenReaders)
{
    QrWidget widget;
    widget.setFixedSize(76, 76);
    EXPECT_FALSE(widget.hasCode());
    EXPECT_EQ(grayLevels(widget.grab().toImage()).size(), 1u);
    EXPECT_EQ(widget.accessibleName(), "Pairing code");
}

TEST_F(QrWidgetTest, AWideWidgetKeepsTheCodeSquareAndCentred)
{
    QrWidget widget;
    widget.setFixedSize(300, 200);
    widget.setText("https://lanternwick.app");
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
    // Left and right of the 200 × 200 square stays the background; the square itself scans.
    EXPECT_EQ(test::scanImage(image.copy(50, 0, 200, 200), temp / "square.png"), "https://lanternwick.app");
    EXPECT_EQ(grayLevels(image.copy(50, 0, 200, 200)), (std::set<int>{0, 255}));
}

} // namespace
} // namespace lw
