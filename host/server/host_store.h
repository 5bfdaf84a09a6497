#pragma once

// The host's persisted and observable state: its identity, the paired devices, how many
// connections each device has open, the pairing invite on offer, the LAN listener's port and the
// last host-level problem, with the files that keep them in the app folder.
//
// Files: `devices.json` (the paired devices, a JSON array, mode 0600) beside `audit.log`; the
// identity is the keychain item "host.identity" under the service name given at construction.
//
// Observation: observers hear which field changed. Assigning a whole field notifies only when the
// new value differs from the stored one; the operations that change `devices` or `connected` in
// place notify every time.
//
// Writing devices.json: the main queue never waits on the disk. Each write hands a copy of the
// list to one serial file queue of the store, and no link's strand ever writes. A change that must
// last (a pairing, a removal, a rename, the read-only flag) is posted and returns at once; the
// changes are written one after another, each over the list the previous one left, and each takes
// effect, on the main queue, only once its write is done: observers hear of it, its audit line is
// in the log (written on the file queue, after the list), its connections are closed, and then its
// answer runs. When the write fails the list stays as the disk has it and the answer says why, so
// a removed device can never come back at the next start. Seen-times (`touch`) are written without
// waiting; while a change is being written they wait for it, so the disk never goes back to a list
// without the change. Copies that a newer one has overtaken while waiting are skipped, so the file
// always ends as the newest list. Every failed write sets lastError to "Couldn't save the paired
// devices: <reason>" (notifying again when the sentence is the same); it is tried again with the
// next change and after Sources::saveRetry, and the sentence goes once a write succeeds.
//
// Thread-safety: main queue only (Queue::main()), checked in debug builds, except identity(),
// folder(), which any thread may call, and waitForDeviceWrites() (any thread but the main queue
// and an I/O thread).
// Code on other threads reads the rest by hopping to the main queue (Queue::main().sync). Made
// and destroyed on the main queue; destroying it waits for the devices.json write under way. The
// Defaults and AuditLog handed in must outlive the store; the injected functions run on the main
// queue, except writeDevices, which runs on the file queue.

#include "host/server/audit_log.h"
#include "host/server/lan_addresses.h"
#include "kit/link/handshake.h"
#include "kit/link/identity.h"
#include "kit/link/pairing_invite.h"
#include "kit/model/device.h"
#include "platform/atomic_file.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"

#include <chrono>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// What a HostStore reads from the outside world; tests replace them.
struct HostStoreSources
{
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
    // The invite's lifetime is also measured on this clock, which nobody can set back.
    std::function<std::chrono::steady_clock::time_point()> steadyClock = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<LanInterfaces()> interfaces = readLanInterfaces;
    std::function<std::string()> computerName = lw::computerName;
    // Writes devices.json (on the store's file queue, never on the main queue). Throws FileError.
    std::function<void(const std::filesystem::path&, std::string_view bytes)> writeDevices =
        [](const std::filesystem::path& path, std::string_view bytes) { writeFileAtomically(path, bytes, 0600); };
    // After a failed write of devices.json, how long until it is tried again when nothing else
    // changes meanwhile.
    std::chrono::steady_clock::duration saveRetry = std::chrono::seconds{30};
};

// How often one device may rename itself: renameLimit renames within renameWindow. Each rename
// is an fsync'd rewrite of the device list; a phone renaming in a loop (read-only devices may
// rename) would otherwise keep the disk busy for every other change.
inline constexpr std::size_t renameLimit = 10;
inline constexpr std::chrono::seconds renameWindow{60};

class HostStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Clock = std::function<TimePoint()>;

    // How long a pairing code may be used after it is shown: long enough to find the phone and
    // scan it, short enough that a photo of the screen is soon worthless.
    static constexpr std::chrono::seconds inviteLifetime{600};
    // The port invites name while the listener has not reported its own.
    static constexpr std::uint16_t defaultPort = 47100;
    // 256 bits: the token is the only secret that lets a phone pair without the user's approval.
    static constexpr std::size_t inviteTokenSize = 32;
    static constexpr std::string_view identityAccount = "host.identity";

    using Sources = HostStoreSources;

    // What removing a device, or changing its read-only flag, does to the parts that plug in
    // later (the host server closes the device's connections; the push sender forgets its
    // target). Either may be empty. Both get the device id and run on the main queue.
    struct DeviceHooks
    {
        std::function<void(const std::string& deviceId)> disconnect;
        std::function<void(const std::string& deviceId)> dropPushTarget;
    };

    enum class Field
    {
        devices,
        connected,
        pairing,
        pairingExpires,
        port,
        lastError,
        advertisementError,
    };
    using Observer = std::function<void(Field)>;
    using ObserverId = std::uint64_t;

    // In this order: makes `folder` a private folder (a failure is left to the first write to
    // report), sets the keychain's service name, loads or creates the identity, reads
    // devices.json.
    //
    // The identity: the stored one, or a new one that is stored when there is none. When the item
    // exists but cannot be read, the store serves this run with a temporary identity that is never
    // written and sets lastError to "Couldn't read the host identity: <reason>", because a read
    // error is not "no item": minting over it would unpair every phone for good.
    //
    // devices.json: missing means no devices. A file that cannot be read or decoded also means no
    // devices, and is moved aside to devices.json.bad before the next write, so a damaged file
    // never silently loses every pairing.
    HostStore(std::filesystem::path folder, std::string keychainService, const Defaults& defaults,
              const AuditLog& audit, Sources sources = {});

    HostStore(const HostStore&) = delete;
    HostStore& operator=(const HostStore&) = delete;

    // Any thread.
    const Identity& identity() const { return m_identity; }
    const std::filesystem::path& folder() const { return m_folder; }

    // The observed fields.
    const std::vector<PairedDevice>& devices() const;
    // Open connections per device id; a stored count is at least 1.
    const std::map<std::string, std::int64_t>& connected() const;
    const std::optional<PairingInvite>& pairing() const;
    // The moment from which the invite's token is no longer accepted.
    std::optional<TimePoint> pairingExpires() const;
    std::optional<std::uint16_t> port() const;
    const std::optional<std::string>& lastError() const;
    // Why phones on the local network can't discover this computer, as a sentence; absent while
    // it is advertised. Kept apart from lastError: the host serves on without the advertisement,
    // so the status still says who is connected.
    const std::optional<std::string>& advertisementError() const;

    // Whole-field assignments; each notifies only when the value changes.
    void setPairing(std::optional<PairingInvite> invite);
    void setPairingExpires(std::optional<TimePoint> expires);
    void setPort(std::optional<std::uint16_t> port);
    void setLastError(std::optional<std::string> error);
    void setAdvertisementError(std::optional<std::string> error);
    // Withdraws the invite: `pairing`, then `pairingExpires`, become absent.
    void clearPairing();

    ObserverId addObserver(Observer observer);
    void removeObserver(ObserverId id);

    void setDeviceHooks(DeviceHooks hooks);

    // A new invite replacing any earlier one: the LAN addresses each with the listener's port
    // (defaultPort while unknown), the computer's name, the public key, 32 secure random bytes,
    // the relay when away access is on; valid for inviteLifetime from now. When no random bytes
    // can be had, no invite is made and lastError is "Couldn't make a pairing code: <reason>".
    // While the run serves a temporary identity no invite is made either, and lastError shows
    // the identity's read error again: a phone paired now would be refused at the next start.
    void startPairing();

    // The invite's token while there is an invite, now is before pairingExpires and less than
    // inviteLifetime has passed on the steady clock since it was made: a wall clock set back must
    // not bring a used-up code back to life.
    std::optional<Data> pairingToken() const;

    // The admission step for a hello that carries a pairing proof: when the hello is version 1,
    // both its keys are 32 bytes, it names this host, its device is not paired yet and its proof
    // matches the current token (compared in constant time), the invite is used up at once
    // (`pairing`, then `pairingExpires`, become absent) and the token is returned for the
    // handshake to check; otherwise nothing changes and nothing is returned. Used up here rather
    // than when the device is stored, because that happens only after the phone's first sealed
    // frame: two phones scanning one code at the same moment would otherwise both be admitted.
    std::optional<Data> consumeInvite(const Handshake::ClientHello& hello);

    // True when the invite with this token was the last one a hello used up: its phone is still
    // finishing the handshake, so the invite's end is a pairing, not a withdrawal.
    bool inviteUsed(const Data& token) const;

    // The first device with that key.
    std::optional<PairedDevice> device(const Data& key) const;

    // The answer of a change that must last, on the main queue once the change has taken effect
    // (absent) or has not (the sentence saying why). May be empty.
    using ChangeDone = std::function<void(std::optional<std::string> failure)>;

    // Stores a newly paired device at the end of the list, replacing any record of the same key
    // (paired and last seen now, not read-only), saves, uses up the invite and writes the
    // "paired" audit line (detail: the platform). When the list can't be written nothing
    // changes and the answer is the sentence "Couldn't pair the device: <reason>.".
    void addDevice(const Data& key, std::string name, std::string platform, ChangeDone done = {});
    // The device with that key was seen now; saves without waiting. Unknown key: nothing.
    void touch(const Data& key);
    // connected[id] + delta; the entry goes at 0 or below.
    void adjustConnected(const std::string& deviceId, std::int64_t delta);
    // Removes every record of the device, saves, writes the "removed" audit line, closes its
    // connections and drops its push target. Unknown id: nothing at all. When the list can't be
    // written the device stays, and the answer is "Couldn't remove the device: <reason>.".
    void removeDevice(const std::string& deviceId, ChangeDone done = {});
    // New name for the device with that key; saves; no audit line. Unknown key, or the name it
    // already has: nothing is written. Past renameLimit renames of the device within
    // renameWindow the answer is renamedTooOften and nothing changes. When the list can't be
    // written the old name stays: "Couldn't rename the device: <reason>.".
    void renameDevice(const Data& key, std::string name, ChangeDone done = {});
    // Sets the flag, saves and closes the device's connections so they come back under the new
    // rule, even when the flag was already so; no audit line. Unknown id: nothing. When the list
    // can't be written the flag stays: "Couldn't change the device's access: <reason>.".
    void setReadOnly(const std::string& deviceId, bool readOnly, ChangeDone done = {});

    // Returns once every change made before the call has taken effect or failed, and every write
    // handed over before it is done. Any thread but the main queue and an I/O thread.
    void waitForDeviceWrites() const;

    // The newest audit lines, newest first.
    std::vector<std::string> recentAudit(std::size_t count) const;

    // Registers the app to open at login, or unregisters it. A failure sets lastError to
    // "Couldn't change Open at Login: <reason>"; success leaves lastError alone.
    void setOpenAtLogin(bool on);

    // The LAN addresses an invite lists, without ports.
    std::vector<std::string> lanAddresses() const;
    bool awayAccessEnabled() const;

    // The sentences lastError takes; each is followed by the reason.
    static constexpr std::string_view identityReadFailed = "Couldn't read the host identity: ";
    static constexpr std::string_view devicesSaveFailed = "Couldn't save the paired devices: ";
    static constexpr std::string_view pairingCodeFailed = "Couldn't make a pairing code: ";
    static constexpr std::string_view openAtLoginFailed = "Couldn't change Open at Login: ";
    // The answers of the changes that must last when the device list can't be written.
    static constexpr std::string_view pairFailed = "Couldn't pair the device: ";
    static constexpr std::string_view removeFailed = "Couldn't remove the device: ";
    static constexpr std::string_view renameFailed = "Couldn't rename the device: ";
    static constexpr std::string_view accessChangeFailed = "Couldn't change the device's access: ";
    static constexpr std::string_view renamedTooOften =
        "This device was renamed too often just now. Try again in a minute.";

