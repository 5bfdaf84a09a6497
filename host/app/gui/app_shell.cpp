#include "host/app/gui/app_shell.h"

#include "host/app/gui/icons.h"
#include "host/app/gui/window_style.h"
#include "host/app/updater/updater.h"
#include "host/server/host_store.h"
#include "platform/defaults.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

namespace lw {

AppShell::AppShell(AppShellSetup setup, QObject* parent)
    : QObject(parent), m_setup(std::move(setup)), m_presence([this](Presence p) {
          if (m_setup.presence) {
              m_setup.presence(p);
          }
      })
{
    MenuPanelSetup panel;
    panel.store = m_setup.store;
    panel.computerName = m_setup.computerName;
    panel.runs = m_setup.runs;
    panel.now = m_setup.now;
    panel.footer = [this] { return footerState(); };
    panel.updaterError = [this] {
        return m_setup.updater ? m_setup.updater->lastError() : std::optional<std::string>();
    };
    panel.act = [this](FooterAction action) { act(action); };
    m_panel = new MenuPanel(std::move(panel));

    if (m_setup.tray || QSystemTrayIcon::isSystemTrayAvailable()) {
        m_panel->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        m_tray = m_setup.tray ? m_setup.tray : new QSystemTrayIcon(this);
        m_tray->setParent(this);
        m_tray->setToolTip(QStringLiteral("Lanternwick"));
        connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) {
                togglePanel();
            }
        });
        updateIcon();
        m_tray->show();
    } else {
        // Without a tray the panel is the only way to Pair, Settings and Quit.
        m_panel->setWindowFlags(Qt::Window);
        m_panel->setWindowTitle(QStringLiteral("Lanternwick"));
    }
    if (m_setup.store) {
        m_observer = m_setup.store->addObserver([this](HostStore::Field field) {
            if (field == HostStore::Field::connected) {
                updateIcon();
            }
        });
    }
    if (m_setup.updater) {
        // Queued: the updater reports from inside the footer's own click (an install starting),
        // and redrawing the footer then would delete the button still sending its signal.
        m_setup.updater->setObserver([this] {
            if (m_footerQueued) {
                return;
            }
            m_footerQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_footerQueued = false;
                if (m_panel && m_panel->isVisible()) {
                    m_panel->refreshFooter();
                }
            });
        });
    }
}

AppShell::~AppShell()
{
    qApp->removeEventFilter(this);
    if (m_setup.updater) {
        m_setup.updater->setObserver({});
    }
    if (m_setup.store) {
        m_setup.store->removeObserver(m_observer);
    }
    delete m_panel.data();
}

bool AppShell::onboarded() const
{
    return m_setup.defaults && m_setup.defaults->boolValue("onboarded").value_or(false);
}

FooterState AppShell::footerState() const
{
    FooterState state;
    state.onboarded = onboarded();
    if (m_setup.updater) {
        state.updater = true;
        if (const auto& release = m_setup.updater->available()) {
            state.update = UpdateOffer{release->version, m_setup.updater->busy()};
        }
    }
    return state;
}

void AppShell::start()
{
    StartUpSteps steps;
    steps.startServer = m_setup.startServer;
    steps.startRelay = m_setup.startRelay;
    steps.observeWindows = [this] { observeWindows(); };
    steps.startUpdater = m_setup.startUpdater;
    steps.onboarded = [this] { return onboarded(); };
    steps.later = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
        QTimer::singleShot(delay, this, std::move(fn));
    };
    steps.openWelcome = [this] { m_router.open("welcome"); };
    runStartUp(steps);
    if (!m_tray) {
        showPanelWindow();
    }
}

void AppShell::reopen()
{
    ReopenSteps steps;
    steps.onboarded = [this] { return onboarded(); };
    steps.openSettings = [this] { m_router.open("settings"); };
    steps.openWelcome = [this] { m_router.open("welcome"); };
    if (!m_tray) {
        steps.openPanelWindow = [this] { showPanelWindow(); };
    }
    runReopen(steps);
}

void AppShell::showPanelWindow()
{
    m_panel->show();
    if (!m_panelPlaced) {
        // Centred at its first showing, as the other windows are, at the height its rows give it
        // once its layouts have run; the user's moves stay after.
        m_panelPlaced = true;
        QTimer::singleShot(0, m_panel, [panel = m_panel] {
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                QRect frame = panel->frameGeometry();
                frame.moveCenter(screen->availableGeometry().center());
                panel->move(frame.topLeft());
            }
        });
    }
    bringForward(m_panel);
}

