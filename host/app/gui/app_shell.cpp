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

namespace {

// Between the panel window and the others, and from the screen's edges.
constexpr int panelWindowGap = 12;

// The app's own windows whose place the panel window keeps clear of.
const char* const placedBeside[] = {"welcome", "settings", "pair"};

QtMessageHandler g_messagesBeforeBrowser = nullptr;

// Qt's own "Unable to detect a web browser to launch …" line on stderr: the app's box says it.
void dropNoBrowserLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("Unable to detect a web browser"))) {
        return;
    }
    if (g_messagesBeforeBrowser) {
        g_messagesBeforeBrowser(type, context, message);
    }
}

// Opens a web page with Qt's "Unable to detect a web browser …" line held back: when nothing
// opens it, the app's own box says so.
bool openWithoutNoBrowserLine(const std::function<bool()>& open)
{
    g_messagesBeforeBrowser = qInstallMessageHandler(dropNoBrowserLine);
    const bool opened = open();
    qInstallMessageHandler(g_messagesBeforeBrowser);
    g_messagesBeforeBrowser = nullptr;
    return opened;
}

} // namespace

PanelWindowPlace placePanelWindow(const QRect& area, const QSize& panel, const QRect& others)
{
    const QPoint topRight(std::max(area.left(), area.left() + area.width() - panel.width() - panelWindowGap),
                          area.top() + std::min(panelWindowGap, std::max(0, area.height() - panel.height())));
    if (others.isNull()) {
        return {topRight, {}};
    }
    // Centred on the others' height, inside the screen.
    const int middle = others.top() + others.height() / 2 - panel.height() / 2;
    const int y = std::clamp(middle, area.top(), std::max(area.top(), area.top() + area.height() - panel.height()));
    const int right = others.left() + others.width() + panelWindowGap;
    if (right + panel.width() <= area.left() + area.width()) {
        return {{right, y}, {}};
    }
    const int left = others.left() - panelWindowGap - panel.width();
    if (left >= area.left()) {
        return {{left, y}, {}};
    }
    const int both = others.width() + panelWindowGap + panel.width();
    if (both <= area.width()) {
        // Side by side, the pair centred across the screen.
        const int start = area.left() + (area.width() - both) / 2;
        return {{start + others.width() + panelWindowGap, y}, {start - others.left(), 0}};
    }
    return {topRight, {}};
}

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
    panel.updaterError = [this]() -> std::optional<std::string> {
        if (!m_setup.updater) {
            return std::nullopt;
        }
        if (const auto& error = m_setup.updater->lastError()) {
            return error;
        }
        // Otherwise a check the user asked for would seem to have done nothing.
        if (m_checkAsked && m_setup.updater->upToDate()) {
            return std::string(updateText::upToDate);
        }
        return std::nullopt;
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
    // A screen that shrinks (another resolution, a panel of the desktop's taking room) must not
    // leave the panel out of reach.
    for (QScreen* screen : QGuiApplication::screens()) {
        watchScreen(screen);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watchScreen(screen);
        screenAreaChanged();
    });
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { screenAreaChanged(); });
    connect(qApp, &QGuiApplication::primaryScreenChanged, this, [this] { screenAreaChanged(); });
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
    if (!m_panelPlaced || !panelOnScreen()) {
        // Placed at its first showing, by the size its rows give it once its layouts have run;
        // the user's moves stay after, until another of the app's windows comes over it or the
        // screen no longer holds it.
        m_panelPlaced = true;
        placePanelSoon(true);
    }
    bringForward(m_panel);
}

void AppShell::watchScreen(QScreen* screen)
{
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { screenAreaChanged(); });
}

bool AppShell::panelOnScreen() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen && screen->availableGeometry().contains(m_panel->frameGeometry());
}

void AppShell::screenAreaChanged()
{
    if (!m_panel || !m_panel->isVisible()) {
        // A hidden panel is placed when it shows.
        return;
    }
    if (m_tray) {
        placePopup();
    } else if (!panelOnScreen()) {
        placePanelSoon(true);
    }
}

