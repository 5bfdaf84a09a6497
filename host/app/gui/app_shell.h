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

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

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
};

} // namespace lw
