#include "host/server/running_services.h"

#include "host/agents/hook_settings.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    services.hooks = std::make_shared<ClaudeHooks>();
    return services;
}

} // namespace lw
