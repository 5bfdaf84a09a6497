#pragma once
// Push notifications to the paired phones, through the relay service: one HTTPS POST per
// phone that registered a push token. Two notifications exist: a run that now needs the
// user, and a run that stopped. The targets persist in push.json (an object keyed by
// device id), read once at construction.
//
// Thread-safety: every member may be called from any thread. One lock guards the targets
// and every write of push.json; it is held only to copy or change the map and around the
// write, never across a request, so targetCount() never sees a half-changed map. The
// requests run on the I/O pool; send() returns at once.

#include "host/server/relay_transport.h"
#include "kit/model/run.h"
#include "kit/model/value.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lw {

class Defaults;

// One phone's push registration.
struct PushTarget
{
    Data token;                // the phone's push device token
    std::string environment;   // the push environment the phone asked for, passed on unchanged
    bool liveActivity = false; // stored and written back, not used when sending
};
LW_RECORD(PushTarget, (token, environment, liveActivity))

class PushSender
{
public:
    using Target = PushTarget;

    // The file's name in the app folder. It holds every phone's push token, so the files calls
    // refuse it as they refuse the key folder.
    static constexpr std::string_view fileName = "push.json";

    struct Setup
    {
        std::filesystem::path file;               // push.json; its folder must exist for writes to land
        std::shared_ptr<const Defaults> defaults; // relayURL, read at each send; required
        std::function<std::string()> hostId;      // required
        // The relay token; nullopt while it cannot be read (nothing is sent then). Required.
        std::function<std::optional<std::string>()> relayToken;
        // Null: a poster on the I/O pool trusting the system's certificate authorities.
        std::shared_ptr<const HttpsPoster> poster;
    };

    explicit PushSender(Setup setup);

    // Sets the device's target, replacing an earlier one, and writes push.json (the
    // registerPush call). Write errors are ignored: the target still counts for this run.
    void setTarget(const std::string& deviceId, Target target);
    // Drops the device's target and writes push.json; nothing at all for an id without one.
    void dropTarget(const std::string& deviceId);

    std::size_t targetCount() const;
    std::map<std::string, Target> targets() const;

    // One request per target, returning at once; nothing is reported or retried.
    void send(const std::string& title, const std::string& body, const std::string& category,
              const std::map<std::string, std::string>& userInfo, const std::string& collapseId);

    void notifyRunFinished(const Run& run);
    void notifyNeedsYou(const Run& run);

    // Phones show this much of a notification's body; the title is never cut.
    static constexpr std::size_t maxBodyCharacters = 180;

private:
    // Called with m_lock held.
    void save();

    const Setup m_setup;
    std::shared_ptr<const HttpsPoster> m_poster;

    mutable std::mutex m_lock;
    std::map<std::string, Target> m_targets; // guarded by m_lock
    // push.json exists but could not be read or decoded: it is moved aside to
    // push.json.bad before the first write, because that write would otherwise replace
    // every other phone's target for good. Guarded by m_lock.
    bool m_fileUnreadable = false;
};

// Each byte as two lower-case hexadecimal digits, in order, no separator.
std::string hexString(const Data& data);

// The relay base with every "wss://" made "https://", then every "ws://" made "http://",
// followed by "/push"; nullopt when that is not a valid http or https URL.
std::optional<std::string> pushUrl(std::string_view relayBase);

} // namespace lw
