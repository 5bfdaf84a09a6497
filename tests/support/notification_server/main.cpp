// A desktop notification server for tests: owns org.freedesktop.Notifications on the session
// bus it is given, prints each Notify call as one line of tab-separated fields (app name,
// replaces_id, summary, body, app icon, the "desktop-entry" hint) and answers with ids counting
// up from 7.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

class Notifications : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout)
    {
        Q_UNUSED(actions);
        Q_UNUSED(timeout);
        const uint id = replacesId != 0 ? replacesId : m_next++;
        std::printf("%s\t%u\t%s\t%s\t%s\t%s\n", qPrintable(appName), replacesId, qPrintable(summary),
                    qPrintable(body), qPrintable(icon), qPrintable(hints.value("desktop-entry").toString()));
        std::fflush(stdout);
        return id;
    }

private:
    uint m_next = 7;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Notifications notifications;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/Notifications", &notifications, QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "notification-server: couldn't own the name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "main.moc"
