#include "host/machine/screen.h"
#include "platform/screen.h"

#include <cstdlib>

namespace lw {

namespace {

Reply error(std::string_view sentence)
{
    return ReplyCase::Error{std::string(sentence)};
}

} // namespace

ScreenSession currentScreenSession()
{
    // Read, never written: the host never calls setenv once threads run.
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return {display != nullptr ? display : "", wayland != nullptr && *wayland != '\0'};
}

ScreenService::ScreenService(std::function<ScreenSession()> session) : m_session(std::move(session)) {}

Reply ScreenService::captureScreen(std::int64_t maxWidth)
{
    if (maxWidth < 1) {
        return error(screenSentence::badWidth);
    }
    const ScreenSession session = m_session();
    auto result = screen::capture(session.display, maxWidth);
    if (auto* jpeg = std::get_if<std::vector<std::uint8_t>>(&result)) {
        return ReplyCase::Image{std::move(*jpeg)};
    }
    switch (std::get<screen::Failure>(result)) {
    case screen::Failure::noDisplay:
        return error(session.wayland ? screenSentence::waylandOnly : screenSentence::noDisplay);
    case screen::Failure::captureFailed:
        return error(screenSentence::captureFailed);
    case screen::Failure::encodingFailed:
        break;
    }
    return error(screenSentence::encodingFailed);
}

bool ScreenService::displayAvailable()
{
    return screen::displayOpens(m_session().display);
}

} // namespace lw
