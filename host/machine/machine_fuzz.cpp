#include "host/machine/machine_fuzz.h"

#include "host/machine/machine_fuzz_steps.h"
#include "host/machine/ports.h"
#include "host/machine/tmux.h"
#include "host/machine/updates.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace lw {

namespace {

using machine_fuzz::asText;
using machine_fuzz::finding;
using machine_fuzz::holdsLineBreak;

// The same text with an empty line after every line.
std::string withBlankLines(std::string_view text)
{
    std::string spaced;
    for (char c : text) {
        spaced += c;
        if (c == '\n') {
            spaced += '\n';
        }
    }
    return spaced;
}

// What tmux 3.3a makes of one argument of its command line: a final ";" ends the command (absent
// here), unless a "\" stands before it, which becomes the ";".
std::optional<std::string> tmuxReadsArgument(std::string_view argument)
{
    if (!argument.ends_with(';')) {
        return std::string(argument);
    }
    std::string read(argument.substr(0, argument.size() - 1));
    if (read.empty() || read.back() != '\\') {
        return std::nullopt;
    }
    read.back() = ';';
    return read;
}

// What tmux's format expansion leaves of a text: "##" becomes "#"; any other "#" would expand
// (absent here).
std::optional<std::string> tmuxExpands(std::string_view text)
{
    std::string expanded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '#') {
            if (i + 1 == text.size() || text[i + 1] != '#') {
                return std::nullopt;
            }
            ++i;
        }
        expanded += text[i];
    }
    return expanded;
}

} // namespace

FuzzOutcome exerciseTmuxListing(std::span<const std::uint8_t> output)
try {
    const std::string_view text = asText(output);
    const auto sessions = Tmux::readSessions(text);
    std::set<std::string> names;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const TmuxSession& session = sessions[i];
        if (!names.insert(session.name).second) {
            return finding("a session listed twice");
        }
        if (session.windows.empty()) {
            return finding("a session without windows");
        }
        if (session.name.starts_with(Tmux::viewSessionPrefix)) {
            return finding("a view session listed");
        }
        if (!std::isfinite(session.created.seconds) || !std::isfinite(session.activity.seconds)) {
            return finding("a date that is not finite");
        }
        if (i > 0 && sessions[i - 1].activity.seconds < session.activity.seconds) {
            return finding("sessions not newest first");
        }
        if (holdsLineBreak(session.name)) {
            return finding("a line break inside a name");
        }
    }
    // The records read, written back as tmux prints them with blank lines around them, read the
    // same: a folder's or command's tabs and line feeds stay inside their record.
    std::string written = "\n";
    for (const auto& record : Tmux::readListingRecords(text, '$', Tmux::listPlainFields, Tmux::listTexts)) {
        written += Tmux::writeListingRecord(record.fields, record.texts) + "\n";
    }
    if (Tmux::readSessions(written) != sessions) {
        return finding("the records written back with blank lines read differently");
    }
    return sessions.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

FuzzOutcome exerciseTmuxArguments(std::span<const std::uint8_t> bytes)
try {
    const std::string_view text = asText(bytes);
    if (tmuxReadsArgument(Tmux::argument(text)) != std::string(text)) {
        return finding("an argument tmux reads differently");
    }
    const auto formatRead = tmuxReadsArgument(Tmux::formatArgument(text));
    if (!formatRead || tmuxExpands(*formatRead) != std::string(text)) {
        return finding("a format argument tmux expands differently");
    }
    const auto pane = Tmux::paneTarget(text);
    // A pane's id ("%3") names its pane; a session part that begins like an id names no session
    // tmux would find by that name ("=$1:" is the session whose id is $1).
    const bool paneId = Tmux::paneIdTarget(text).has_value();
    const std::string_view session = text.substr(0, text.find(':'));
    const bool namesSession =
        paneId || (!session.empty() && std::string_view("$@%").find(session.front()) == std::string_view::npos);
    if (!pane) {
        return namesSession ? finding("a target naming a session or a pane refused") : FuzzOutcome::rejected;
    }
    if (!namesSession) {
        return finding("a target naming no session accepted");
    }
    const auto target = tmuxReadsArgument(*pane);
    if (!target || target->empty() || (paneId ? *target != text : target->front() != '=')) {
        return finding("a pane target that is not exact");
    }
    if (!tmuxReadsArgument(Tmux::sessionTarget(text))) {
        return finding("a session target that ends tmux's command");
    }
    return FuzzOutcome::decoded;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

FuzzOutcome exerciseLsofPorts(std::span<const std::uint8_t> output)
try {
    const std::string_view text = asText(output);
    const auto rows = readListeningPorts(text);
    std::set<std::pair<std::uint16_t, std::int32_t>> keys;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PortRow& row = rows[i];
        if (!keys.emplace(row.port, row.pid).second) {
            return finding("a port and process listed twice");
        }
        if (i > 0 && rows[i - 1].port > row.port) {
            return finding("rows not ordered by port");
        }
        if (!row.address.empty() && (row.address.front() == '[' || row.address.back() == ']')) {
            return finding("an address kept its brackets");
        }
        if (holdsLineBreak(row.address) || holdsLineBreak(row.process)) {
            return finding("a line break inside a field");
        }
    }
    if (readListeningPorts(withBlankLines(text)) != rows) {
        return finding("blank lines changed the rows");
    }
    return rows.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

FuzzOutcome exerciseUpdateListings(std::span<const std::uint8_t> output)
try {
    const std::string_view text = asText(output);
    const auto nul = text.find('\0');
    const std::string_view brewText = text.substr(0, nul);
    const std::string_view systemText = nul == std::string_view::npos ? text : text.substr(nul + 1);
    const auto brew = readOutdatedBrew(brewText);
    const auto titles = readSystemUpdateTitles(systemText);
    for (const std::string& entry : brew) {
        if (entry.empty() || holdsLineBreak(entry)) {
            return finding("an empty brew entry or one with a line break");
        }
    }
    for (const std::string& title : titles) {
        if (holdsLineBreak(title) || title.find(',') != std::string::npos) {
            return finding("a title with a line break or a comma");
        }
    }
    if (readOutdatedBrew(withBlankLines(brewText)) != brew ||
        readSystemUpdateTitles(withBlankLines(systemText)) != titles) {
        return finding("blank lines changed the lists");
    }
    return brew.empty() && titles.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

FuzzOutcome exerciseAptList(std::span<const std::uint8_t> output)
try {
    const std::string_view text = asText(output);
    const auto entries = readAptUpgradable(text);
    for (const std::string& entry : entries) {
        const auto space = entry.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 == entry.size() ||
            entry.find(' ', space + 1) != std::string::npos) {
            return finding("an entry that is not a name and a version");
        }
        if (entry.substr(0, space).find('/') != std::string::npos || holdsLineBreak(entry)) {
            return finding("a name with a slash, or a line break");
        }
    }
    if (readAptUpgradable(withBlankLines(text)) != entries) {
        return finding("blank lines changed the entries");
    }
    return entries.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
} catch (const std::exception& error) {
    std::fprintf(stderr, "finding: %s\n", error.what());
    return FuzzOutcome::broken;
}

} // namespace lw
