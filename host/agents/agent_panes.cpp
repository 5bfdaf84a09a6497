#include "host/agents/agent_panes.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>

namespace lw {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator, bool keepEmpty)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        const auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (keepEmpty || !part.empty()) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// A signed 32-bit decimal with an optional "+" or "-", the whole field; else 0.
std::int32_t readPid(std::string_view field)
{
    std::string_view digits = field;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        return 0;
    }
    if (negative) {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

} // namespace

std::optional<TmuxPane> parsePaneLine(std::string_view line)
{
    const auto fields = split(line, '\t', true);
    if (fields.size() < 4 || fields[0].starts_with("lwk-view-")) {
        return std::nullopt;
    }
    return TmuxPane{std::string(fields[0]), std::string(fields[1]), std::string(fields[2]), readPid(fields[3])};
}

std::vector<TmuxPane> parsePaneList(std::string_view listing)
{
    std::vector<TmuxPane> panes;
    for (const auto line : split(listing, '\n', false)) {
        if (auto pane = parsePaneLine(line)) {
            panes.push_back(std::move(*pane));
        }
    }
    return panes;
}

std::optional<std::string> matchPane(const std::vector<TmuxPane>& panes, std::string_view cwd, AgentKind agent)
{
    const std::string_view name = agent == AgentKind::codex ? "codex" : "claude";
    for (const auto& pane : panes) {
        if (pane.path != cwd) {
            continue;
        }
        const auto command = lowered(pane.command);
        if (command.find(name) != std::string::npos || command.find("node") != std::string::npos) {
            return pane.target;
        }
    }
    return std::nullopt;
}

bool isApprovalPrompt(std::string_view capture)
{
    constexpr std::size_t tailLines = 14;
    const auto lines = split(capture, '\n', false);
    const auto first = lines.size() > tailLines ? lines.size() - tailLines : 0;
    std::string tail;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) {
            tail += '\n';
        }
        tail.append(lines[i]);
    }
    static constexpr std::array<std::string_view, 5> markers = {"Do you want to", "❯ 1. Yes", "Allow command?",
                                                                "Would you like to run", "Approve?"};
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return tail.find(marker) != std::string::npos; });
}

} // namespace lw
