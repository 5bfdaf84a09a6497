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

// The eleven fields of one listing line. The session group is asked for but not read.
constexpr std::string_view listFormat = "#{session_name}\t#{session_attached}\t#{session_created}\t"
                                        "#{session_activity}\t#{window_id}\t#{window_index}\t"
                                        "#{window_name}\t#{window_active}\t#{pane_current_command}\t"
                                        "#{pane_current_path}\t#{session_group}";

// Non-empty lines split at LF.
std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> result;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) {
            result.push_back(line);
        }
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return result;
}

// Every field, empty ones included, so an empty window name keeps later fields in place.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> result;
    for (;;) {
        const auto tab = line.find('\t');
        result.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return result;
        }
        line.remove_prefix(tab + 1);
    }
}

Date dateField(std::string_view text)
{
    return Date{readDecimalNumber(text).value_or(0)};
}

Shell::Result runTmux(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout)
{
    return Shell::run("tmux", arguments, timeout);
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

std::optional<std::string> Tmux::paneTarget(std::string_view target)
{
    if (!target.empty() && (target.front() == '$' || target.front() == '@' || target.front() == '%')) {
        return argument(target);
    }
    const auto colon = target.find(':');
    const std::string_view session = target.substr(0, colon);
    if (session.empty()) {
        return std::nullopt;
    }
    const std::string_view rest = colon == std::string_view::npos ? std::string_view{} : target.substr(colon + 1);
    return argument(exactSession(session) + ":" + std::string(rest));
}

std::string_view Tmux::refusedTargetSentence(std::string_view target)
{
    return target.empty() ? emptyTargetSentence : noSessionSentence;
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

std::vector<std::string> Tmux::listArguments()
{
    return {"list-windows", "-a", "-F", std::string(listFormat)};
}

std::vector<TmuxSession> Tmux::readSessions(std::string_view listing)
{
    std::vector<TmuxSession> sessions;
    std::map<std::string, std::size_t, std::less<>> positions;
    for (const std::string_view line : lines(listing)) {
        const auto f = fields(line);
        if (f.size() < 10 || f[0].starts_with(viewSessionPrefix)) {
            continue;
        }
        auto found = positions.find(f[0]);
        if (found == positions.end()) {
            TmuxSession session;
            session.name = std::string(f[0]);
            session.attached = readDecimal<std::int64_t>(f[1]).value_or(0);
            session.created = dateField(f[2]);
            session.activity = dateField(f[3]);
            found = positions.emplace(session.name, sessions.size()).first;
            sessions.push_back(std::move(session));
        }
        sessions[found->second].windows.push_back(TmuxWindow{
            .id = std::string(f[4]),
            .index = readDecimal<std::int64_t>(f[5]).value_or(0),
            .name = std::string(f[6]),
            .active = f[7] == "1",
            .command = std::string(f[8]),
            .path = std::string(f[9]),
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
    if (result.status != 0) {
        return {};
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
    const std::string& pane = *found;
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
