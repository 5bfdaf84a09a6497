#include "host/server/services.h"

namespace lw {

std::vector<TmuxSession> tmuxSessions(const HostServices& services)
{
    return services.tmux ? services.tmux->listSessions() : std::vector<TmuxSession>{};
}

std::vector<ContainerRow> containers(const HostServices& services)
{
    return services.docker ? services.docker->containers() : std::vector<ContainerRow>{};
}

std::vector<PortRow> listeningPorts(const HostServices& services)
{
    return services.ports ? services.ports->listPorts() : std::vector<PortRow>{};
}

} // namespace lw
