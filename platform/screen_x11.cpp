// Screen pictures on X11: Xlib with MIT-SHM (XGetImage when shared memory cannot be used), RandR
// monitors, the XFixes pointer image, an area-average scale and libjpeg-turbo.

#include "platform/screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <algorithm>
#include <memory>
#include <mutex>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <turbojpeg.h>

namespace lw::screen {

namespace {

constexpr int jpegQuality = 72;

// The last protocol error seen on this thread; Xlib reports errors on the thread that reads the
// reply, which is the one capturing on its own connection.
thread_local int t_lastError = 0;

int recordError(Display*, XErrorEvent* event)
{
    t_lastError = event->error_code;
    return 0;
}

// A lost connection: the calls on it fail from now on, and the picture with them.
int ignoreLostConnection(Display*)
{
    return 0;
}

void keepRunning(Display*, void*) {}

// Xlib's default handlers end the process; an X error (a server without shared memory for us, a
// monitor that went away) or a server that quits mid-capture must only fail the one picture.
void prepareXlib()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(recordError);
        XSetIOErrorHandler(ignoreLostConnection);
    });
}

struct DisplayCloser
{
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

DisplayHandle openDisplay(const std::string& name)
{
    // Xlib would read $DISPLAY for an empty name; the caller already did, and empty means none.
    if (name.empty()) {
        return nullptr;
    }
    prepareXlib();
    DisplayHandle display(XOpenDisplay(name.c_str()));
    if (display) {
        XSetIOErrorExitHandler(display.get(), keepRunning, nullptr);
    }
    return display;
}

std::vector<Monitor> monitorsOf(Display* display, Window root)
{
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display, &eventBase, &errorBase) || !XRRQueryVersion(display, &major, &minor) ||
        major < 1 || (major == 1 && minor < 5)) {
        return {};
    }
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count);
    std::vector<Monitor> monitors;
    for (int i = 0; info != nullptr && i < count; ++i) {
        monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
    }
    if (info != nullptr) {
        XRRFreeMonitors(info);
    }
    return monitors;
}

int shiftOf(unsigned long mask)
{
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// The 8-bit value of one colour channel of a pixel.
std::uint8_t channel(unsigned long pixel, unsigned long mask)
{
    if (mask == 0) {
        return 0;
    }
    const unsigned long value = (pixel & mask) >> shiftOf(mask);
    const unsigned long top = mask >> shiftOf(mask);
    return static_cast<std::uint8_t>(value * 255 / top);
}

Picture toPicture(XImage* image)
{
    Picture picture;
    picture.width = image->width;
    picture.height = image->height;
    const auto rowBytes = static_cast<std::size_t>(image->width) * 4;
    picture.bgrx.resize(rowBytes * static_cast<std::size_t>(image->height));
    const bool native = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                        image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
    for (int y = 0; y < image->height; ++y) {
        std::uint8_t* out = picture.bgrx.data() + rowBytes * static_cast<std::size_t>(y);
        if (native) {
            std::copy_n(reinterpret_cast<const std::uint8_t*>(image->data) +
                            static_cast<std::ptrdiff_t>(image->bytes_per_line) * y,
                        rowBytes, out);
            continue;
        }
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            out[4 * x] = channel(pixel, image->blue_mask);
            out[4 * x + 1] = channel(pixel, image->green_mask);
            out[4 * x + 2] = channel(pixel, image->red_mask);
            out[4 * x + 3] = 0;
        }
    }
    return picture;
}

// Through a shared-memory segment: one copy less than XGetImage, which sends the whole picture
// over the socket. Absent when the server cannot share memory with us (a remote display).
std::optional<Picture> grabShared(Display* display, Window root, int x, int y, int width, int height)
{
    if (!XShmQueryExtension(display)) {
        return std::nullopt;
    }
    const int screen = XDefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, XDefaultVisual(display, screen),
                                    static_cast<unsigned>(XDefaultDepth(display, screen)), ZPixmap, nullptr,
                                    &segment, static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image == nullptr) {
        return std::nullopt;
    }
    std::optional<Picture> picture;
    segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height,
                           IPC_CREAT | 0600);
    if (segment.shmid >= 0) {
        segment.shmaddr = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
        if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
            image->data = segment.shmaddr;
            segment.readOnly = False;
            t_lastError = 0;
            if (XShmAttach(display, &segment)) {
                XSync(display, False);
                if (t_lastError == 0 && XShmGetImage(display, root, image, x, y, XAllPlanes()) && t_lastError == 0) {
                    picture = toPicture(image);
                }
                XShmDetach(display, &segment);
                XSync(display, False);
            }
            shmdt(segment.shmaddr);
        }
        shmctl(segment.shmid, IPC_RMID, nullptr);
    }
    image->data = nullptr;
    XDestroyImage(image);
    return picture;
}

