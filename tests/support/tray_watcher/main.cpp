// A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus it is given, says
// a host is there, and prints "registered <bus name>" for each item that registers (the name of
// the caller, which is where the item lives). Prints "ready" once it owns the name. With
// --stamp each of those lines ends with " <the wall clock in nanoseconds>" (bench/app_start.sh).
//
// It must be a process of its own: Qt asks the watcher synchronously while the application
// object is made, so a watcher on the app's own thread could never answer.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <ctime>

bool g_stamp = false;

class Watcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return m_items; }

public slots:
    void RegisterStatusNotifierItem(const QString& service)
    {
        // An item may give its bus name or only its object path; the caller is where it lives.
        const QString owner = message().service();
        const QString item = service.startsWith('/') ? owner + service : service;
        m_items << item;
        if (g_stamp) {
            timespec now = {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            std::printf("registered %s %lld\n", qPrintable(owner),
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        } else {
            std::printf("registered %s\n", qPrintable(owner));
        }
        std::fflush(stdout);
        emit StatusNotifierItemRegistered(item);
    }

    void RegisterStatusNotifierHost(const QString& service) { Q_UNUSED(service); }

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    QStringList m_items;
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    g_stamp = argc > 1 && std::strcmp(argv[1], "--stamp") == 0;
    Watcher watcher;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService("org.kde.StatusNotifierWatcher")) {
        std::fprintf(stderr, "tray-watcher: couldn't own the name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "main.moc"
