#include "host/app/settings/settings_view.h"

namespace lw {

int waitChoiceIndex(std::optional<double> stored)
{
    const double seconds = stored.value_or(defaultApprovalWait);
    for (std::size_t i = 0; i < waitChoices.size(); ++i) {
        if (waitChoices[i].seconds == seconds) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

ClaudeButton claudeButton(const std::map<std::string, bool>& hooks)
{
    const auto has = [&](const char* key) {
        const auto it = hooks.find(key);
        return it != hooks.end() && it->second;
    };
    if (has("claude")) {
        return {ClaudeButton::Action::disconnect, settingstext::disconnect, true};
    }
    return {ClaudeButton::Action::connect, settingstext::connect, has("claudeInstalled")};
}

std::string listeningText(std::optional<std::uint16_t> port)
{
    return port ? "port " + std::to_string(*port) : std::string("\u2014");
}

std::string deviceDetail(const std::string& platform, Date paired, std::optional<Date> lastSeen, Date now,
                         const DateStyle& style)
{
    return platform + deviceDetailTail(paired, lastSeen, now, style);
}

std::string deviceDetailTail(Date paired, std::optional<Date> lastSeen, Date now, const DateStyle& style)
{
    std::string text = " \u00b7 paired " + abbreviatedDate(paired, style);
    if (lastSeen) {
        text += " \u00b7 last seen " + relativeDate(*lastSeen, now, style);
    }
    return text;
}

AuditRow auditRow(std::string_view line, const DateStyle& style)
{
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0; start <= line.size();) {
        const std::size_t tab = std::min(line.find('\t', start), line.size());
        if (tab > start) {
            pieces.push_back(line.substr(start, tab - start));
        }
        start = tab + 1;
    }
    AuditRow row;
    row.main = std::string(pieces.size() >= 3 ? pieces[2] : line);
    std::vector<std::string> caption;
    if (!pieces.empty()) {
        if (const auto when = readInternetDateTime(pieces[0])) {
            caption.push_back(abbreviatedDateTime(*when, style));
        }
    }
    if (pieces.size() >= 2) {
        caption.emplace_back(pieces[1]);
    }
    for (std::size_t i = 0; i < caption.size(); ++i) {
        row.caption += (i ? " \u00b7 " : "") + caption[i];
    }
    return row;
}

} // namespace lw
