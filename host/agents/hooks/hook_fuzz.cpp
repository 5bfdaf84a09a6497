#include "host/agents/hooks/hook_fuzz.h"

#include "host/agents/hooks/hook_server.h"

#include <cstdio>
#include <exception>
#include <string_view>

namespace lw {

FuzzOutcome exerciseHookRequest(std::span<const std::uint8_t> received)
{
    try {
        const std::string_view bytes(reinterpret_cast<const char*>(received.data()), received.size());
        const std::optional<HookRequest> request = readHookRequest(bytes);
        if (!request) {
            return FuzzOutcome::rejected;
        }
        const std::string line = hookRequestLine(*request);
        if (line.find('\n') != line.size() - 1) {
            std::fprintf(stderr, "hook: the request line is not one line\n");
            return FuzzOutcome::broken;
        }
        const std::optional<HookRequest> again = readHookRequest(line);
        if (!again || again->event != request->event || again->payload != request->payload) {
            std::fprintf(stderr, "hook: the request line does not read back equal\n");
            return FuzzOutcome::broken;
        }
        return FuzzOutcome::decoded;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hook: unexpected exception: %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
