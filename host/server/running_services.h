#pragma once

// The services of the running program: the one place that fills every slot of HostServices
// with the real implementation. Tests build their own, with fakes where a real part cannot run.

#include "host/server/services.h"

namespace lw {

// Each slot filled with this machine's implementation of its service.
HostServices makeRunningServices();

} // namespace lw
