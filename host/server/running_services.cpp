#include "host/server/running_services.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    return services;
}

} // namespace lw
