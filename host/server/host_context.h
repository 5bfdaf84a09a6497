#pragma once

// Everything the running host is made of, built once by main() (and afresh by each test): the
// user defaults, the audit log, the host state, the machine monitor, the push sender and the host
// server. There
// are no process-wide instances of these: whoever needs one is handed it from here.
//
// Thread-safety: make it, start it and destroy it on the main queue (the host state lives
// there). The members never change afterwards and may be read from any thread; each object
// states its own rule.

#include "host/server/audit_log.h"
#include "host/server/host_server.h"
#include "host/server/host_store.h"
#include "host/server/machine_monitor.h"
#include "host/server/push_sender.h"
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
    // Replaces the push for a run that needs the user (tests record it here).
    std::function<void(const Run&)> pushNeedsYou;
    std::string version = LW_VERSION;
    // Fills the buffer from a secure random source (forward channels). Empty: the system's.
    std::function<bool(std::span<std::uint8_t>)> random;
};

class HostContext
{
public:
    using Options = HostContextOptions;

    // On the main queue. Makes the host state first: it names the keychain service that
    // everything reading the host identity relies on.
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
    const std::shared_ptr<PushSender> push;
    const std::shared_ptr<HostServer> server;
};

} // namespace lw
