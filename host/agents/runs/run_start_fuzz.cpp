#include "host/agents/runs/run_start_fuzz.h"

#include "host/agents/runs/run_start.h"
#include "platform/utf8.h"

#include <cstdio>
#include <exception>
#include <string_view>

namespace lw {

FuzzOutcome exerciseAttachmentName(std::span<const std::uint8_t> name)
{
    try {
        const std::string_view sent(reinterpret_cast<const char*>(name.data()), name.size());
        for (int copy = 1; copy <= 3; ++copy) {
            const std::string safe = attachmentFileName(sent, copy);
            if (safe.empty() || safe.size() > 255 || safe.front() == '.' ||
                safe.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
                std::fprintf(stderr, "attachment_name: copy %d is no plain file name\n", copy);
                return FuzzOutcome::broken;
            }
            if (isValidUtf8(sent) && !isValidUtf8(safe)) {
                std::fprintf(stderr, "attachment_name: copy %d is no longer UTF-8\n", copy);
                return FuzzOutcome::broken;
            }
        }
        return attachmentFileName(sent) == sent ? FuzzOutcome::decoded : FuzzOutcome::rejected;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "attachment_name: unexpected exception: %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
