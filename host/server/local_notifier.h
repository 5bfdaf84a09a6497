#pragma once

// Notifications shown on this computer's own screen. The host posts one when a run starts to
// wait for the user and no phone is connected, so the request is not missed. The desktop
// side belongs to the app (desktop notifications over D-Bus); the core only knows this
// interface, so tests and headless runs use doubles.

#include "kit/model/run.h"

#include <string>

namespace lw {

struct LocalNotification
{
    std::string title;
    std::string body;
    // A later notification with the same identifier replaces the earlier one on screen.
    std::string identifier;
    // Always the desktop's default sound.

    bool operator==(const LocalNotification&) const = default;
};

class LocalNotifier
{
public:
    virtual ~LocalNotifier() = default;

    // Shows the notification at once and returns without waiting for the desktop; the outcome
    // is not reported. Posted whether or not the user allowed notifications. Called from the
    // agent hub's thread: implementations hop to their own thread themselves.
    virtual void post(const LocalNotification& notification) = 0;
};

// The notification for a run that now waits for the user: title "<agent> needs you · <repo>",
// body the pending request's summary (the run's title when nothing is pending), identifier the
// pending request's id (else the run's id).
LocalNotification needsYouNotification(const Run& run);

} // namespace lw
