#include "host/app/gui/dbus_notifier.h"

#include "platform/dispatch.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace lw {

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
    call << QStringLiteral("Lanternwick") << replaces << QString() << QString::fromStdString(notification.title)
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
