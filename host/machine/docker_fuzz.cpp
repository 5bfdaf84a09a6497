#include "host/machine/docker_fuzz.h"
#include "host/machine/docker.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <cstdio>
#include <exception>

namespace lw {

FuzzOutcome exerciseDockerReply(std::span<const std::uint8_t> reply)
{
    try {
        const auto answer = docker::readReply(reply);
        if (!answer) {
            return FuzzOutcome::rejected;
        }
        if (answer->body.size() > reply.size()) {
            std::fprintf(stderr, "the body is longer than the reply\n");
            return FuzzOutcome::broken;
        }
        if (docker::dechunk(answer->body).size() > answer->body.size()) {
            std::fprintf(stderr, "a dechunked body grew\n");
            return FuzzOutcome::broken;
        }
        if (!isValidUtf8(docker::demuxLogs(answer->body))) {
            std::fprintf(stderr, "log text is not well-formed UTF-8\n");
            return FuzzOutcome::broken;
        }
        for (const auto& row : docker::containerRows(docker::Answer{200, answer->body}, "fuzz")) {
            if (characterCount(row.id) > 12) {
                std::fprintf(stderr, "a row's id is longer than 12 characters\n");
                return FuzzOutcome::broken;
            }
        }
        (void)docker::actionReply(answer);
        return FuzzOutcome::decoded;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "threw: %s\n", e.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
