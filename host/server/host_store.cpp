#include "host/server/host_store.h"

#include "host/server/relay_settings.h"
#include "host/server/wall_date.h"
#include "kit/link/keychain.h"
#include "kit/wire/json_coding.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/login_item.h"
#include "platform/paths.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace lw {
namespace {

// Far larger than any real device list (a few hundred bytes per device), small enough that a
// stray huge file at the path is refused instead of loaded.
constexpr std::size_t maxDevicesFileSize = 16 * 1024 * 1024;

struct Missing
{
};
struct Unreadable
{
};

// The whole file, or why there is none: "missing" is the only outcome that means no devices were
// ever stored.
std::variant<std::string, Missing, Unreadable> readWholeFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            return Missing{};
        }
        return Unreadable{};
    }
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uintmax_t>(info.st_size) > maxDevicesFileSize) {
        ::close(fd);
        return Unreadable{};
    }
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > maxDevicesFileSize) {
            ::close(fd);
            return Unreadable{};
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

} // namespace

// Used on the file queue only, after the constructor.
struct HostStore::DevicesFile
{
    std::filesystem::path path;
    std::function<void(const std::filesystem::path&, std::string_view)> write;
    // devices.json held something unreadable; it is moved aside before the next write.
    bool bad = false;
    // The number of the newest copy handed over (any thread reads it; the main queue sets it).
    std::atomic<std::uint64_t> newest = 0;
    // The last write failed (file queue only).
    bool failing = false;
};

HostStore::HostStore(std::filesystem::path folder, std::string keychainService, const Defaults& defaults,
                     const AuditLog& audit, Sources sources)
    : m_folder(std::move(folder)), m_defaults(defaults), m_audit(audit), m_sources(std::move(sources)),
      m_identity(loadIdentity(keychainService)), m_devicesFile(std::make_shared<DevicesFile>())
{
    m_devicesFile->path = devicesFile();
    m_devicesFile->write = m_sources.writeDevices;
    loadDevices();
}

Identity HostStore::loadIdentity(const std::string& keychainService)
{
    try {
        ensurePrivateFolder(m_folder);
    } catch (const FileError&) {
        // The first write into the folder reports the problem where someone sees it.
    }
    Keychain::setService(keychainService);
    try {
        return Keychain::identity(identityAccount);
    } catch (const FileError& error) {
        m_identityError = std::string(identityReadFailed) + error.code().message();
        m_lastError = m_identityError;
        // Served for this run only, never written: the stored item stays as it is, and phones
        // are refused as talking to another host until the item reads again.
        return Identity::generate();
    }
}

void HostStore::loadDevices()
{
    auto content = readWholeFile(devicesFile());
    if (std::holds_alternative<Missing>(content)) {
        return;
    }
    if (std::holds_alternative<Unreadable>(content)) {
        m_devicesFile->bad = true;
        return;
    }
    try {
        m_devices = json::decode<std::vector<PairedDevice>>(std::get<std::string>(content));
    } catch (const json::DecodingError&) {
        m_devicesFile->bad = true;
    }
}

std::optional<std::string> HostStore::writeDevicesFile(DevicesFile& file,
                                                       const std::vector<PairedDevice>& devices)
{
    try {
        if (file.bad) {
            // Kept for whoever wants to recover the pairings it held; nothing is written when it
            // cannot be moved.
            moveAside(file.path);
            file.bad = false;
        }
        file.write(file.path, json::encode(devices));
        file.failing = false;
        return std::nullopt;
    } catch (const FileError& error) {
        file.failing = true;
        return error.code().message();
    } catch (const json::EncodingError& error) {
        file.failing = true;
        return std::string(error.what());
    }
}

void HostStore::saveDevices()
{
    if (m_changeWriting) {
        // Written after the change: a list without it must not reach the disk after it.
        m_saveDeferred = true;
        return;
    }
    const std::uint64_t number = ++m_devicesFile->newest;
    m_fileQueue.async([file = m_devicesFile, devices = m_devices, number, self = std::weak_ptr(m_self)] {
        if (number != file->newest) {
            return; // a newer list is on its way and replaces this one
        }
        const bool wasFailing = file->failing;
        auto failure = writeDevicesFile(*file, devices);
        if (!failure && !wasFailing) {
            return;
        }
        Queue::main().async([self, failure = std::move(failure)] {
            if (const auto store = self.lock()) {
                (*store)->devicesSaved(failure);
            }
        });
    });
}

void HostStore::enqueue(Change change)
{
    checkMainQueue();
    m_changes.push_back(std::move(change));
    startNextChange();
}

