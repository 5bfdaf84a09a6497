#include "host/server/local_notifier.h"

namespace lw {

LocalNotification needsYouNotification(const Run& run)
{
    LocalNotification notification;
    notification.title = std::string(displayName(run.agent)) + " needs you \u00B7 " + run.repo;
    notification.body = run.pending ? run.pending->summary : run.title;
    notification.identifier = run.pending ? run.pending->id : run.id;
    return notification;
}

} // namespace lw
