// Screen pictures: real captures of a private Xvfb painted with known colours, decoded and
// compared; the monitor choice, the picture size and the scaling as pure tables; the sentences
// for no display, a Wayland-only session and a width below 1.

#include "host/machine/screen.h"
#include "platform/screen.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <turbojpeg.h>
#include <unistd.h>
// Last: Xlib defines macros (None, Bool, Status) that would rewrite names in the headers above.
#include <X11/Xlib.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

struct Rgb
{
    int r = 0;
    int g = 0;
    int b = 0;
};

// Fills four quadrants of the root window: red, green / blue, white.
void paintQuadrants(const std::string& displayName)
{
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_NE(display, nullptr);
    const Window root = XDefaultRootWindow(display);
    const GC gc = XCreateGC(display, root, 0, nullptr);
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int i = 0; i < 4; ++i) {
        XSetForeground(display, gc, colours[i]);
        XFillRectangle(display, root, gc, (i % 2) * 1512, (i / 2) * 982, 1512, 982);
    }
    XSync(display, False);
    XFreeGC(display, gc);
    XCloseDisplay(display);
}

struct Decoded
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    Rgb at(int x, int y) const
    {
        const auto i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

Decoded decode(const Data& jpeg)
{
    Decoded out;
    const tjhandle decoder = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling,
                            &colourspace) == 0) {
        out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) !=
            0) {
            out = {};
        }
    }
    tjDestroy(decoder);
    return out;
}

void expectColour(const Decoded& picture, double fx, double fy, Rgb expected)
{
    const Rgb got = picture.at(static_cast<int>(fx * picture.width), static_cast<int>(fy * picture.height));
    SCOPED_TRACE(testing::Message() << "at " << fx << ", " << fy << ": " << got.r << " " << got.g << " " << got.b);
    constexpr int tolerance = 16; // JPEG at quality 72
    EXPECT_NEAR(got.r, expected.r, tolerance);
    EXPECT_NEAR(got.g, expected.g, tolerance);
    EXPECT_NEAR(got.b, expected.b, tolerance);
}

TEST(ScreenCapture, PicturesTheDisplayAtTheAskedWidth)
{
    test::Xvfb server("3024x1964x24");
    if (server.display().empty()) {
        GTEST_SKIP() << "Xvfb did not start: " << server.log();
    }
    paintQuadrants(server.display());
    ScreenService service([&] { return ScreenSession{server.display(), false}; });
    EXPECT_TRUE(service.displayAvailable());
    struct Case
    {
        std::int64_t maxWidth;
        int width;
        int height;
    };
    // Never larger than the display; the height in proportion, cut.
    for (const Case c : {Case{1000, 1000, 649}, Case{4000, 3024, 1964}}) {
        SCOPED_TRACE(c.maxWidth);
        const Reply reply = service.captureScreen(c.maxWidth);
        const auto* image = std::get_if<ReplyCase::Image>(&reply);
        ASSERT_NE(image, nullptr) << errorText(reply).value_or("");
        const Decoded picture = decode(image->_0);
        ASSERT_EQ(picture.width, c.width);
        ASSERT_EQ(picture.height, c.height);
        expectColour(picture, 0.25, 0.25, {255, 0, 0});
        expectColour(picture, 0.75, 0.25, {0, 255, 0});
        expectColour(picture, 0.25, 0.75, {0, 0, 255});
        expectColour(picture, 0.75, 0.75, {255, 255, 255});
    }
}

TEST(ScreenCapture, SentencesWithoutAPicture)
{
    struct Case
    {
        const char* name;
        ScreenSession session;
        std::int64_t maxWidth;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"no display", {"", false}, 1000, screenSentence::noDisplay},
        {"a display nobody serves", {":9731", false}, 1000, screenSentence::noDisplay},
        {"Wayland only", {"", true}, 1000, screenSentence::waylandOnly},
        {"width 0", {"", false}, 0, screenSentence::badWidth},
        {"width -5", {":0", true}, -5, screenSentence::badWidth},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenService service([&] { return c.session; });
        EXPECT_EQ(errorText(service.captureScreen(c.maxWidth)), std::string(c.sentence));
    }
    ScreenService none([] { return ScreenSession{}; });
    EXPECT_FALSE(none.displayAvailable());
}

TEST(ScreenPicture, ChoosesThePrimaryMonitorElseTheFirst)
{
    const screen::Monitor left{0, 0, 1920, 1080, false};
    const screen::Monitor right{1920, 0, 2560, 1440, true};
    const screen::Monitor other{1920, 0, 2560, 1440, false};
    EXPECT_EQ(screen::chooseMonitor({left, right}), 1u);
    EXPECT_EQ(screen::chooseMonitor({left, other}), 0u);
    EXPECT_EQ(screen::chooseMonitor({}), std::nullopt); // the whole root window
}

TEST(ScreenPicture, SizeTable)
{
    const screen::Size display{3024, 1964};
    const std::pair<std::int64_t, screen::Size> cases[] = {
        {1, {1, 1}},          // 0.65 rounds down, but a picture has at least one row
        {1000, {1000, 649}},  // exact integers: 1964 × 1000 / 3024 = 649.47
        {3023, {3023, 1963}}, // 1963.35
        {3024, {3024, 1964}},
        {5000, {3024, 1964}}, // never scaled up
    };
    for (const auto& [width, expected] : cases) {
        SCOPED_TRACE(width);
        EXPECT_EQ(screen::pictureSize(display, width), expected);
    }
    EXPECT_EQ(screen::pictureSize({10000, 3}, 10), (screen::Size{10, 1}));
}

TEST(ScreenPicture, ScalingAveragesEachBlock)
{
    screen::Picture picture;
    picture.width = 3;
    picture.height = 2;
    // Blue-green-red-x pixels: a row of black, white, grey(90) over a row of all 30.
    picture.bgrx = {0, 0, 0, 0, 255, 255, 255, 0, 90, 90, 90, 0, 30, 30, 30, 0, 30, 30, 30, 0, 30, 30, 30, 0};
    const auto half = screen::scaleDown(picture, {1, 1});
    ASSERT_EQ(half.bgrx.size(), 4u);
    EXPECT_EQ(half.bgrx[0], 73); // (0 + 255 + 90 + 3 × 30) / 6 = 72.5, rounded
    const auto same = screen::scaleDown(picture, {3, 2});
    EXPECT_EQ(same.bgrx, picture.bgrx);
    EXPECT_FALSE(screen::encodeJpeg(half).empty());
    EXPECT_TRUE(screen::encodeJpeg(screen::Picture{}).empty());
}

} // namespace
} // namespace lw
