#include "host/server/relay_client.h"

#include "platform/defaults.h"

namespace lw {

std::string relayBaseUrl(const Defaults& defaults)
{
    return defaults.stringValue("relayURL").value_or(std::string(builtInRelayUrl));
}

bool awayAccessEnabled(const Defaults& defaults)
{
    return defaults.boolValue("awayAccess") != false;
}

} // namespace lw
