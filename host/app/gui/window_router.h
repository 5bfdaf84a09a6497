#pragma once

// The app's titled windows, opened by id and made on first use: "pair", "welcome" and
// "settings". The windows themselves plug in through setFactory; until they do, each id opens an
// empty window with its title and size. A window is kept when closed and shown again next time.
//
// Thread-safety: the GUI thread only.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace lw {

class WindowRouter : public QObject
{
public:
    using Factory = std::function<QWidget*()>;

    explicit WindowRouter(QObject* parent = nullptr);
    ~WindowRouter() override;

    void setFactory(const QString& id, Factory factory);

    // Shows the window (made now when it does not exist yet, centred at its first showing) and
    // brings it forward. Returns it.
    QWidget* open(const QString& id);

    // The window if it was made.
    QWidget* window(const QString& id) const;

private:
    QHash<QString, Factory> m_factories;
    QHash<QString, QPointer<QWidget>> m_windows;
};

// Puts a window in front; a window manager may refuse it the focus.
void bringForward(QWidget* window);

} // namespace lw