void AppShell::placePanelSoon(bool always)
{
    if (m_placeQueued && !always) {
        return;
    }
    m_placeQueued = true;
    QTimer::singleShot(0, this, [this, always] {
        m_placeQueued = false;
        placePanel(always);
    });
}

void AppShell::placePanel(bool always)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (m_tray || !m_panel || !m_panel->isVisible() || !screen) {
        return;
    }
    m_panel->adjustSize();
    QRect others;
    std::vector<QWidget*> shown;
    for (const char* id : placedBeside) {
        QWidget* window = m_router.window(QString::fromLatin1(id));
        if (window && window->isVisible() && !window->isMinimized()) {
            shown.push_back(window);
            others = others.united(window->frameGeometry());
        }
    }
    if (!always && !others.intersects(m_panel->frameGeometry())) {
        return;
    }
    const PanelWindowPlace place = placePanelWindow(screen->availableGeometry(), m_panel->frameGeometry().size(), others);
    if (!place.othersMove.isNull()) {
        for (QWidget* window : shown) {
            window->move(window->pos() + place.othersMove);
        }
    }
    m_panel->move(place.panel);
}

void AppShell::answerInPanel()
{
    // Queued: an install refused at once answers from inside the footer's own click, and
    // redrawing the footer then would delete the button still sending its signal.
    QTimer::singleShot(0, this, [this] { showPanel(); });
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
    const bool opened = openWithoutNoBrowserLine(
        [&] { return m_setup.openUrl ? m_setup.openUrl(url) : QDesktopServices::openUrl(QUrl(url)); });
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
    placePopup();
    m_panel->show();
    bringForward(m_panel);
}

void AppShell::placePopup()
{
    const QRect icon = m_tray->geometry();
    QPoint at = icon.isEmpty() ? QCursor::pos() : QPoint(icon.left(), icon.bottom() + 1);
    m_panel->adjustSize();
    const QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) {
        // The icon or the pointer lies outside every screen's area (the screen just shrank).
        screen = QGuiApplication::primaryScreen();
    }
    if (screen) {
        const QRect area = screen->availableGeometry();
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - m_panel->width())));
        if (at.y() + m_panel->height() > area.bottom()) {
            at.setY((icon.isEmpty() ? at.y() : icon.top()) - m_panel->height());
        }
        at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - m_panel->height())));
    }
    m_panel->move(at);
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
        // Does nothing while an install runs or nothing is on offer. A refusal or a failure
        // shows where the user looks, as a check's answer does; a success ends the process.
        if (m_setup.updater) {
            m_checkAsked = false;
            m_setup.updater->install([self = QPointer<AppShell>(this)] {
                if (self) {
                    self->answerInPanel();
                }
            });
        }
        break;
    case FooterAction::checkForUpdates:
        if (m_setup.updater) {
            // The answer shows where the user looks: the panel opens again on it, also when
            // there was nothing newer.
            m_checkAsked = true;
            m_setup.updater->check(false, [self = QPointer<AppShell>(this)] {
                if (self) {
                    self->answerInPanel();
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
        if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow()) {
            besideWindowEvent(static_cast<QWidget*>(watched), event->type());
        }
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

void AppShell::besideWindowEvent(QWidget* window, QEvent::Type type)
{
    if (m_tray || !m_panel || window == m_panel || !m_panel->isVisible()) {
        return;
    }
    if (type == QEvent::Show && m_panelPlaced) {
        // Another of the app's windows came up: the panel window moves off it.
        for (const char* id : placedBeside) {
            if (m_router.window(QString::fromLatin1(id)) == window) {
                placePanelSoon(false);
            }
        }
    } else if (type == QEvent::Hide && window == m_router.window(QStringLiteral("welcome"))) {
        // The guide may have finished: "Finish Setup…" leaves the panel window at once.
        QTimer::singleShot(0, this, [this] {
            if (m_panel && m_panel->isVisible()) {
                m_panel->refreshFooter();
                // Shorter by the item: the window takes its new height once its layouts ran.
                placePanelSoon(false);
            }
        });
    }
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