std::optional<Picture> grab(Display* display, Window root, int x, int y, int width, int height)
{
    if (auto picture = grabShared(display, root, x, y, width, height)) {
        return picture;
    }
    t_lastError = 0;
    XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              XAllPlanes(), ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    Picture picture = toPicture(image);
    XDestroyImage(image);
    return picture;
}

// Draws the pointer (premultiplied ARGB) over the picture, whose top left is at (left, top) of
// the root window. No XFixes, no pointer.
void drawPointer(Display* display, Picture& picture, int left, int top)
{
    int eventBase = 0;
    int errorBase = 0;
    if (!XFixesQueryExtension(display, &eventBase, &errorBase)) {
        return;
    }
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (cursor == nullptr) {
        return;
    }
    const int originX = cursor->x - cursor->xhot - left;
    const int originY = cursor->y - cursor->yhot - top;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = originY + cy;
        if (y < 0 || y >= picture.height) {
            continue;
        }
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int x = originX + cx;
            if (x < 0 || x >= picture.width) {
                continue;
            }
            const auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
            const std::uint32_t alpha = argb >> 24;
            std::uint8_t* out = picture.bgrx.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                const std::uint32_t source = (argb >> (8 * c)) & 0xFF;
                out[c] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, source + out[c] * (255 - alpha) / 255));
            }
        }
    }
    XFree(cursor);
}

} // namespace

std::optional<std::size_t> chooseMonitor(const std::vector<Monitor>& monitors)
{
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
    if (primary != monitors.end()) {
        return static_cast<std::size_t>(primary - monitors.begin());
    }
    if (!monitors.empty()) {
        return 0;
    }
    return std::nullopt;
}

Size pictureSize(Size full, std::int64_t maxWidth)
{
    const std::int64_t width = std::clamp<std::int64_t>(maxWidth, 1, std::max<std::int64_t>(full.width, 1));
    const std::int64_t height = full.width > 0 ? full.height * width / full.width : full.height;
    return {width, std::max<std::int64_t>(height, 1)};
}

Picture scaleDown(const Picture& picture, Size size)
{
    Picture out;
    if (picture.width < 1 || picture.height < 1) {
        return out;
    }
    out.width = static_cast<int>(std::clamp<std::int64_t>(size.width, 1, picture.width));
    out.height = static_cast<int>(std::clamp<std::int64_t>(size.height, 1, picture.height));
    if (out.width == picture.width && out.height == picture.height) {
        out.bgrx = picture.bgrx;
        return out;
    }
    out.bgrx.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Each output pixel averages the source block [x·W/w, (x+1)·W/w) × [y·H/h, (y+1)·H/h): never
    // empty, since the output is no larger than the source.
    std::vector<int> columnStart(static_cast<std::size_t>(out.width) + 1);
    for (int x = 0; x <= out.width; ++x) {
        columnStart[static_cast<std::size_t>(x)] =
            static_cast<int>(static_cast<std::int64_t>(x) * picture.width / out.width);
    }
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * 3);
    for (int y = 0; y < out.height; ++y) {
        const int top = static_cast<int>(static_cast<std::int64_t>(y) * picture.height / out.height);
        const int bottom = static_cast<int>(static_cast<std::int64_t>(y + 1) * picture.height / out.height);
        std::fill(sums.begin(), sums.end(), 0);
        for (int sy = top; sy < bottom; ++sy) {
            const std::uint8_t* row = picture.bgrx.data() + static_cast<std::size_t>(sy) * picture.width * 4;
            for (int x = 0; x < out.width; ++x) {
                std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 3];
                for (int sx = columnStart[static_cast<std::size_t>(x)]; sx < columnStart[static_cast<std::size_t>(x) + 1];
                     ++sx) {
                    sum[0] += row[sx * 4];
                    sum[1] += row[sx * 4 + 1];
                    sum[2] += row[sx * 4 + 2];
                }
            }
        }
        std::uint8_t* outRow = out.bgrx.data() + static_cast<std::size_t>(y) * out.width * 4;
        for (int x = 0; x < out.width; ++x) {
            const auto area = static_cast<std::uint32_t>(
                (columnStart[static_cast<std::size_t>(x) + 1] - columnStart[static_cast<std::size_t>(x)]) *
                (bottom - top));
            const std::uint32_t* sum = &sums[static_cast<std::size_t>(x) * 3];
            for (int c = 0; c < 3; ++c) {
                outRow[x * 4 + c] = static_cast<std::uint8_t>((sum[c] + area / 2) / area);
            }
            outRow[x * 4 + 3] = 0;
        }
    }
    return out;
}

