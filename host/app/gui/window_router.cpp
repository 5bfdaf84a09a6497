#include "host/app/gui/window_router.h"

#include <QGuiApplication>
#include <QScreen>

namespace lw {

namespace {

QWidget* placeholder(const QString& title, int width, int height)
{
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setWindowTitle(title);
    window->resize(width, height);
    return window;
}

} // namespace

WindowRouter::WindowRouter(QObject* parent) : QObject(parent)
{
    m_factories.insert("pair", [] { return placeholder("Pair a Device", 420, 480); });
    m_factories.insert("welcome", [] { return placeholder("Welcome to Lanternwick", 780, 560); });
    m_factories.insert("settings", [] { return placeholder("Lanternwick Settings", 520, 400); });
}

WindowRouter::~WindowRouter()
{
    for (const auto& window : std::as_const(m_windows)) {
        delete window.data();
    }
}

void WindowRouter::setFactory(const QString& id, Factory factory)
{
    m_factories.insert(id, std::move(factory));
}

QWidget* WindowRouter::open(const QString& id)
{
    QPointer<QWidget> window = m_windows.value(id);
    if (!window) {
        const auto factory = m_factories.value(id);
        if (!factory) {
            return nullptr;
        }
        window = factory();
        window->setAttribute(Qt::WA_DeleteOnClose, false);
        m_windows.insert(id, window);
        // A window that chose its own size keeps it; the others take their content's.
        if (!window->testAttribute(Qt::WA_Resized)) {
            window->adjustSize();
        }
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    bringForward(window);
    return window;
}

QWidget* WindowRouter::window(const QString& id) const
{
    return m_windows.value(id);
}

void bringForward(QWidget* window)
{
    if (window) {
        window->raise();
        window->activateWindow();
    }
}

} // namespace lw
