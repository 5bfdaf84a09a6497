#pragma once

// Asks for the privacy permissions and tells whether each is in place (host/app/onboarding/permissions.h says
// what each means on this desktop), and shows the drag card: a small floating card near the lower
// right corner with the app's icon to drag into a settings list, which tests its permission once
// a second and closes itself once it is granted. At most one card is open at a time.
//
// No request here shows the card, since no desktop setting takes an app dragged into a list; it
// is kept for the request that one day does.
//
// Thread-safety: the GUI thread only. The notifications check answers there too.

#include "host/app/onboarding/permissions.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QTimer;
class QWidget;

namespace lw {

class Defaults;

struct PermissionHelperSetup
{
    // Where askedScreen is kept.
    Defaults* defaults = nullptr;
    PermissionProbes probes;
    // Whether notifications would be shown: calls its argument once, later, on the GUI thread (or
    // never, for a bus that never answers). Empty: asks the session bus whether anything owns
    // org.freedesktop.Notifications.
    std::function<void(std::function<void(bool)>)> notifications;
    // The screen area the drag card is placed in. Empty: the primary screen's available area.
    std::function<std::optional<QRect>()> availableArea;
    // Opens a link with the desktop. Empty: QDesktopServices.
    std::function<void(const QString&)> openUrl;
};

class PermissionHelper : public QObject
{
public:
    static constexpr int dragCardWidth = 330;
    static constexpr int dragCardHeight = 150;
    // Within a second of the grant the card is gone.
    static constexpr std::chrono::milliseconds dragCardInterval{1000};

    explicit PermissionHelper(PermissionHelperSetup setup, QObject* parent = nullptr);
    ~PermissionHelper() override;

    const PermissionProbes& probes() const { return m_setup.probes; }

    // Asks for the permission and returns at once; the caller's next check shows the outcome.
    void request(PermissionKind kind);

    // Calls `answer` on the GUI thread with whether a notification server is there; a missing
    // bus answers false. Never waits on the bus: joining it happens once, on a thread of its own.
    void notificationsAuthorized(std::function<void(bool)> answer);

    // Closes any open card, then shows a new one and starts its 1 s timer, which runs `test` and
    // closes the card once it answers true.
    void showDragCard(const QString& title, const std::optional<QString>& note, std::function<bool()> test);
    // Stops the timer and closes the card; nothing when none is open.
    void closeDragCard();

    // Opens `url` with the desktop; nothing for a text that is no valid URL, and nothing for a
    // System Settings link (the desktop cannot open it and would only show an error).
    void openSettings(const QString& url);

    QWidget* dragCard() const { return m_dragPanel; }
    QTimer* dragTimer() const { return m_dragTimer; }

    // The card's top left corner in `available`: 20 in from the right edge, 40 above the bottom.
    static QPoint dragCardPosition(const QRect& available);

private:
    void askSessionBus(std::function<void(bool)> answer);

    PermissionHelperSetup m_setup;
    QPointer<QWidget> m_dragPanel;
    QPointer<QTimer> m_dragTimer;
};

} // namespace lw
