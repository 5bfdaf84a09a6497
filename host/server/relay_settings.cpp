#include "host/server/relay_settings.h"

namespace lw {

bool awayAccessEnabled(const Defaults& defaults)
{
    return defaults.boolValue("awayAccess").value_or(true);
}

std::string relayBaseURL(const Defaults& defaults)
{
    return defaults.stringValue("relayURL").value_or(std::string(builtInRelayURL));
}

} // namespace lw
