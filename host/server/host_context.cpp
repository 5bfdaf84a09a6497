#include "host/server/host_context.h"

#include "kit/link/keychain.h"
#include "platform/atomic_file.h"
#include "platform/dispatch.h"
#include "platform/file_error.h"
#include "platform/keychain_store.h"
#include "platform/paths.h"

#include <boost/asio/io_context.hpp>
#include <cassert>
#include <filesystem>
#include <utility>
#include <vector>

namespace lw {

namespace {

using ServerSlot = std::shared_ptr<std::weak_ptr<HostServer>>;

// The app folder, the key folder with the folder of each keychain service in it, and the config
// folder. A folder that can't be named or read has nothing to remove.
std::size_t removeHostLeftovers(const HostContextOptions& options)
{
    std::vector<std::filesystem::path> folders;
    const auto add = [&folders](const auto& name) {
        try {
            folders.push_back(name());
        } catch (const FileError&) {
            // No home folder: nothing of ours there to sweep.
        }
    };
    add([&] { return options.appFolder ? *options.appFolder : appFolderPath(); });
    add([&] { return options.defaultsFile ? options.defaultsFile->parent_path() : configFolderPath(); });
    const std::size_t named = folders.size();
    add([] { return KeychainStore::defaultRoot(); });
    if (folders.size() > named) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folders.back(), error), end; !error && entry != end;
             entry.increment(error)) {
            if (entry->is_directory(error) && !entry->is_symlink(error)) {
                folders.push_back(entry->path());
            }
        }
    }
    std::size_t removed = 0;
    for (const auto& folder : folders) {
        removed += removeLeftoverTemporaries(folder);
    }
    return removed;
}

// The relay client is made before the host server (the push sender, which the server holds,
// needs its token), so it reaches the server through a slot filled once the server exists.
std::shared_ptr<RelayClient> makeRelay(HostContextOptions& options, const std::shared_ptr<Defaults>& defaults,
                                       const std::shared_ptr<HostStore>& store, const ServerSlot& slot)
{
    RelayClient::Setup setup = options.relay;
    setup.defaults = defaults;
    if (!setup.keychain) {
        // The item sits beside the host identity, under the service the host state chose.
        setup.keychain = std::make_shared<KeychainStore>(KeychainStore::defaultRoot(), Keychain::hostService);
    }
    setup.hostId = [id = store->identity().id()] { return id; };
    // Data links are handed over like LAN ones, with asking the user not allowed.
    setup.accept = [slot](std::shared_ptr<Link> link, bool askAllowed,
                          std::shared_ptr<HandshakeSlots::Ticket> handshake) {
        if (const auto server = slot->lock()) {
            server->accept(std::move(link), askAllowed, std::move(handshake));
        }
    };
    setup.onError = [weak = std::weak_ptr<HostStore>(store)](std::string sentence) {
        Queue::main().async([weak, sentence = std::move(sentence)] {
            if (const auto current = weak.lock()) {
                current->setLastError(sentence);
            }
        });
    };
    return RelayClient::make(std::move(setup));
}

std::shared_ptr<PushSender> makePush(const HostContextOptions& options,
                                     const std::shared_ptr<Defaults>& defaults,
                                     const std::shared_ptr<HostStore>& store,
                                     const std::shared_ptr<RelayClient>& relay)
{
    PushSender::Setup setup;
    setup.file = store->folder() / PushSender::fileName;
    setup.defaults = defaults;
    setup.hostId = [id = store->identity().id()] { return id; };
    // Pushes and the relay's sockets use one token, kept by the relay client. Held weakly: a
    // push sender kept past the context sends nothing rather than keep the relay client alive.
    setup.relayToken = [weak = std::weak_ptr<RelayClient>(relay)] {
        const auto current = weak.lock();
        return current ? current->relayToken() : std::nullopt;
    };
    // Pushes go to the relay the sockets use, and trust what they trust.
    if (!options.relay.extraTrustedCaFile.empty()) {
        setup.poster = std::make_shared<HttpsPoster>(options.relay.executor ? options.relay.executor
                                                                            : ioContext().get_executor(),
                                                     options.relay.extraTrustedCaFile);
    }
    return std::make_shared<PushSender>(std::move(setup));
}

