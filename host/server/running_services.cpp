#include "host/server/running_services.h"

#include "host/machine/ports.h"
#include "host/machine/tmux.h"
#include "host/machine/updates.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    services.tmux = std::make_shared<TmuxCommands>();
    services.ports = std::make_shared<LsofPorts>();
    services.updates = std::make_shared<CommandUpdates>();
    return services;
}

} // namespace lw
