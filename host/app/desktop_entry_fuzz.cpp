#include "host/app/desktop_entry_fuzz.h"

#include "host/app/desktop_entry.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

namespace {

std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return out;
}

// Whether the line sets Exec or Icon in some group: the only lines a refresh may change.
bool setsExecOrIcon(std::string_view line)
{
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
        return false;
    }
    std::string_view key = line.substr(0, equals);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t' || key.front() == '\r')) {
        key.remove_prefix(1);
    }
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t' || key.back() == '\r')) {
        key.remove_suffix(1);
    }
    return key == "Exec" || key == "Icon";
}

} // namespace

FuzzOutcome exerciseDesktopEntry(std::span<const std::uint8_t> bytes)
{
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const std::string exec = "\"/opt/my apps/Lanternwick.app/Lanternwick\"";
    const std::string execLine = "Exec=" + exec;
    const std::string iconLine = "Icon=" + std::string(appIconName);
    try {
        const DesktopEntryRefresh refresh = refreshDesktopEntry(text, exec, appIconName);
        if (refresh.kind == DesktopEntryRefresh::Kind::notAnEntry) {
            return FuzzOutcome::rejected;
        }
        if (refresh.kind == DesktopEntryRefresh::Kind::upToDate) {
            return FuzzOutcome::decoded;
        }
        const auto before = lines(text);
        const auto after = lines(refresh.text);
        std::size_t at = 0;
        int added = 0;
        for (const std::string_view line : after) {
            if (at < before.size() && line == before[at]) {
                ++at;
            } else if (line != execLine && line != iconLine) {
                std::fprintf(stderr, "desktop entry: a line changed that sets neither Exec nor Icon\n");
                return FuzzOutcome::broken;
            } else if (at < before.size() && setsExecOrIcon(before[at])) {
                ++at; // brought up to date
            } else {
                ++added;
            }
        }
        if (at != before.size() || added > 2) {
            std::fprintf(stderr, "desktop entry: lines lost, or more than Exec and Icon added\n");
            return FuzzOutcome::broken;
        }
        if (refreshDesktopEntry(refresh.text, exec, appIconName).kind != DesktopEntryRefresh::Kind::upToDate) {
            std::fprintf(stderr, "desktop entry: still out of date after its refresh\n");
            return FuzzOutcome::broken;
        }
        return FuzzOutcome::decoded;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "desktop entry: threw %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
