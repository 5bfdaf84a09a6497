#include "host/app/gui/permission_helper.h"

#include "host/app/gui/icons.h"
#include "host/app/gui/window_style.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QDrag>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>
#include <vector>

namespace lw {

namespace {

// The app's icon, which a drag carries as the app's own file (text/uri-list).
class DragIcon : public QLabel
{
public:
    DragIcon()
    {
        setObjectName(QStringLiteral("dragIcon"));
        setToolTip(QStringLiteral("Drag into the list"));
        setFixedSize(64, 64);
        QIcon icon = QApplication::windowIcon();
        if (icon.isNull()) {
            icon = symbolIcon(QStringLiteral("macmini"));
        }
        setPixmap(icon.pixmap(QSize(64, 64), devicePixelRatioF()));
        setScaledContents(true);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton) {
            m_pressedAt = event->position().toPoint();
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (!(event->buttons() & Qt::LeftButton) ||
            (event->position().toPoint() - m_pressedAt).manhattanLength() < QApplication::startDragDistance()) {
            return;
        }
        auto* mime = new QMimeData;
        mime->setUrls({QUrl::fromLocalFile(QCoreApplication::applicationFilePath())});
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        drag->setPixmap(pixmap());
        drag->exec(Qt::CopyAction | Qt::LinkAction);
    }

private:
    QPoint m_pressedAt;
};

QWidget* dragCardContent(const QString& title, const std::optional<QString>& note, const std::function<void()>& done)
{
    auto* card = new QWidget;
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 16, 16, 16);
    row->setSpacing(14);

    // The icon, with the pointing hand over its lower right corner, 6 past it each way.
    auto* iconBox = new QWidget;
    iconBox->setFixedSize(64 + 6, 64 + 6);
    auto* icon = new DragIcon;
    icon->setParent(iconBox);
    auto* hand = new QLabel(iconBox);
    hand->setObjectName(QStringLiteral("dragHand"));
    hand->setPixmap(style::symbol(QStringLiteral("hand.point.up.left.fill"), 16, Qt::white));
    hand->setGeometry(64 - 16 + 6, 64 - 16 + 6, 16, 16);
    auto* shadow = new QGraphicsDropShadowEffect(hand);
    shadow->setColor(QColor(0, 0, 0, 84));
    shadow->setBlurRadius(2);
    shadow->setOffset(0, 0);
    hand->setGraphicsEffect(shadow);
    row->addWidget(iconBox, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    auto* titleLabel = style::label(title, style::Text::headline);
    titleLabel->setObjectName(QStringLiteral("dragTitle"));
    column->addWidget(titleLabel);
    auto* text = style::label(
        QStringLiteral("Drag this icon into the list in System Settings, then switch Lanternwick on."),
        style::Text::callout);
    text->setWordWrap(true);
    style::colour(text, style::secondary());
    column->addWidget(text);
    if (note) {
        auto* noteLabel = style::label(*note, style::Text::caption);
        noteLabel->setObjectName(QStringLiteral("dragNote"));
        noteLabel->setWordWrap(true);
        style::colour(noteLabel, style::secondary());
        column->addWidget(noteLabel);
    }
    column->addSpacing(2);
    auto* doneButton = new QPushButton(QStringLiteral("Done"));
    doneButton->setFont(style::font(style::Text::callout));
    QObject::connect(doneButton, &QPushButton::clicked, card, [done] { done(); });
    column->addWidget(doneButton, 0, Qt::AlignLeft);
    column->addStretch(1);
    row->addLayout(column, 1);
    return card;
}

// The session bus, joined once per process off the GUI thread: libdbus waits up to 25 s for a bus
// that accepts the connection and never answers, and the GUI thread must not wait with it.
enum class BusState
{
    unknown,
    joining,
    joined,
    absent,
};
BusState busState = BusState::unknown;
// The checks that came while the bus was being joined; GUI thread only.
std::vector<std::function<void()>>& waitingForBus()
{
    static std::vector<std::function<void()>> waiting;
    return waiting;
}

void whenBusKnown(std::function<void()> then)
{
    if (busState == BusState::joined || busState == BusState::absent) {
        then();
        return;
    }
    waitingForBus().push_back(std::move(then));
    if (busState == BusState::joining) {
        return;
    }
    busState = BusState::joining;
    std::thread([] {
        const bool joined = QDBusConnection::sessionBus().isConnected();
        Queue::main().async([joined] {
            busState = joined ? BusState::joined : BusState::absent;
            auto waiting = std::move(waitingForBus());
            waitingForBus().clear();
            for (auto& fn : waiting) {
                fn();
            }
        });
    }).detach();
}

} // namespace

PermissionHelper::PermissionHelper(PermissionHelperSetup setup, QObject* parent)
    : QObject(parent), m_setup(std::move(setup))
{
}

PermissionHelper::~PermissionHelper()
{
    closeDragCard();
}

void PermissionHelper::request(PermissionKind kind)
{
    if (m_setup.defaults) {
        requestPermission(kind, m_setup.probes, *m_setup.defaults);
    } else {
        Defaults defaults;
        requestPermission(kind, m_setup.probes, defaults);
    }
}

void PermissionHelper::notificationsAuthorized(std::function<void(bool)> answer)
{
    // Answers reach a helper that is still there, never one that went meanwhile.
    auto guarded = [self = QPointer<PermissionHelper>(this), answer = std::move(answer)](bool authorized) {
        if (self) {
            answer(authorized);
        }
    };
    if (m_setup.notifications) {
        m_setup.notifications(std::move(guarded));
        return;
    }
    askSessionBus(std::move(guarded));
}

void PermissionHelper::askSessionBus(std::function<void(bool)> answer)
{
    whenBusKnown([self = QPointer<PermissionHelper>(this), answer = std::move(answer)] {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!self || busState != BusState::joined || !bus.isConnected()) {
            answer(false);
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
        call << QStringLiteral("org.freedesktop.Notifications");
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), self.data());
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, self.data(),
                         [answer](QDBusPendingCallWatcher* w) {
                             const QDBusPendingReply<bool> reply = *w;
                             w->deleteLater();
                             answer(reply.isValid() && reply.value());
                         });
    });
}

