#include "host/server/services.h"

namespace lw {

std::vector<TmuxSession> tmuxSessions(const HostServices& services)
{
    try {
        return services.tmux ? services.tmux->listSessions() : std::vector<TmuxSession>{};
    } catch (const ListingUnavailable&) {
        return {};
    }
}

std::vector<ContainerRow> containers(const HostServices& services)
{
    return services.docker ? services.docker->containers() : std::vector<ContainerRow>{};
}

std::vector<PortRow> listeningPorts(const HostServices& services)
{
    try {
        return services.ports ? services.ports->listPorts() : std::vector<PortRow>{};
    } catch (const ListingUnavailable&) {
        return {};
    }
}

} // namespace lw
