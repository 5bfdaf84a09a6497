#pragma once

// The kit's secrets: the long-term identity of its side and small tokens, kept as
// items of the keychain store (platform/keychain_store.h) under one process-wide
// service name. The host sets its service name once, early, before any item is
// touched, and keeps two items under it: "host.identity" (the 32 raw private-key
// bytes) and "relay.token". Items live in KeychainStore::defaultRoot(), read at
// each call.
//
// A read error is never taken for a missing item: identity() fails rather than
// mint a new key over an item it could not read, because a new key changes the
// host's id and unpairs every phone.
//
// Thread-safety: every operation may be called from any thread. identity() is
// serialised and remembers each identity it returned for the life of the process,
// so two first callers cannot make two different identities.

#include "kit/link/identity.h"
#include "kit/model/value.h"
#include "platform/crypto.h"
#include "platform/keychain_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace lw {

class Keychain
{
public:
    Keychain() = delete;

    static constexpr std::string_view defaultService = "com.marrowby.lanternwick";
    // The host's service name.
    static constexpr std::string_view hostService = "com.marrowby.lanternwick.host";

    static void setService(std::string service);
    static std::string service();

    // The item's data, or empty when there is none. Throws FileError when the item
    // exists but cannot be read.
    static std::optional<Data> read(std::string_view account);

    // True when the item now holds the data.
    [[nodiscard]] static bool write(crypto::ByteView data, std::string_view account);

    // Removes the item if it exists, and forgets an identity identity() returned
    // for it; a failure is not reported.
    static void remove(std::string_view account);

    // The identity stored under the account:
    // - a 32-byte item is that identity;
    // - no item: a new identity is made, stored and returned (when storing fails it
    //   lives in memory only, and later calls in this process return the same one);
    // - an item of another length cannot be a key: it is moved aside to
    //   "<account>.bad" and replaced by a new identity;
    // - an item that cannot be read throws FileError, and nothing is replaced, so
    //   the host can report it instead of quietly changing its id.
    static Identity identity(std::string_view account);

private:
    static KeychainStore store();
};

} // namespace lw
