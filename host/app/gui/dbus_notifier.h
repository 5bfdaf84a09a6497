#pragma once

// Desktop notifications through the session bus's notification server
// (org.freedesktop.Notifications.Notify). A later notification with the same identifier
// replaces the earlier one: the id the server gave the first is sent as `replaces_id`. The body
// is escaped, since servers may read markup in it.
//
// post() may be called from any thread (the agent hub's): it only posts to the main queue. The
// call to the bus is asynchronous, so a missing bus or a server that never answers blocks
// nothing.

#include "host/server/local_notifier.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace lw {

class DbusNotifier : public LocalNotifier, public std::enable_shared_from_this<DbusNotifier>
{
public:
    static std::shared_ptr<DbusNotifier> make();

    void post(const LocalNotification& notification) override;

    // The id the server gave the first notification with this identifier. Main queue.
    std::optional<unsigned> serverId(const std::string& identifier) const;

    // "&", "<" and ">" as entities.
    static QString escapeBody(const QString& body);

private:
    DbusNotifier() = default;
    void postNow(const LocalNotification& notification);

    // Main queue only.
    std::map<std::string, unsigned> m_ids;
};

} // namespace lw