QPoint PermissionHelper::dragCardPosition(const QRect& available)
{
    return {available.x() + available.width() - dragCardWidth - 20,
            available.y() + available.height() - 40 - dragCardHeight};
}

void PermissionHelper::showDragCard(const QString& title, const std::optional<QString>& note,
                                    std::function<bool()> test)
{
    closeDragCard();

    auto* panel = dragCardContent(title, note, [this] { closeDragCard(); });
    panel->setObjectName(QStringLiteral("dragCard"));
    // A floating panel that never takes the focus from the settings the user drags into.
    panel->setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    panel->setAttribute(Qt::WA_ShowWithoutActivating);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFixedSize(dragCardWidth, dragCardHeight);
    std::optional<QRect> area;
    if (m_setup.availableArea) {
        area = m_setup.availableArea();
    } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    }
    panel->move(area ? dragCardPosition(*area) : QPoint(0, 0));
    panel->show();
    m_dragPanel = panel;

    auto* timer = new QTimer(this);
    timer->setInterval(dragCardInterval);
    connect(timer, &QTimer::timeout, this, [this, test = std::move(test)] {
        if (test()) {
            closeDragCard();
        }
    });
    timer->start();
    m_dragTimer = timer;
}

void PermissionHelper::closeDragCard()
{
    if (m_dragTimer) {
        m_dragTimer->stop();
        // Later: the timer may be the one whose tick is closing the card.
        m_dragTimer->deleteLater();
        m_dragTimer = nullptr;
    }
    if (m_dragPanel) {
        m_dragPanel->close();
        m_dragPanel = nullptr;
    }
}

void PermissionHelper::openSettings(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (url.isEmpty() || !parsed.isValid() || parsed.scheme().isEmpty() ||
        isSystemSettingsLink(url.toStdString())) {
        return;
    }
    if (m_setup.openUrl) {
        m_setup.openUrl(url);
    } else {
        QDesktopServices::openUrl(parsed);
    }
}

} // namespace lw