std::shared_ptr<HostServer> makeServer(HostContextOptions& options, std::shared_ptr<const Defaults> defaults,
                                       std::shared_ptr<const AuditLog> audit,
                                       std::shared_ptr<HostStore> store,
                                       std::shared_ptr<MachineMonitor> monitor,
                                       std::shared_ptr<PushSender> push,
                                       const std::shared_ptr<RelayClient>& relay)
{
    HostServer::Setup setup;
    setup.defaults = std::move(defaults);
    setup.audit = std::move(audit);
    setup.store = std::move(store);
    setup.monitor = std::move(monitor);
    setup.push = std::move(push);
    setup.services = std::move(options.services);
    setup.pushNeedsYou = std::move(options.pushNeedsYou);
    setup.relayUp = [weak = std::weak_ptr<RelayClient>(relay)] {
        const auto current = weak.lock();
        return current && current->isUp();
    };
    setup.version = options.version;
    setup.random = std::move(options.random);
    setup.options = std::move(options.server);
    return HostServer::make(std::move(setup));
}

} // namespace

HostContext::HostContext(Options options)
    : m_leftoversRemoved(removeHostLeftovers(options)),
      defaults(options.defaultsFile ? std::make_shared<Defaults>(*options.defaultsFile)
                                    : std::make_shared<Defaults>()),
      audit(std::make_shared<AuditLog>(options.appFolder.value_or(appFolderPath()))),
      store(std::make_shared<HostStore>(options.appFolder.value_or(appFolderPath()),
                                        std::string(Keychain::hostService), *defaults, *audit,
                                        std::move(options.storeSources))),
      monitor(std::make_shared<MachineMonitor>(std::move(options.stats), std::move(options.clocks))),
      relay(makeRelay(options, defaults, store, m_serverSlot)),
      push(makePush(options, defaults, store, relay)),
      server(makeServer(options, defaults, audit, store, monitor, push, relay))
{
    assert(Queue::main().isCurrent());
    *m_serverSlot = server;
    // An audited call goes on when its line can't be written; that lines are being lost is shown
    // where the host's other problems are (the menu, stderr), once, until a line is written again.
    audit->setFailureReport([weak = std::weak_ptr<HostStore>(store)](std::optional<std::string> sentence) {
        Queue::main().async([weak, sentence = std::move(sentence)] {
            const auto current = weak.lock();
            if (!current) {
                return;
            }
            if (sentence) {
                current->setLastError(*sentence);
            } else if (const auto& shown = current->lastError(); shown && shown->starts_with(AuditLog::writeFailed)) {
                current->setLastError(std::nullopt);
            }
        });
    });
    // Removing a device, or changing its read-only flag, ends its connections; removing it also
    // forgets its push target, so no later push carries its token.
    store->setDeviceHooks({[weak = std::weak_ptr<HostServer>(server)](const std::string& deviceId) {
                               if (const auto current = weak.lock()) {
                                   current->disconnect(deviceId);
                               }
                           },
                           [weak = std::weak_ptr<PushSender>(push)](const std::string& deviceId) {
                               // It rewrites push.json: off the main queue, which never waits on a disk.
                               Queue::global().async([weak, deviceId] {
                                   if (const auto current = weak.lock()) {
                                       current->dropTarget(deviceId);
                                   }
                               });
                           }});
}

HostContext::~HostContext()
{
    audit->setFailureReport({});
    store->setDeviceHooks({});
}

void HostContext::start()
{
    assert(Queue::main().isCurrent());
    server->start();
    relay->start();
}

} // namespace lw
