#include "host/machine/machine_fuzz.h"

#include "host/machine/launchd.h"
#include "host/machine/machine_fuzz_steps.h"
#include "host/machine/systemd_units.h"
#include "platform/stats.h"
#include "platform/utf8.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace lw {

namespace {

using machine_fuzz::asText;
using machine_fuzz::finding;
using machine_fuzz::holdsLineBreak;

FuzzOutcome exerciseUnitNames(std::string_view json, bool files)
{
    const auto names = files ? readUnitFileNames(json) : readUnitNames(json);
    nlohmann::json written = nlohmann::json::array();
    for (const std::string& name : names) {
        if (name.empty()) {
            return finding("an empty unit name");
        }
        written.push_back({{files ? "unit_file" : "unit", name}, {"state", "static"}});
    }
    const std::string text = written.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if ((files ? readUnitFileNames(text) : readUnitNames(text)) != names) {
        return finding("names written back read differently");
    }
    return names.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

std::string writeStates(const std::vector<UnitState>& states, const char* between)
{
    std::string text;
    for (const UnitState& state : states) {
        text += "Id=" + state.id + "\n";
        text += "MainPID=" + (state.mainPid ? std::to_string(*state.mainPid) : std::string("0")) + "\n";
        if (state.execMainStatus) {
            text +=
                "ExecMainStartTimestampMonotonic=1\nExecMainStatus=" + std::to_string(*state.execMainStatus) +
                "\n";
        }
        text += "FragmentPath=" + state.fragmentPath + "\nActiveState=" + state.activeState + "\n" + between;
    }
    return text;
}

FuzzOutcome exerciseUnitStates(std::string_view output)
{
    const auto states = readUnitStates(output);
    for (const UnitState& state : states) {
        if (state.id.empty()) {
            return finding("a block without an Id");
        }
        if (holdsLineBreak(state.id) || holdsLineBreak(state.fragmentPath) ||
            holdsLineBreak(state.activeState)) {
            return finding("a line break inside a value");
        }
        if (state.mainPid && *state.mainPid == 0) {
            return finding("a main pid of 0");
        }
    }
    if (readUnitStates(writeStates(states, "\n")) != states ||
        readUnitStates(writeStates(states, "\n\n\n")) != states) {
        return finding("blocks written back read differently");
    }
    return states.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

} // namespace

FuzzOutcome exerciseSystemdOutput(std::span<const std::uint8_t> input)
try {
    const std::string_view text = asText(input);
    const auto end = text.find('\n');
    const std::string_view reader = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (reader == "units" || reader == "files") {
        return exerciseUnitNames(rest, reader == "files");
    }
    if (reader == "show") {
        return exerciseUnitStates(rest);
    }
    return FuzzOutcome::rejected;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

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
