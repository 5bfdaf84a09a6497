#include "kit/link/keychain.h"

#include <map>
#include <mutex>

namespace lw {
namespace {

std::mutex& serviceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& serviceName()
{
    static std::string name(Keychain::defaultService);
    return name;
}

// The identities identity() has returned, by item path, and the lock that
// serialises identity() and remove().
struct Identities
{
    std::mutex mutex;
    std::map<std::string, Identity> known;
};

Identities& identities()
{
    static Identities instance;
    return instance;
}

// Wipes a secret read into an ordinary buffer once it has been used.
struct WipeOnExit
{
    Data& data;
    ~WipeOnExit() { crypto::secureWipe(data.data(), data.size()); }
};

} // namespace

void Keychain::setService(std::string service)
{
    const std::lock_guard lock(serviceMutex());
    serviceName() = std::move(service);
}

std::string Keychain::service()
{
    const std::lock_guard lock(serviceMutex());
    return serviceName();
}

KeychainStore Keychain::store()
{
    return KeychainStore(KeychainStore::defaultRoot(), service());
}

std::optional<Data> Keychain::read(std::string_view account)
{
    return store().read(account);
}

bool Keychain::write(crypto::ByteView data, std::string_view account)
{
    try {
        store().write(data, account);
        return true;
    } catch (const FileError&) {
        return false;
    }
}

void Keychain::remove(std::string_view account)
{
    Identities& cache = identities();
    const std::lock_guard lock(cache.mutex);
    const KeychainStore items = store();
    cache.known.erase(items.itemPath(account).string());
    try {
        items.remove(account);
    } catch (const FileError&) {
    }
}

Identity Keychain::identity(std::string_view account)
{
    Identities& cache = identities();
    const std::lock_guard lock(cache.mutex);
    auto& known = cache.known;

    const KeychainStore items = store();
    const std::string path = items.itemPath(account).string();
    if (auto it = known.find(path); it != known.end())
        return it->second;

    if (auto data = items.read(account)) {
        const WipeOnExit wipe{*data};
        if (data->size() == crypto::keySize) {
            const Identity stored = Identity::fromRawRepresentation(*data);
            known.emplace(path, stored);
            return stored;
        }
        items.moveAside(account);
    }

    const Identity made = Identity::generate();
    try {
        items.write(made.rawRepresentation().bytes(), account);
    } catch (const FileError&) {
        // Kept in memory only; the next start tries again with a new key.
    }
    known.emplace(path, made);
    return made;
}

} // namespace lw