void HostStore::startNextChange()
{
    while (!m_changeWriting && !m_changes.empty()) {
        auto list = m_devices;
        if (!m_changes.front().apply(list)) {
            // Nothing to write: answered at its turn, so it never overtakes an earlier change.
            auto done = std::move(m_changes.front().done);
            m_changes.pop_front();
            if (done) {
                done(std::nullopt);
            }
            continue;
        }
        m_changeWriting = true;
        auto line = m_changes.front().auditLine ? m_changes.front().auditLine() : std::nullopt;
        // Newer than every list handed over before: those not written yet are skipped.
        ++m_devicesFile->newest;
        m_fileQueue.async([file = m_devicesFile, list = std::move(list), line = std::move(line),
                           audit = &m_audit, self = std::weak_ptr(m_self)] {
            auto failure = writeDevicesFile(*file, list);
            if (!failure && line) {
                // After the list: a line never tells of a change the disk does not have. The
                // audit log outlives the store, whose destruction waits for this work.
                audit->audit(line->action, line->device, line->detail);
            }
            Queue::main().async([self, failure = std::move(failure)] {
                if (const auto store = self.lock()) {
                    (*store)->changeWritten(failure);
                }
            });
        });
    }
    if (!m_changeWriting && m_saveDeferred) {
        m_saveDeferred = false;
        saveDevices();
    }
}

void HostStore::changeWritten(const std::optional<std::string>& failure)
{
    Change change = std::move(m_changes.front());
    m_changes.pop_front();
    m_changeWriting = false;
    devicesSaved(failure);
    if (!failure) {
        // Made again on the list as it is now, which may hold newer seen-times than the copy
        // written; a change depends only on its own values, so both agree on everything else.
        change.apply(m_devices);
        notify(Field::devices);
        if (change.effect) {
            change.effect();
        }
    }
    if (change.done) {
        change.done(failure ? std::optional(std::string(change.sentence) + *failure + ".") : std::nullopt);
    }
    startNextChange();
}

void HostStore::devicesSaved(const std::optional<std::string>& failure)
{
    if (!failure) {
        if (m_saveFailing) {
            m_saveFailing = false;
            if (m_lastError && m_lastError->starts_with(devicesSaveFailed)) {
                setLastError(std::nullopt);
            }
        }
        return;
    }
    // Said every time, even when the sentence is the same: a device removed or paired now would
    // otherwise come back, or be gone, at the next start without anyone knowing.
    m_lastError = std::string(devicesSaveFailed) + *failure;
    notify(Field::lastError);
    m_saveFailing = true;
    if (m_retryScheduled) {
        return;
    }
    // Tried again later even when nothing changes, so the list reaches the disk once there is room.
    m_retryScheduled = true;
    Queue::main().after(m_sources.saveRetry, [self = std::weak_ptr(m_self)] {
        if (const auto store = self.lock()) {
            HostStore& me = **store;
            me.m_retryScheduled = false;
            if (me.m_saveFailing) {
                me.saveDevices();
            }
        }
    });
}

void HostStore::waitForDeviceWrites() const
{
    // A change that waits its turn is handed to the file queue only once the one before it is
    // done: an empty change queued behind them all is answered last.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    Queue::main().async([self = std::weak_ptr(m_self), reached] {
        const auto store = self.lock();
        if (!store) {
            reached->set_value();
            return;
        }
        Change barrier;
        barrier.apply = [](std::vector<PairedDevice>&) { return false; };
        barrier.done = [reached](const std::optional<std::string>&) { reached->set_value(); };
        (*store)->enqueue(std::move(barrier));
    });
    future.wait();
    m_fileQueue.sync([] {});
}

void HostStore::checkMainQueue() const
{
    assert(Queue::main().isCurrent() && "HostStore is used on the main queue only");
}

void HostStore::notify(Field field)
{
    // A copy: an observer may add or remove observers while it is told.
    const auto observers = m_observers;
    for (const auto& [id, observer] : observers) {
        observer(field);
    }
}

const std::vector<PairedDevice>& HostStore::devices() const
{
    checkMainQueue();
    return m_devices;
}

const std::map<std::string, std::int64_t>& HostStore::connected() const
{
    checkMainQueue();
    return m_connected;
}

const std::optional<PairingInvite>& HostStore::pairing() const
{
    checkMainQueue();
    return m_pairing;
}

std::optional<HostStore::TimePoint> HostStore::pairingExpires() const
{
    checkMainQueue();
    return m_pairingExpires;
}

std::optional<std::uint16_t> HostStore::port() const
{
    checkMainQueue();
    return m_port;
}

const std::optional<std::string>& HostStore::advertisementError() const
{
    checkMainQueue();
    return m_advertisementError;
}

const std::optional<std::string>& HostStore::lastError() const
{
    checkMainQueue();
    return m_lastError;
}

