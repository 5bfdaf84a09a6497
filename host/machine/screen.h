#pragma once
// The screen picture service: a JPEG of the main monitor, at most the phone's width, over the X11
// capture of platform/screen.h, with the sentences the phone shows when there is none.

#include "host/machine/machine_services.h"

#include <functional>
#include <string>
#include <string_view>

namespace lw {

namespace screenSentence {
inline constexpr std::string_view noDisplay = "Screen pictures need an X11 display, and none could be opened.";
inline constexpr std::string_view waylandOnly =
    "Screen pictures need an X11 session; this desktop runs Wayland only.";
inline constexpr std::string_view badWidth = "The picture width must be at least 1 pixel.";
inline constexpr std::string_view captureFailed = "Couldn't capture the screen.";
inline constexpr std::string_view encodingFailed = "Couldn't encode the picture";
} // namespace screenSentence

// Where the pictures come from: the X display's name (empty: none) and whether a Wayland session
// is running, read afresh for every call.
struct ScreenSession
{
    std::string display;
    bool wayland = false;
};

// $DISPLAY and whether $WAYLAND_DISPLAY is set and not empty.
ScreenSession currentScreenSession();

class ScreenService final : public ScreenCapture
{
public:
    explicit ScreenService(std::function<ScreenSession()> session = currentScreenSession);

    Reply captureScreen(std::int64_t maxWidth) override;
    bool displayAvailable() override;

private:
    std::function<ScreenSession()> m_session;
};

} // namespace lw
