#pragma once

// The windowed app around the host: the tray icon and its panel (or the panel as a window where
// the desktop has no tray), the window router, the presence rule and the answers to a second
// launch. It starts the host's services in their order when asked to.
//
// Thread-safety: the GUI thread, which is the main queue.

#include "host/app/app_flow.h"
#include "host/app/gui/menu_panel.h"
#include "host/app/gui/window_router.h"
#include "host/app/menu/menu_model.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QScreen;

namespace lw {

class Defaults;
class HostStore;
class Updater;

struct AppShellSetup
{
    HostStore* store = nullptr;
    Defaults* defaults = nullptr;
    QString computerName;
    RunsSource runs;
    std::function<Date()> now;
    // The services in their start-up order (the updater's is empty until the app runs one).
    std::function<void()> startServer;
    std::function<void()> startRelay;
    std::function<void()> startUpdater;
    // The menu's two update items and the updater's last error read from it; none: left out.
    std::shared_ptr<Updater> updater;
    // Records the presence the rule wants; there is no Dock on Linux.
    std::function<void(Presence)> presence;
    // Ends the process; `_exit(0)` when empty.
    std::function<void()> quit;
    // The tray icon, when the caller put it on screen before the host's slower start-up; the shell
    // takes it over. None: the shell makes its own where the desktop has a tray.
    QSystemTrayIcon* tray = nullptr;
    // Opens the product's web site and says whether something did; QDesktopServices when empty.
    std::function<bool(const QString&)> openUrl;
};

// Where the panel goes when it is a window of its own, so that it hides none of the app's other
// windows and none hides it: the panel's frame at `panel` and, when the others had to make room,
// how far they move together. `others` is the rectangle around the app's windows on screen (null:
// none), `area` the screen's free area. Beside the others, on the right or else the left, centred
// on them; where neither side has room, the others move over so that both fit side by side; where
// the screen cannot hold both, or nothing else shows, at the screen's top right.
struct PanelWindowPlace
{
    QPoint panel;
    QPoint othersMove;

    bool operator==(const PanelWindowPlace&) const = default;
};
PanelWindowPlace placePanelWindow(const QRect& area, const QSize& panel, const QRect& others);

class AppShell : public QObject
{
public:
    explicit AppShell(AppShellSetup setup, QObject* parent = nullptr);
    ~AppShell() override;

    // The start-up sequence; once.
    void start();
    // A second launch asked this one to come forward.
    void reopen();

    bool hasTray() const { return m_tray != nullptr; }
    QSystemTrayIcon* tray() const { return m_tray; }
    MenuPanel* panel() const { return m_panel; }
    WindowRouter& router() { return m_router; }
    Presence presence() const { return m_presence.current(); }

    // A tray click: shows the panel under the icon, or hides it.
    void togglePanel();
    // Shows the panel (under the icon, or as its window) unless it is on screen already.
    void showPanel();
    void act(FooterAction action);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool onboarded() const;
    void observeWindows();
    void updatePresence();
    void updateIcon();
    void showPanelWindow();
    // Under the tray icon, inside the screen's free area.
    void placePopup();
    void watchScreen(QScreen* screen);
    // A screen's free area changed, or screens came or went: a panel on screen is placed again
    // when the area no longer holds it (under the icon, it is placed again in any case).
    void screenAreaChanged();
    // Whether the primary screen's free area holds the panel's whole frame.
    bool panelOnScreen() const;
    // Moves the panel window (and the others, when they must make room) as placePanelWindow says,
    // at its first showing or when another of the app's windows came over it.
    void placePanel(bool always);
    // Runs placePanel once the layouts have run.
    void placePanelSoon(bool always);
    // After an update item ran in the background: the panel opens on its answer.
    void answerInPanel();
    // Another window of the app showed or hid while the panel is a window.
    void besideWindowEvent(QWidget* window, QEvent::Type type);
    void openWebsite();
    FooterState footerState() const;

    AppShellSetup m_setup;
    WindowRouter m_router;
    PresenceTracker m_presence;
    QPointer<MenuPanel> m_panel;
    QSystemTrayIcon* m_tray = nullptr;
    std::uint64_t m_observer = 0;
    bool m_presenceQueued = false;
    bool m_footerQueued = false;
    bool m_panelPlaced = false;
    bool m_placeQueued = false;
    // A check the user asked for ran: the panel says so when it found nothing newer.
    bool m_checkAsked = false;
};

} // namespace lw
