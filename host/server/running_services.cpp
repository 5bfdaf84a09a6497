#include "host/server/running_services.h"

#include "host/agents/git.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    services.git = std::make_shared<LocalGit>();
    return services;
}

} // namespace lw
