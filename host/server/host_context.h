#pragma once

// Everything the running host is made of, built once by main() (and afresh by each test): the
// user defaults, the audit log, the host state, the machine monitor, the relay client, the push
// sender and the host server. There are no process-wide instances of these: whoever needs one is
// handed it from here. The relay client hands the data links of phones away to the host server,
// and the push sender sends with its token.
//
// Thread-safety: make it, start it and destroy it on the main queue (the host state lives
// there). The members never change afterwards and may be read from any thread; each object
// states its own rule.

#include "host/server/audit_log.h"
#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/machine_monitor.h"
#include "host/server/push_sender.h"
#include "host/server/relay_client.h"
#include "host/server/services.h"
#include "platform/defaults.h"
#include "platform/stats.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace lw {

struct HostContextOptions
{
    // The app folder; absent: appFolderPath() ($XDG_DATA_HOME/Lanternwick).
    std::optional<std::filesystem::path> appFolder;
    // The user defaults file; absent: the standard place under $XDG_CONFIG_HOME.
    std::optional<std::filesystem::path> defaultsFile;
    HostStoreSources storeSources;
    StatsSource stats = StatsSource();
    MachineClocks clocks;
    HostServices services;
    HostServerOptions server;
    // The relay client's options beyond what the context wires (tests: a test certificate
    // authority, a faster back-off). The context sets defaults, hostId, accept and onError (into
    // the host state's last error); the keychain is the host's unless one is given. The pushes
    // trust the same extra certificate authorities.
    RelayClient::Setup relay;
    // Replaces the push for a run that needs the user (tests record it here).
    std::function<void(const Run&)> pushNeedsYou;
    std::string version = LW_VERSION;
    // Fills the buffer from a secure random source (forward channels). Empty: the system's.
    std::function<bool(std::span<std::uint8_t>)> random;
};

class HostContext
{
    // The relay client is made before the server (the push sender, which the server holds,
    // needs its token) and hands its links over through this slot. Declared before the members
    // that use it; filled in the constructor, before start() lets the relay client run.
    std::shared_ptr<std::weak_ptr<HostServer>> m_serverSlot = std::make_shared<std::weak_ptr<HostServer>>();
    // How many leftover temporary files of earlier runs were removed from the host's private
    // folders, before anything else reads or writes there.
    const std::size_t m_leftoversRemoved;

public:
    using Options = HostContextOptions;

    // On the main queue. First removes what writes that ended with their process left in the
    // host's own folders (the app folder, the key folder and the config folder: hidden
    // ".<name>.tmp-<n>" files no write holds). Then makes the host state: it names the keychain
    // service that everything reading the host identity relies on.
    explicit HostContext(Options options = Options());
    ~HostContext();
    HostContext(const HostContext&) = delete;
    HostContext& operator=(const HostContext&) = delete;

    // The start-up order on the main queue: the host server (its listener, agent hub and
    // ticker), then the relay client.
    void start();

    const std::shared_ptr<Defaults> defaults;
    const std::shared_ptr<const AuditLog> audit;
    const std::shared_ptr<HostStore> store;
    const std::shared_ptr<MachineMonitor> monitor;
    const std::shared_ptr<RelayClient> relay;
    const std::shared_ptr<PushSender> push;
    const std::shared_ptr<HostServer> server;
};

} // namespace lw
