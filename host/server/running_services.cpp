#include "host/server/running_services.h"

#include "host/machine/docker.h"
#include "host/machine/screen.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    services.screen = std::make_shared<ScreenService>();
    services.docker = std::make_shared<DockerClient>();
    return services;
}

} // namespace lw
