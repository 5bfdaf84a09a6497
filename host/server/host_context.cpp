#include "host/server/host_context.h"

#include "kit/link/keychain.h"
#include "platform/dispatch.h"
#include "platform/paths.h"

#include <cassert>
#include <utility>

namespace lw {

namespace {

std::shared_ptr<PushSender> makePush(const std::filesystem::path& folder,
                                     const std::shared_ptr<Defaults>& defaults,
                                     const std::shared_ptr<HostStore>& store)
{
    PushSender::Setup setup;
    setup.file = folder / "push.json";
    // The sender reads the settings at each send; the host server holds the defaults as long
    // as it holds the sender.
    setup.defaults = defaults.get();
    setup.hostId = [id = store->identity().id()] { return id; };
    // Until the relay client is wired in there is no relay token, and so no push.
    setup.relayToken = [] { return std::optional<std::string>(); };
    return std::make_shared<PushSender>(std::move(setup));
}

std::shared_ptr<HostServer> makeServer(HostContextOptions& options, std::shared_ptr<const Defaults> defaults,
                                       std::shared_ptr<const AuditLog> audit,
                                       std::shared_ptr<HostStore> store,
                                       std::shared_ptr<MachineMonitor> monitor,
                                       std::shared_ptr<PushSender> push)
{
    HostServer::Setup setup;
    setup.defaults = std::move(defaults);
    setup.audit = std::move(audit);
    setup.store = std::move(store);
    setup.monitor = std::move(monitor);
    setup.push = std::move(push);
    setup.services = std::move(options.services);
    setup.pushNeedsYou = std::move(options.pushNeedsYou);
    setup.version = options.version;
    setup.random = std::move(options.random);
    setup.options = std::move(options.server);
    return HostServer::make(std::move(setup));
}

} // namespace

HostContext::HostContext(Options options)
    : defaults(options.defaultsFile ? std::make_shared<Defaults>(*options.defaultsFile)
                                    : std::make_shared<Defaults>()),
      audit(std::make_shared<AuditLog>(options.appFolder.value_or(appFolderPath()))),
      store(std::make_shared<HostStore>(options.appFolder.value_or(appFolderPath()),
                                        std::string(Keychain::hostService), *defaults, *audit,
                                        std::move(options.storeSources))),
      monitor(std::make_shared<MachineMonitor>(std::move(options.stats), std::move(options.clocks))),
      push(makePush(store->folder(), defaults, store)),
      server(makeServer(options, defaults, audit, store, monitor, push))
{
    assert(Queue::main().isCurrent());
    // Removing a device, or changing its read-only flag, ends its connections; removing it also
    // forgets its push target, so no later push carries its token.
    store->setDeviceHooks({[weak = std::weak_ptr<HostServer>(server)](const std::string& deviceId) {
                               if (const auto current = weak.lock()) {
                                   current->disconnect(deviceId);
                               }
                           },
                           [weak = std::weak_ptr<PushSender>(push)](const std::string& deviceId) {
                               if (const auto current = weak.lock()) {
                                   current->dropTarget(deviceId);
                               }
                           }});
}

HostContext::~HostContext()
{
    store->setDeviceHooks({});
}

void HostContext::start()
{
    assert(Queue::main().isCurrent());
    server->start();
}

} // namespace lw