void AppShell::showPanel()
{
    if (!m_panel->isVisible()) {
        togglePanel();
    } else {
        m_panel->refreshFooter();
    }
}

void AppShell::openWebsite()
{
    const QString url = QString::fromUtf8(websiteUrl.data(), static_cast<int>(websiteUrl.size()));
    const bool opened = m_setup.openUrl ? m_setup.openUrl(url) : QDesktopServices::openUrl(QUrl(url));
    if (opened) {
        return;
    }
    // Nothing on this desktop opens web pages: say so, with the address to copy.
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Lanternwick"), QString(), QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setObjectName(QStringLiteral("noBrowser"));
    box->setTextFormat(Qt::PlainText);
    box->setText(QStringLiteral("Couldn't open %1: this desktop has no web browser set up to open it.").arg(url));
    box->setInformativeText(QStringLiteral("Open the address in a browser yourself."));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->open();
    bringForward(box);
}

void AppShell::togglePanel()
{
    if (m_panel->isVisible()) {
        m_panel->hide();
        return;
    }
    if (!m_tray) {
        showPanelWindow();
        return;
    }
    const QRect icon = m_tray->geometry();
    QPoint at = icon.isEmpty() ? QCursor::pos() : QPoint(icon.left(), icon.bottom() + 1);
    m_panel->adjustSize();
    if (const QScreen* screen = QGuiApplication::screenAt(at)) {
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - m_panel->width())));
        if (at.y() + m_panel->height() > area.bottom()) {
            at.setY(std::max(area.top(), (icon.isEmpty() ? at.y() : icon.top()) - m_panel->height()));
        }
    }
    m_panel->move(at);
    m_panel->show();
    bringForward(m_panel);
}

void AppShell::act(FooterAction action)
{
    if (m_tray && m_panel->isVisible()) {
        m_panel->hide();
    }
    switch (action) {
    case FooterAction::finishSetup:
    case FooterAction::setupGuide: m_router.open("welcome"); break;
    case FooterAction::pairDevice:
        if (m_setup.store) {
            m_setup.store->startPairing();
        }
        m_router.open("pair");
        break;
    case FooterAction::settings: m_router.open("settings"); break;
    case FooterAction::website: openWebsite(); break;
    case FooterAction::installUpdate:
        // Does nothing while an install runs or nothing is on offer.
        if (m_setup.updater) {
            m_setup.updater->install();
        }
        break;
    case FooterAction::checkForUpdates:
        if (m_setup.updater) {
            // The answer shows where the user looks: the panel opens again on it.
            m_setup.updater->check(false, [self = QPointer<AppShell>(this)] {
                if (self) {
                    self->showPanel();
                }
            });
        }
        break;
    case FooterAction::quit:
        if (m_setup.quit) {
            m_setup.quit();
        } else {
            // No orderly shut-down: static destructors must not run under the live threads.
            ::_exit(0);
        }
        break;
    }
}

void AppShell::observeWindows()
{
    qApp->installEventFilter(this);
}

bool AppShell::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::ApplicationPaletteChange:
        // The desktop changed its colours: the tray symbol takes the new ones.
        if (watched == qApp) {
            updateIcon();
        }
        break;
    case QEvent::WindowActivate:
    case QEvent::Close:
    case QEvent::Hide:
    case QEvent::Show:
    case QEvent::WindowStateChange:
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow() && !m_presenceQueued) {
            // Queued, so a closing window is already gone when the rule looks.
            m_presenceQueued = true;
            QTimer::singleShot(0, this, [this] {
                m_presenceQueued = false;
                updatePresence();
            });
        }
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

void AppShell::updatePresence()
{
    std::vector<WindowDescriptor> windows;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const Qt::WindowFlags flags = widget->windowFlags();
        const Qt::WindowType type = widget->windowType();
        WindowDescriptor d;
        d.visible = widget->isVisible();
        d.minimized = widget->isMinimized();
        d.titled = !(flags & Qt::FramelessWindowHint) && (type == Qt::Window || type == Qt::Dialog);
        d.panel = type == Qt::Tool || type == Qt::Popup || type == Qt::ToolTip;
        d.floating = (flags & Qt::WindowStaysOnTopHint) != 0;
        windows.push_back(d);
    }
    m_presence.update(windows);
}

void AppShell::updateIcon()
{
    if (!m_tray) {
        return;
    }
    const bool connected = m_setup.store && !m_setup.store->connected().empty();
    const QString name = connected ? QStringLiteral("macmini.fill") : QStringLiteral("macmini");
    m_tray->setIcon(style::traySymbol(name, QApplication::palette()));
    m_tray->setProperty("symbol", name);
}

} // namespace lw