std::vector<std::uint8_t> encodeJpeg(const Picture& picture)
{
    if (picture.width < 1 || picture.height < 1 ||
        picture.bgrx.size() < static_cast<std::size_t>(picture.width) * picture.height * 4) {
        return {};
    }
    const tjhandle encoder = tjInitCompress();
    if (encoder == nullptr) {
        return {};
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    std::vector<std::uint8_t> bytes;
    if (tjCompress2(encoder, picture.bgrx.data(), picture.width, picture.width * 4, picture.height, TJPF_BGRX, &jpeg,
                    &jpegSize, TJSAMP_420, jpegQuality, 0) == 0) {
        bytes.assign(jpeg, jpeg + jpegSize);
    }
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
}

std::variant<std::vector<std::uint8_t>, Failure> capture(const std::string& displayName, std::int64_t maxWidth)
{
    const DisplayHandle display = openDisplay(displayName);
    if (!display) {
        return Failure::noDisplay;
    }
    const Window root = XDefaultRootWindow(display.get());
    XWindowAttributes rootAttributes{};
    if (!XGetWindowAttributes(display.get(), root, &rootAttributes)) {
        return Failure::captureFailed;
    }
    const auto monitors = monitorsOf(display.get(), root);
    Monitor area{0, 0, rootAttributes.width, rootAttributes.height, true};
    if (const auto chosen = chooseMonitor(monitors)) {
        area = monitors[*chosen];
    }
    // A monitor reaching past the root window (mid-reconfiguration) is cut to it.
    const int left = std::clamp(area.x, 0, rootAttributes.width);
    const int top = std::clamp(area.y, 0, rootAttributes.height);
    const int right = std::clamp(area.x + area.width, left, rootAttributes.width);
    const int bottom = std::clamp(area.y + area.height, top, rootAttributes.height);
    if (right <= left || bottom <= top) {
        return Failure::captureFailed;
    }
    auto picture = grab(display.get(), root, left, top, right - left, bottom - top);
    if (!picture) {
        return Failure::captureFailed;
    }
    drawPointer(display.get(), *picture, left, top);
    const Size size = pictureSize({picture->width, picture->height}, maxWidth);
    auto jpeg = encodeJpeg(scaleDown(*picture, size));
    if (jpeg.empty()) {
        return Failure::encodingFailed;
    }
    return jpeg;
}

bool displayOpens(const std::string& displayName)
{
    return openDisplay(displayName) != nullptr;
}

DisplayPower switchMonitorsOff(const std::string& displayName)
{
    const DisplayHandle display = openDisplay(displayName);
    if (!display) {
        return DisplayPower::noDisplay;
    }
    int eventBase = 0;
    int errorBase = 0;
    if (!DPMSQueryExtension(display.get(), &eventBase, &errorBase) || !DPMSCapable(display.get())) {
        return DisplayPower::notSupported;
    }
    CARD16 level = 0;
    BOOL enabled = False;
    DPMSInfo(display.get(), &level, &enabled);
    if (!enabled) {
        DPMSEnable(display.get());
    }
    DPMSForceLevel(display.get(), DPMSModeOff);
    // The requests are only queued until the connection is flushed; a round trip also makes sure
    // the server has acted on them before the phone is told so.
    XSync(display.get(), False);
    return DisplayPower::off;
}

std::optional<int> monitorPowerLevel(const std::string& displayName)
{
    const DisplayHandle display = openDisplay(displayName);
    int eventBase = 0;
    int errorBase = 0;
    if (!display || !DPMSQueryExtension(display.get(), &eventBase, &errorBase)) {
        return std::nullopt;
    }
    CARD16 level = 0;
    BOOL enabled = False;
    if (!DPMSInfo(display.get(), &level, &enabled) || !enabled) {
        return std::nullopt;
    }
    return static_cast<int>(level);
}

} // namespace lw::screen
