#pragma once
// One still picture of the screen as JPEG bytes: the Linux stand-in for the capture the host
// makes on a Mac. X11 only (Xlib on a named display, MIT-SHM when it works, RandR for the
// monitors, XFixes for the pointer) and libjpeg-turbo for the encoding. Wayland has no
// unprivileged capture interface, so on a Wayland-only desktop there is no picture.
//
// Thread-safety: every function may be called from any thread, several at once; each call opens
// and closes its own display connection. Xlib is put in its thread-safe mode (XInitThreads) and
// its fatal default error handler is replaced once, before the first connection.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lw::screen {

// One monitor of the display, in root-window pixels.
struct Monitor
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
    friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The monitor to show: the primary one, else the first; absent when there are none (the whole
// root window is shown then).
std::optional<std::size_t> chooseMonitor(const std::vector<Monitor>& monitors);

struct Size
{
    std::int64_t width = 0;
    std::int64_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// The picture's size for a monitor of `full` pixels and a wanted width (at least 1): never wider
// than the monitor, the height in proportion (whole-number arithmetic, so 3024 at 1000 gives
// exactly 1000 wide), at least 1.
Size pictureSize(Size full, std::int64_t maxWidth);

// Tightly packed 4-byte pixels, blue, green, red, unused (what X11 gives on a 24-bit display).
struct Picture
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx;
};

// An area average of `picture` at `size` (no larger than the picture in either direction).
Picture scaleDown(const Picture& picture, Size size);

// JPEG bytes (quality 72, 4:2:0); empty when the encoder gives nothing.
std::vector<std::uint8_t> encodeJpeg(const Picture& picture);

// Why no picture was taken.
enum class Failure
{
    noDisplay,      // the display could not be opened
    captureFailed,  // the server did not give the image
    encodingFailed, // the JPEG encoder gave nothing
};

// Opens `display` (an X display name such as ":0"; empty means there is none), captures the chosen
// monitor with the pointer drawn in, scales it to pictureSize(monitor, maxWidth) and encodes it.
// `maxWidth` must be at least 1.
std::variant<std::vector<std::uint8_t>, Failure> capture(const std::string& display, std::int64_t maxWidth);

// Whether `display` can be opened (opened and closed again at once).
bool displayOpens(const std::string& display);

// What putting the display's monitors to sleep came to.
enum class DisplayPower
{
    off,          // DPMS has switched them off; any input wakes them again
    noDisplay,    // the display could not be opened
    notSupported, // the server has no DPMS, or its monitors cannot be switched
};

// Switches the monitors of `display` off at once (the DPMS "off" level), enabling DPMS first when
// it is disabled, since the server refuses a level otherwise. The screen saver's own settings
// decide whether waking them asks for a password.
DisplayPower switchMonitorsOff(const std::string& display);

// The display's current DPMS level when DPMS is enabled: 0 on, 1 standby, 2 suspend, 3 off.
std::optional<int> monitorPowerLevel(const std::string& display);

} // namespace lw::screen