private:
    std::filesystem::path devicesFile() const { return m_folder / "devices.json"; }
    Identity loadIdentity(const std::string& keychainService);
    void loadDevices();
    struct DevicesFile;
    // Writes the list without waiting (seen-times, the retry); deferred while a change is written.
    void saveDevices();
    // A change that must last, waiting its turn.
    struct Change
    {
        // Makes the change on a list; false when there is nothing to change (nothing is written).
        std::function<bool(std::vector<PairedDevice>&)> apply;
        // What the change does once it has taken effect (connections closed, invite used up).
        std::function<void()> effect;
        // The audit line written once the list is on disk.
        struct AuditLine
        {
            std::string action;
            std::string device;
            std::optional<std::string> detail; // absent: the line has no detail field at all
        };
        std::function<std::optional<AuditLine>()> auditLine;
        std::string_view sentence;
        ChangeDone done;
    };
    void enqueue(Change change);
    // Writes the next change waiting, when none is being written.
    void startNextChange();
    // The write of the change at the front is done, on the main queue.
    void changeWritten(const std::optional<std::string>& failure);
    // The outcome of a write, on the main queue: lastError, the retry.
    void devicesSaved(const std::optional<std::string>& failure);
    // File queue only.
    static std::optional<std::string> writeDevicesFile(DevicesFile& file,
                                                       const std::vector<PairedDevice>& devices);
    void notify(Field field);
    void checkMainQueue() const;

    const std::filesystem::path m_folder;
    const Defaults& m_defaults;
    const AuditLog& m_audit;
    const Sources m_sources;

    std::vector<PairedDevice> m_devices;
    std::map<std::string, std::int64_t> m_connected;
    std::optional<PairingInvite> m_pairing;
    std::optional<TimePoint> m_pairingExpires;
    // The invite's end on the steady clock; absent while there is no expiry.
    std::optional<std::chrono::steady_clock::time_point> m_pairingSteadyExpires;
    std::optional<std::uint16_t> m_port;
    std::optional<std::string> m_lastError;
    std::optional<std::string> m_advertisementError;
    // Set when this run serves a temporary identity: the sentence of the read error.
    std::optional<std::string> m_identityError;

    // Made in the constructor, after m_lastError and m_identityError (which a read error sets), and never changed.
    const Identity m_identity;

    // What the file queue keeps between writes.
    const std::shared_ptr<DevicesFile> m_devicesFile;
    bool m_saveFailing = false;    // the last write of devices.json failed
    bool m_retryScheduled = false; // a retry of that write is on its way
    std::deque<Change> m_changes;  // the front one is being written while m_changeWriting
    bool m_changeWriting = false;
    bool m_saveDeferred = false;   // a seen-time or retry waits for the change being written
    // The times of each device's recent renames (steady clock), by device id.
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_renames;
    // Lets a write's failure reach the store on the main queue while the store still exists
    // (it is destroyed there too).
    const std::shared_ptr<HostStore*> m_self = std::make_shared<HostStore*>(this);
    std::optional<Data> m_usedInviteToken;
    DeviceHooks m_hooks;
    std::map<ObserverId, Observer> m_observers;
    ObserverId m_nextObserver = 1;
    // Last: destroyed first, it lets the write under way finish while the members still exist.
    // A thread of its own: a hung disk holds only it, never a thread other work needs.
    mutable Queue m_fileQueue{"lwk.devices-file", Queue::Thread::dedicated};
};

} // namespace lw