void HostStore::setPairing(std::optional<PairingInvite> invite)
{
    checkMainQueue();
    if (invite == m_pairing) {
        return;
    }
    m_pairing = std::move(invite);
    notify(Field::pairing);
}

void HostStore::setPairingExpires(std::optional<TimePoint> expires)
{
    checkMainQueue();
    if (!expires) {
        m_pairingSteadyExpires.reset();
    }
    if (expires == m_pairingExpires) {
        return;
    }
    m_pairingExpires = expires;
    notify(Field::pairingExpires);
}

void HostStore::setPort(std::optional<std::uint16_t> port)
{
    checkMainQueue();
    if (port == m_port) {
        return;
    }
    m_port = port;
    notify(Field::port);
}

void HostStore::setAdvertisementError(std::optional<std::string> error)
{
    checkMainQueue();
    if (error == m_advertisementError) {
        return;
    }
    m_advertisementError = std::move(error);
    notify(Field::advertisementError);
}

void HostStore::setLastError(std::optional<std::string> error)
{
    checkMainQueue();
    if (error == m_lastError) {
        return;
    }
    m_lastError = std::move(error);
    notify(Field::lastError);
}

void HostStore::clearPairing()
{
    setPairing(std::nullopt);
    setPairingExpires(std::nullopt);
}

HostStore::ObserverId HostStore::addObserver(Observer observer)
{
    checkMainQueue();
    const ObserverId id = m_nextObserver++;
    m_observers.emplace(id, std::move(observer));
    return id;
}

void HostStore::removeObserver(ObserverId id)
{
    checkMainQueue();
    m_observers.erase(id);
}

void HostStore::setDeviceHooks(DeviceHooks hooks)
{
    checkMainQueue();
    m_hooks = std::move(hooks);
}

void HostStore::startPairing()
{
    checkMainQueue();
    if (m_identityError) {
        setLastError(m_identityError);
        return;
    }
    const std::string port = std::to_string(m_port.value_or(defaultPort));
    std::vector<std::string> addresses;
    for (const auto& address : lanAddresses()) {
        addresses.push_back(address + ":" + port);
    }

    Data token;
    try {
        token = randomBytes(inviteTokenSize);
    } catch (const crypto::CryptoError& error) {
        setLastError(std::string(pairingCodeFailed) + error.what());
        return;
    }

    PairingInvite invite;
    invite.hostName = m_sources.computerName();
    invite.hostKey = m_identity.publicKey();
    invite.token = std::move(token);
    invite.addresses = std::move(addresses);
    if (awayAccessEnabled()) {
        invite.relay = relayBaseURL(m_defaults);
    }
    setPairing(std::move(invite));
    m_pairingSteadyExpires = m_sources.steadyClock() + inviteLifetime;
    setPairingExpires(m_sources.clock() + inviteLifetime);
}

std::optional<Data> HostStore::pairingToken() const
{
    checkMainQueue();
    if (!m_pairing || !m_pairingExpires || !(*m_pairingExpires > m_sources.clock())) {
        return std::nullopt;
    }
    if (m_pairingSteadyExpires && !(*m_pairingSteadyExpires > m_sources.steadyClock())) {
        return std::nullopt;
    }
    return m_pairing->token;
}

std::optional<Data> HostStore::consumeInvite(const Handshake::ClientHello& hello)
{
    checkMainQueue();
    if (!hello.pairProof || hello.v != Handshake::version || hello.deviceKey.size() != crypto::keySize ||
        hello.eph.size() != crypto::keySize || hello.hostId != m_identity.id() || device(hello.deviceKey)) {
        return std::nullopt;
    }
    auto token = pairingToken();
    if (!token) {
        return std::nullopt;
    }
    // Constant time: an early-exit compare would let a guesser learn the proof byte by byte
    // from how long each refusal takes.
    if (!crypto::constantTimeEqual(Handshake::pairProof(*token, hello.deviceKey, hello.eph),
                                   *hello.pairProof)) {
        return std::nullopt;
    }
    m_usedInviteToken = token;
    clearPairing();
    return token;
}

bool HostStore::inviteUsed(const Data& token) const
{
    checkMainQueue();
    return m_usedInviteToken == token;
}

std::optional<PairedDevice> HostStore::device(const Data& key) const
{
    checkMainQueue();
    const auto found =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) { return d.key == key; });
    if (found == m_devices.end()) {
        return std::nullopt;
    }
    return *found;
}

