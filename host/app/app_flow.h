#pragma once

// The app's start-up order, its answer to a second launch (reopen) and the presence rule,
// without widgets: the windowed app hands in its steps as functions, tests record them.
//
// Thread-safety: main queue only; the steps run where they are called.

#include <chrono>
#include <functional>
#include <optional>
#include <span>

namespace lw {

class HostStore;

// Writes the host's problems (every time lastError is set, also to the same sentence again; the
// advertisement's when it changes) and the listening port to the standard error stream, where an
// operator or a service log sees them; the menu shows the same sentences.
void logHostState(HostStore& store);

// Whether a display is there to open windows on: DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set
// and not empty. Without one the host runs headless (a QApplication would abort).
bool hasDisplay(const std::function<const char*(const char*)>& environment);

// The welcome window opens this long after start-up for a user who has not finished setup.
inline constexpr std::chrono::milliseconds welcomeDelay{300};

struct StartUpSteps
{
    std::function<void()> startServer;
    std::function<void()> startRelay;
    std::function<void()> observeWindows;
    // Empty while the app runs no updater.
    std::function<void()> startUpdater;
    // The user default `onboarded`, false when missing.
    std::function<bool()> onboarded;
    // Runs the function on the main queue after the delay.
    std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
    std::function<void()> openWelcome;
};

// Strictly in order: the host server, the relay client, the window observers, the updater; then,
// when setup is not finished, the welcome window a moment later. Nothing else.
void runStartUp(const StartUpSteps& steps);

struct ReopenSteps
{
    std::function<bool()> onboarded;
    // Each opens its window and brings it forward.
    std::function<void()> openSettings;
    std::function<void()> openWelcome;
    // The panel as a window, where there is no tray to reach it from. Empty with a tray.
    std::function<void()> openPanelWindow;
};

// A second launch: settings when setup is finished, else the welcome window; and the panel's
// window when there is no tray.
void runReopen(const ReopenSteps& steps);

// A top-level window as the presence rule sees it.
struct WindowDescriptor
{
    bool visible = false;
    bool minimized = false;
    bool titled = false;   // has a title bar: not frameless, a normal window or dialog
    bool panel = false;    // a tool window, popup or tooltip
    bool floating = false; // kept above normal windows
};

// A regular app (an icon in the task switcher) while one ordinary window is on screen, an
// accessory (tray only) otherwise; the values are the platform's.
enum class Presence
{
    regular = 0,
    accessory = 1,
};

bool countsForPresence(const WindowDescriptor& window);
Presence wantedPresence(std::span<const WindowDescriptor> windows);

// Applies the rule and calls the setter only when the wanted presence differs from the one set
// last. Starts as an accessory: the app starts with no window.
class PresenceTracker
{
public:
    explicit PresenceTracker(std::function<void(Presence)> setter);
    void update(std::span<const WindowDescriptor> windows);
    Presence current() const { return m_current; }

private:
    std::function<void(Presence)> m_setter;
    Presence m_current = Presence::accessory;
};

} // namespace lw
