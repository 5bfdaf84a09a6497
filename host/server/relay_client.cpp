#include "host/server/relay_client.h"

#include "platform/defaults.h"

namespace lw {

std::string relayBaseUrl(const Defaults& defaults)
{
    return defaults.stringValue("relayURL").value_or(std::string(builtInRelayUrl));
}

} // namespace lw