void HostStore::addDevice(const Data& key, std::string name, std::string platform, ChangeDone done)
{
    checkMainQueue();
    const Date now = wallDate(m_sources.clock());
    PairedDevice added;
    added.key = key;
    added.name = std::move(name);
    added.platform = std::move(platform);
    added.paired = now;
    added.lastSeen = now;
    added.readOnly = false;
    Change change;
    change.apply = [added](std::vector<PairedDevice>& devices) {
        std::erase_if(devices, [&](const auto& d) { return d.key == added.key; });
        devices.push_back(added);
        return true;
    };
    change.effect = [this] { clearPairing(); };
    change.auditLine = [added] {
        return std::optional(Change::AuditLine{"paired", added.name, added.platform});
    };
    change.sentence = pairFailed;
    change.done = std::move(done);
    enqueue(std::move(change));
}

void HostStore::touch(const Data& key)
{
    checkMainQueue();
    const auto found =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) { return d.key == key; });
    if (found == m_devices.end()) {
        return;
    }
    found->lastSeen = wallDate(m_sources.clock());
    notify(Field::devices);
    saveDevices();
}

void HostStore::adjustConnected(const std::string& deviceId, std::int64_t delta)
{
    checkMainQueue();
    const auto found = m_connected.find(deviceId);
    const std::int64_t count = (found == m_connected.end() ? 0 : found->second) + delta;
    if (count <= 0) {
        m_connected.erase(deviceId);
    } else {
        m_connected[deviceId] = count;
    }
    notify(Field::connected);
}

void HostStore::removeDevice(const std::string& deviceId, ChangeDone done)
{
    checkMainQueue();
    // The name the line is signed with: the first record's, as the list has it at the change's turn.
    auto removedName = std::make_shared<std::string>();
    Change change;
    change.apply = [deviceId, removedName](std::vector<PairedDevice>& devices) {
        const auto found =
            std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceId; });
        if (found == devices.end()) {
            return false;
        }
        *removedName = found->name;
        std::erase_if(devices, [&](const auto& d) { return d.id() == deviceId; });
        return true;
    };
    change.effect = [this, deviceId] {
        if (m_hooks.disconnect) {
            m_hooks.disconnect(deviceId);
        }
        if (m_hooks.dropPushTarget) {
            m_hooks.dropPushTarget(deviceId);
        }
    };
    change.auditLine = [removedName] {
        return std::optional(Change::AuditLine{"removed", *removedName, std::nullopt});
    };
    change.sentence = removeFailed;
    change.done = std::move(done);
    enqueue(std::move(change));
}

void HostStore::renameDevice(const Data& key, std::string name, ChangeDone done)
{
    checkMainQueue();
    const auto found =
        std::find_if(m_devices.begin(), m_devices.end(), [&](const auto& d) { return d.key == key; });
    if (found != m_devices.end() && found->name != name) {
        // Counted when asked, not when written: a phone can't queue more renames than the limit
        // by sending them faster than the disk writes.
        auto& times = m_renames[found->id()];
        const auto now = m_sources.steadyClock();
        while (!times.empty() && now - times.front() >= renameWindow) {
            times.pop_front();
        }
        if (times.size() >= renameLimit) {
            if (done) {
                done(std::string(renamedTooOften));
            }
            return;
        }
        times.push_back(now);
    }
    Change change;
    change.apply = [key, name = std::move(name)](std::vector<PairedDevice>& devices) {
        const auto device =
            std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.key == key; });
        if (device == devices.end() || device->name == name) {
            return false;
        }
        device->name = name;
        return true;
    };
    change.sentence = renameFailed;
    change.done = std::move(done);
    enqueue(std::move(change));
}

void HostStore::setReadOnly(const std::string& deviceId, bool readOnly, ChangeDone done)
{
    checkMainQueue();
    Change change;
    change.apply = [deviceId, readOnly](std::vector<PairedDevice>& devices) {
        const auto found =
            std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id() == deviceId; });
        if (found == devices.end()) {
            return false;
        }
        found->readOnly = readOnly;
        return true;
    };
    change.effect = [this, deviceId] {
        if (m_hooks.disconnect) {
            m_hooks.disconnect(deviceId);
        }
    };
    change.sentence = accessChangeFailed;
    change.done = std::move(done);
    enqueue(std::move(change));
}

std::vector<std::string> HostStore::recentAudit(std::size_t count) const
{
    return m_audit.recentAudit(count);
}

void HostStore::setOpenAtLogin(bool on)
{
    checkMainQueue();
    try {
        setLoginItem(on, currentExecutable());
    } catch (const FileError& error) {
        setLastError(std::string(openAtLoginFailed) + error.code().message());
    }
}

std::vector<std::string> HostStore::lanAddresses() const
{
    return lw::lanAddresses(m_sources.interfaces());
}

bool HostStore::awayAccessEnabled() const
{
    return lw::awayAccessEnabled(m_defaults);
}

} // namespace lw
