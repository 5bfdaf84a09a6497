#include "host/machine/tmux.h"

#include "host/machine/decimal.h"
#include "host/machine/shell_reply.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>

namespace lw {

namespace {

using namespace std::chrono_literals;

constexpr auto listTimeout = 8s;
constexpr auto actionTimeout = 30s;

// One record per window: ten plain fields (the session's id first; tmux escapes tabs and line
// feeds in names), the lengths of the active pane's command and folder, then those two raw.
constexpr std::string_view listFormat = "#{session_id}\t#{session_name}\t#{session_attached}\t#{session_created}\t"
                                        "#{session_activity}\t#{window_id}\t#{window_index}\t#{window_name}\t"
                                        "#{window_active}\t#{session_group}\t"
                                        "#{n:pane_current_command}\t#{n:pane_current_path}\t"
                                        "#{pane_current_command}\t#{pane_current_path}";

// A tmux id: `mark` and at least one digit.
bool isTmuxId(std::string_view field, char mark)
{
    return field.size() > 1 && field.front() == mark &&
           field.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

Date dateField(std::string_view text)
{
    return Date{readDecimalNumber(text).value_or(0)};
}

Shell::Result runTmux(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout)
{
    return Shell::run("tmux", Tmux::withOptions(arguments), timeout);
}

// "=" and the name as tmux stores it, before argument().
std::string exactSession(std::string_view name)
{
    std::string target = "=";
    target.reserve(name.size() + 1);
    for (char c : name) {
        target += c == ':' || c == '.' ? '_' : c;
    }
    return target;
}

} // namespace

std::vector<std::string> Tmux::withOptions(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "-u");
    return arguments;
}

std::string Tmux::argument(std::string_view text)
{
    std::string written(text);
    if (written.ends_with(';')) {
        // tmux drops the ";" and turns the "\" before it into ";".
        written.insert(written.size() - 1, 1, '\\');
    }
    return written;
}

std::string Tmux::formatArgument(std::string_view text)
{
    std::string doubled;
    doubled.reserve(text.size());
    for (char c : text) {
        if (c == '#') {
            doubled += '#';
        }
        doubled += c;
    }
    return argument(doubled);
}

std::string Tmux::sessionTarget(std::string_view name)
{
    return argument(exactSession(name));
}

namespace {

bool beginsLikeId(std::string_view name)
{
    return !name.empty() && (name.front() == '$' || name.front() == '@' || name.front() == '%');
}

} // namespace

std::optional<std::string> Tmux::paneTarget(std::string_view target)
{
    // A pane's id ("%3", as listings give it) names that pane and nothing else.
    if (auto id = paneIdTarget(target)) {
        return id;
    }
    const auto colon = target.find(':');
    const std::string_view session = target.substr(0, colon);
    if (session.empty() || beginsLikeId(session)) {
        return std::nullopt;
    }
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : target.substr(colon + 1);
    return argument(exactSession(session) + ":" + std::string(rest));
}

std::optional<std::string> Tmux::paneIdTarget(std::string_view id)
{
    constexpr std::size_t longest = 10; // "%" and a 32-bit number
    if (id.size() < 2 || id.size() > longest || id.front() != '%' ||
        !std::all_of(id.begin() + 1, id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::string(id);
}

std::string_view Tmux::refusedTargetSentence(std::string_view target)
{
    if (target.empty()) {
        return emptyTargetSentence;
    }
    return beginsLikeId(target.substr(0, target.find(':'))) ? idLikeSessionSentence : noSessionSentence;
}

std::vector<std::string> Tmux::viewSessionArguments(std::string_view session,
                                                    const std::optional<std::string>& window)
{
    thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<int> number(1'000, 999'999);
    const std::string view = std::string(viewSessionPrefix) + std::to_string(number(generator));
    std::vector<std::string> arguments{"new-session", "-t",  sessionTarget(session),
                                       "-s",          view,  ";",
                                       "set-option",  "destroy-unattached", "on",
                                       ";",           "set-option", "status",
                                       "off"};
    if (window) {
        arguments.insert(arguments.end(), {";", "select-window", "-t", argument(view + ":" + *window)});
    }
    return arguments;
}

std::vector<Tmux::ListingRecord> Tmux::readListingRecords(std::string_view listing, char idMark, std::size_t plain,
                                                          std::size_t texts)
{
    std::vector<ListingRecord> records;
    std::size_t at = 0;
    for (;;) {
        while (at < listing.size() && listing[at] == '\n') {
            ++at;
        }
        if (at >= listing.size()) {
            return records;
        }
        ListingRecord record;
        std::vector<std::size_t> lengths;
        for (std::size_t i = 0; i < plain + texts; ++i) {
            const std::size_t tab = listing.find('\t', at);
            const std::size_t lineEnd = listing.find('\n', at);
            if (tab == std::string_view::npos || lineEnd < tab) {
                return records;
            }
            const std::string_view field = listing.substr(at, tab - at);
            at = tab + 1;
            if (i < plain) {
                record.fields.push_back(field);
                continue;
            }
            const auto length = readDecimal<std::size_t>(field);
            if (!length || field.front() == '+') {
                return records;
            }
            lengths.push_back(*length);
        }
        if (plain == 0 || !isTmuxId(record.fields.front(), idMark)) {
            return records;
        }
        for (std::size_t i = 0; i < texts; ++i) {
            if (lengths[i] > listing.size() - at) {
                return records;
            }
            record.texts.push_back(listing.substr(at, lengths[i]));
            at += lengths[i];
            const char end = i + 1 < texts ? '\t' : '\n';
            if (at < listing.size() ? listing[at] != end : end == '\t') {
                return records;
            }
            ++at;
        }
        records.push_back(std::move(record));
    }
}

std::string Tmux::writeListingRecord(const std::vector<std::string_view>& fields,
                                     const std::vector<std::string_view>& texts)
{
    std::string record;
    for (const std::string_view field : fields) {
        record.append(field);
        record += '\t';
    }
    for (const std::string_view text : texts) {
        record += std::to_string(text.size());
        record += '\t';
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        record.append(texts[i]);
        record += i + 1 < texts.size() ? '\t' : '\n';
    }
    return record;
}

std::vector<std::string> Tmux::listArguments()
{
    return {"list-windows", "-a", "-F", std::string(listFormat)};
}

std::vector<TmuxSession> Tmux::readSessions(std::string_view listing)
{
    std::vector<TmuxSession> sessions;
    std::map<std::string, std::size_t, std::less<>> positions; // session name -> index
    for (const ListingRecord& record : readListingRecords(listing, '$', Tmux::listPlainFields, Tmux::listTexts)) {
        const auto& f = record.fields;
        if (f[1].starts_with(viewSessionPrefix)) {
            continue;
        }
        auto found = positions.find(f[1]);
        if (found == positions.end()) {
            TmuxSession session;
            session.name = std::string(f[1]);
            session.attached = readDecimal<std::int64_t>(f[2]).value_or(0);
            session.created = dateField(f[3]);
            session.activity = dateField(f[4]);
            found = positions.emplace(session.name, sessions.size()).first;
            sessions.push_back(std::move(session));
        }
        sessions[found->second].windows.push_back(TmuxWindow{
            .id = std::string(f[5]),
            .index = readDecimal<std::int64_t>(f[6]).value_or(0),
            .name = std::string(f[7]),
            .active = f[8] == "1",
            .command = std::string(record.texts[0]),
            .path = std::string(record.texts[1]),
        });
    }
    std::stable_sort(sessions.begin(), sessions.end(), [](const TmuxSession& a, const TmuxSession& b) {
        return a.activity.seconds > b.activity.seconds;
    });
    return sessions;
}

std::vector<TmuxSession> TmuxCommands::listSessions()
{
    const Shell::Result result = runTmux(Tmux::listArguments(), listTimeout);
    if (result.status == Shell::notFoundStatus || result.status == Shell::launchFailedStatus) {
        throw ListingUnavailable(std::string(Tmux::listFailedSentence) + result.err);
    }
    if (result.status != 0) {
        return {}; // no server running, or tmux's own failure
    }
    return Tmux::readSessions(result.out);
}

Reply TmuxCommands::newSession(const std::string& name, const std::optional<std::string>& path)
{
    if (name.empty()) {
        return ReplyCase::Error{std::string(Tmux::emptyNameSentence)};
    }
    std::vector<std::string> arguments{"new-session", "-d", "-s", Tmux::formatArgument(name)};
    if (path) {
        arguments.insert(arguments.end(), {"-c", Tmux::formatArgument(expandPath(*path))});
    }
    return Shell::reply(runTmux(arguments, actionTimeout));
}

Reply TmuxCommands::killSession(const std::string& name)
{
    if (name.empty()) {
        return ReplyCase::Error{std::string(Tmux::emptyNameSentence)};
    }
    return Shell::reply(runTmux({"kill-session", "-t", Tmux::sessionTarget(name)}, actionTimeout));
}

Reply TmuxCommands::sendKeys(const std::string& target, const std::string& keys, bool enter)
{
    const std::optional<std::string> found = Tmux::paneTarget(target);
    if (!found) {
        return ReplyCase::Error{std::string(Tmux::refusedTargetSentence(target))};
    }
    return typeInto(*found, keys, enter);
}

Reply TmuxCommands::sendKeysToPane(const std::string& paneId, const std::string& keys, bool enter)
{
    const std::optional<std::string> found = Tmux::paneIdTarget(paneId);
    if (!found) {
        return ReplyCase::Error{std::string(Tmux::noSessionSentence)};
    }
    return typeInto(*found, keys, enter);
}

Reply TmuxCommands::typeInto(const std::string& pane, const std::string& keys, bool enter)
{
    if (!keys.empty()) {
        // "--" ends tmux's options: keys such as "-R" or "- fix the bug" are typed, not read as flags.
        // send-keys expands no formats, so only a final ";" needs care.
        const Shell::Result typed =
            runTmux({"send-keys", "-t", pane, "-l", "--", Tmux::argument(keys)}, actionTimeout);
        if (typed.status != 0) {
            return Shell::reply(typed);
        }
    }
    if (enter) {
        return Shell::reply(runTmux({"send-keys", "-t", pane, "Enter"}, actionTimeout));
    }
    return ReplyCase::Ok{};
}

} // namespace lw
