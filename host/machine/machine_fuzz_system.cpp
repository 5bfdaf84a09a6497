#include "host/machine/machine_fuzz.h"

#include "host/machine/launchd.h"
#include "platform/stats.h"
#include "platform/utf8.h"

#include <cstdio>
#include <string_view>

namespace lw {

namespace {

std::string_view asText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

FuzzOutcome finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    return FuzzOutcome::broken;
}

} // namespace

FuzzOutcome exerciseLaunchctlList(std::span<const std::uint8_t> output)
{
    const auto all = parseLaunchctlList(asText(output), true);
    const auto shown = parseLaunchctlList(asText(output), false);
    std::size_t at = 0;
    for (const auto& job : shown) {
        while (at < all.size() && !(all[at] == job)) {
            ++at;
        }
        if (at == all.size()) {
            return finding("a filtered job that the full listing lacks");
        }
        ++at;
    }
    for (const auto& job : all) {
        if (!isValidUtf8(job.label)) {
            return finding("a label that is not UTF-8");
        }
    }
    return all.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

FuzzOutcome exercisePlistLabel(std::span<const std::uint8_t> text)
{
    const auto label = plistLabel(asText(text));
    if (!label) {
        return FuzzOutcome::rejected;
    }
    return isValidUtf8(*label) ? FuzzOutcome::decoded : finding("a label that is not UTF-8");
}

FuzzOutcome exerciseProcessStat(std::span<const std::uint8_t> text)
{
    const auto stat = parseProcessStat(asText(text));
    if (!stat) {
        return FuzzOutcome::rejected;
    }
    return isValidUtf8(stat->comm) ? FuzzOutcome::decoded : finding("a name that is not UTF-8");
}

} // namespace lw
