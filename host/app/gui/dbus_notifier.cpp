#include "host/app/gui/dbus_notifier.h"

#include "host/app/gui/icons.h"
#include "platform/dispatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include <exception>

namespace lw {

namespace {

// The app's icon file as the server reads it; none when there is no home folder to hold it.
QString iconUri()
{
    try {
        return QUrl::fromLocalFile(QString::fromStdString(appIconFile().string())).toString();
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::shared_ptr<DbusNotifier> DbusNotifier::make()
{
    return std::shared_ptr<DbusNotifier>(new DbusNotifier());
}

QString DbusNotifier::escapeBody(const QString& body)
{
    QString escaped;
    escaped.reserve(body.size());
    for (const QChar c : body) {
        if (c == u'&') {
            escaped += QStringLiteral("&amp;");
        } else if (c == u'<') {
            escaped += QStringLiteral("&lt;");
        } else if (c == u'>') {
            escaped += QStringLiteral("&gt;");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::optional<unsigned> DbusNotifier::serverId(const std::string& identifier) const
{
    const auto found = m_ids.find(identifier);
    return found == m_ids.end() ? std::nullopt : std::optional<unsigned>(found->second);
}

void DbusNotifier::post(const LocalNotification& notification)
{
    Queue::main().async([weak = weak_from_this(), notification] {
        if (auto self = weak.lock()) {
            self->postNow(notification);
        }
    });
}

void DbusNotifier::postNow(const LocalNotification& notification)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return;
    }
    const auto known = m_ids.find(notification.identifier);
    const unsigned replaces = known == m_ids.end() ? 0u : known->second;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    // The desktop's default sound.
    hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    // The desktop's entry for the app, whose icon and name the server may show as well.
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("Lanternwick"));
    const QString icon = iconUri();
    call << QStringLiteral("Lanternwick") << replaces << icon << QString::fromStdString(notification.title)
         << escapeBody(QString::fromStdString(notification.body)) << QStringList() << hints << -1;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                     [weak = weak_from_this(), identifier = notification.identifier](QDBusPendingCallWatcher* w) {
                         QDBusPendingReply<unsigned> reply = *w;
                         w->deleteLater();
                         auto self = weak.lock();
                         if (self && reply.isValid() && !identifier.empty()) {
                             self->m_ids.emplace(identifier, reply.value());
                         }
                     });
}

} // namespace lw
