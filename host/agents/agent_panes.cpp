#include "host/agents/agent_panes.h"

#include "host/machine/tmux.h"
#include "platform/stats.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <unistd.h>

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

namespace {

constexpr std::size_t paneListPlainFields = 3; // id, target, pid
constexpr std::size_t paneListTexts = 2;       // command, folder

std::optional<TmuxPane> paneOfRecord(const Tmux::ListingRecord& record)
{
    if (record.fields[1].starts_with("lwk-view-")) {
        return std::nullopt;
    }
    return TmuxPane{std::string(record.fields[1]), std::string(record.texts[1]), std::string(record.texts[0]),
                    readPid(record.fields[2])};
}

} // namespace

std::optional<TmuxPane> parsePaneLine(std::string_view record)
{
    const auto records = Tmux::readListingRecords(record, '%', paneListPlainFields, paneListTexts);
    if (records.size() != 1) {
        return std::nullopt;
    }
    return paneOfRecord(records.front());
}

std::vector<TmuxPane> parsePaneList(std::string_view listing)
{
    std::vector<TmuxPane> panes;
    for (const auto& record : Tmux::readListingRecords(listing, '%', paneListPlainFields, paneListTexts)) {
        if (auto pane = paneOfRecord(record)) {
            panes.push_back(std::move(*pane));
        }
    }
    return panes;
}

std::string paneListRecord(std::string_view paneId, const TmuxPane& pane)
{
    const std::string pid = std::to_string(pane.pid);
    return Tmux::writeListingRecord({paneId, pane.target, pid}, {pane.command, pane.path});
}

bool agentNameMatches(std::string_view name, AgentKind agent)
{
    return lowered(name).find(agent == AgentKind::codex ? "codex" : "claude") != std::string::npos;
}

std::string nodeScriptAgent(const std::vector<std::string>& argv)
{
    // node's own options come before the script; the script's path then names the agent by its
    // package or by the name of its command.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i].starts_with("-")) {
            continue;
        }
        const std::string script = lowered(argv[i]);
        const auto slash = script.rfind('/');
        std::string stem = script.substr(slash == std::string::npos ? 0 : slash + 1);
        stem = stem.substr(0, stem.find('.'));
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> packages = {{
            {"@anthropic-ai/claude-code/", "claude"},
            {"@openai/codex/", "codex"},
            {"@google/gemini-cli/", "gemini"},
        }};
        for (const auto& [package, agent] : packages) {
            if (script.find(package) != std::string::npos || stem == agent) {
                return std::string(agent);
            }
        }
        return {};
    }
    return {};
}

bool isSameProcess(const PaneAgent& agent, std::int32_t pid, double started)
{
    // Starts are read in clock ticks (a hundredth of a second) against a boot time read anew
    // each time: equal within a few ticks.
    constexpr double sameStart = 0.05;
    return pid > 0 && agent.pid == pid && std::abs(agent.started - started) < sameStart;
}

namespace {

// A process's file under /proc, or "" when it can't be read: the process may end between the open
// and the read (ESRCH), which a stream would throw for.
std::string readWholeFile(const std::filesystem::path& file)
{
    std::string text;
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return text;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return {};
        }
        if (got == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string baseName(std::string_view path)
{
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether a name looks like an agent of any kind.
bool anyAgentName(std::string_view names)
{
    return names.find("claude") != std::string_view::npos || names.find("codex") != std::string_view::npos;
}

// The names a process passes the agents' name test by, lower-cased: its own name and argv[0];
// for a `node`, the agent its script is, else nothing (a dev server is no agent).
std::string agentNamesOf(const ProcessEntry& process)
{
    const std::string program = process.argv.empty() ? std::string() : lowered(baseName(process.argv[0]));
    const std::string name = lowered(process.name);
    if (name == "node" || program == "node") {
        return nodeScriptAgent(process.argv);
    }
    return name + " " + program;
}

} // namespace

std::vector<ProcessEntry> readProcessTrees(const std::vector<std::int32_t>& roots, const std::string& root)
{
    const StatsSource source{std::filesystem::path(root)};
    const auto ids = source.processIds();
    if (!ids) {
        return {};
    }
    // A process's start is counted in clock ticks after boot; the boot's wall-clock time comes
    // from the two clocks read together, finer than /proc/stat's whole seconds.
    timespec real{};
    timespec boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const double bootedAt = static_cast<double>(real.tv_sec - boot.tv_sec) +
                            static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
    const long ticks = ::sysconf(_SC_CLK_TCK);

    std::vector<ProcessEntry> all;
    std::map<std::int32_t, std::size_t> byPid;
    std::map<std::int32_t, std::vector<std::size_t>> children;
    for (const auto pid : *ids) {
        const auto stat = source.processStat(pid);
        if (!stat) {
            continue; // ended meanwhile
        }
        ProcessEntry entry;
        entry.pid = pid;
        entry.parent = stat->parent;
        entry.name = stat->comm;
        if (ticks > 0) {
            entry.started = bootedAt + static_cast<double>(stat->startTicks) / static_cast<double>(ticks);
        }
        byPid[pid] = all.size();
        children[entry.parent].push_back(all.size());
        all.push_back(std::move(entry));
    }

    std::vector<ProcessEntry> trees;
    std::set<std::int32_t> seen;
    std::deque<std::int32_t> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
        const auto pid = queue.front();
        queue.pop_front();
        const auto found = byPid.find(pid);
        if (pid <= 0 || found == byPid.end() || !seen.insert(pid).second) {
            continue;
        }
        ProcessEntry entry = all[found->second];
        const auto folder = std::filesystem::path(root) / "proc" / std::to_string(pid);
        const std::string cmdline = readWholeFile(folder / "cmdline");
        for (const auto part : split(cmdline, '\0', true)) {
            entry.argv.emplace_back(part);
        }
        if (!entry.argv.empty() && entry.argv.back().empty()) {
            entry.argv.pop_back(); // the NUL that ends the last argument
        }
        std::error_code error;
        entry.cwd = std::filesystem::read_symlink(folder / "cwd", error).string();
        if (error) {
            entry.cwd.clear();
        }
        trees.push_back(std::move(entry));
        for (const auto child : children[pid]) {
            queue.push_back(all[child].pid);
        }
    }
    return trees;
}

std::vector<PaneAgent> paneAgents(const std::vector<TmuxPane>& panes, const std::vector<ProcessEntry>& processes)
{
    std::map<std::int32_t, const ProcessEntry*> byPid;
    std::map<std::int32_t, std::vector<const ProcessEntry*>> children;
    for (const auto& process : processes) {
        byPid[process.pid] = &process;
        children[process.parent].push_back(&process);
    }
    std::vector<PaneAgent> agents;
    for (const auto& pane : panes) {
        // Breadth first from the pane's own process: the shallowest agent is the pane's.
        std::deque<const ProcessEntry*> queue;
        if (const auto own = byPid.find(pane.pid); own != byPid.end()) {
            queue.push_back(own->second);
        }
        std::set<std::int32_t> seen;
        const auto before = agents.size();
        while (!queue.empty()) {
            const ProcessEntry* process = queue.front();
            queue.pop_front();
            if (!seen.insert(process->pid).second) {
                continue;
            }
            std::string own = agentNamesOf(*process);
            if (anyAgentName(own) || own == "gemini") {
                agents.push_back({pane.target, process->cwd.empty() ? pane.path : process->cwd, std::move(own),
                                  process->argv, process->started, process->pid});
                break;
            }
            for (const auto* child : children[process->pid]) {
                queue.push_back(child);
            }
        }
        if (agents.size() == before && anyAgentName(lowered(pane.command))) {
            // Its processes could not be read: the pane's own word, with no start to judge by.
            agents.push_back({pane.target, pane.path, lowered(pane.command), {}, 0});
        }
    }
    return agents;
}

std::string sessionOfTarget(std::string_view target)
{
    return std::string(target.substr(0, target.find(':')));
}

namespace {

bool agentFits(const PaneAgent& agent, AgentKind kind)
{
    return agentNameMatches(agent.names, kind);
}

// The session id an agent was started to resume: "--resume <id>", "--resume=<id>", "-r <id>"
// (Claude Code), "resume <id>" (Codex).
std::optional<std::string> resumedId(const std::vector<std::string>& argv)
{
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "--") {
            break; // the prompt follows
        }
        if (argv[i].starts_with("--resume=")) {
            return argv[i].substr(9);
        }
        if ((argv[i] == "--resume" || argv[i] == "-r" || argv[i] == "resume") && i + 1 < argv.size()) {
            return argv[i + 1];
        }
    }
    return std::nullopt;
}

} // namespace

PaneAssignment assignPanes(const std::vector<PaneRun>& runs, const std::vector<PaneAgent>& agents,
                           const std::map<std::string, RunBinding>& bound, const std::vector<PaneLaunch>& launches,
                           const std::set<std::string>& agentEnded, double slack)
{
    // Starts are read to a hundredth of a second and records are stamped to the millisecond by
    // the same clock: an agent that started later than this after a record did not write it.
    const double startedBefore = std::min(slack, 0.05);
    PaneAssignment result;
    std::vector<bool> claimed(agents.size(), false);
    std::map<std::string, RunBinding> bindings = bound;
    std::set<std::string> boundSessions;
    for (const auto& [id, binding] : bindings) {
        boundSessions.insert(binding.session);
    }
    const auto runById = [&](const std::string& id) -> const PaneRun* {
        const auto it = std::find_if(runs.begin(), runs.end(), [&](const PaneRun& r) { return r.id == id; });
        return it == runs.end() ? nullptr : &*it;
    };

    // 1. Launches: the first run to write its log in the folder after the launch and its agent.
    const auto agentOf = [&](const PaneLaunch& launch) {
        const auto agent = std::find_if(agents.begin(), agents.end(), [&](const PaneAgent& a) {
            return sessionOfTarget(a.target) == launch.session;
        });
        return agent == agents.end() || agent->pid <= 0 ? nullptr : &*agent;
    };
    for (const auto& launch : launches) {
        if (boundSessions.contains(launch.session)) {
            continue;
        }
        const PaneAgent* agent = agentOf(launch);
        if (!agent) {
            continue;
        }
        // The launch time is taken before the session starts: no record of its agent precedes it.
        const double after = std::max(launch.launched, agent->started - slack);
        std::vector<const PaneRun*> candidates;
        for (const auto& run : runs) {
            if (run.cwd == launch.folder && run.firstRecord && *run.firstRecord >= after &&
                !bindings.contains(run.id) && agentFits(*agent, run.agent)) {
                candidates.push_back(&run);
            }
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const PaneRun* a, const PaneRun* b) { return *a->firstRecord < *b->firstRecord; });
        if (candidates.empty() ||
            (candidates.size() > 1 && *candidates[1]->firstRecord - *candidates[0]->firstRecord <= slack)) {
            continue;
        }
        // Another launch of the folder whose agent (of the run's kind) started later, still before
        // that record, is as likely to have written it: it waits for the later launch to take its own.
        const bool later = std::any_of(launches.begin(), launches.end(), [&](const PaneLaunch& other) {
            const PaneAgent* otherAgent = &other == &launch || other.folder != launch.folder ||
                                                  boundSessions.contains(other.session)
                                              ? nullptr
                                              : agentOf(other);
            return otherAgent && agentFits(*otherAgent, candidates[0]->agent) &&
                   otherAgent->started >= agent->started &&
                   otherAgent->started <= *candidates[0]->firstRecord + startedBefore;
        });
        if (later) {
            continue;
        }
        const RunBinding binding{launch.session, agent->pid, agent->started, launch.launched};
        bindings[candidates[0]->id] = binding;
        boundSessions.insert(launch.session);
        result.linked[candidates[0]->id] = binding;
    }

    // 2. Bound runs keep their own agent process while it lives.
    for (auto& [id, binding] : bindings) {
        const PaneRun* run = runById(id);
        if (!run) {
            continue;
        }
        std::optional<std::size_t> own;
        for (std::size_t i = 0; i < agents.size() && !own; ++i) {
            if (claimed[i]) {
                continue;
            }
            if (binding.pid > 0 ? isSameProcess(agents[i], binding.pid, binding.started)
                                : sessionOfTarget(agents[i].target) == binding.session && agents[i].pid > 0 &&
                                      agents[i].started >= binding.since - slack && agentFits(agents[i], run->agent)) {
                own = i;
            }
        }
        if (own) {
            claimed[*own] = true;
            result.targets[id] = agents[*own].target;
            if (binding.pid <= 0) {
                binding.pid = agents[*own].pid;
                binding.started = agents[*own].started;
                result.linked[id] = binding;
            }
        } else if (binding.pid > 0) {
            result.ended.insert(id);
        }
    }
    const auto isBound = [&](const std::string& id) {
        return bindings.contains(id) && !result.ended.contains(id);
    };

    // 3. An agent resuming a session by its id.
    for (std::size_t i = 0; i < agents.size(); ++i) {
        if (claimed[i]) {
            continue;
        }
        const auto resumed = resumedId(agents[i].argv);
        const PaneRun* run = resumed ? runById(*resumed) : nullptr;
        if (run && agentFits(agents[i], run->agent)) {
            // Its log is that run's whatever else holds the run: no other run may take it.
            claimed[i] = true;
            if (!result.targets.contains(run->id) && !isBound(run->id)) {
                result.targets[run->id] = agents[i].target;
            }
        }
    }

    // 4. A run's agent by folder and start: the latest to start before its first record.
    std::map<std::size_t, std::vector<const PaneRun*>> wanted; // free agent -> the runs it is latest for
    for (const auto& run : runs) {
        if (result.targets.contains(run.id) || isBound(run.id) || result.ended.contains(run.id) ||
            agentEnded.contains(run.id) || !run.firstRecord) {
            continue;
        }
        std::optional<std::size_t> latest;
        bool tied = false;
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const PaneAgent& agent = agents[i];
            if (agent.folder != run.cwd || !agentFits(agent, run.agent) || !(agent.started > 0) ||
                agent.started > *run.firstRecord + startedBefore) {
                continue;
            }
            if (!latest || agent.started > agents[*latest].started) {
                tied = latest && agent.started - agents[*latest].started <= startedBefore;
                latest = i;
            } else if (agents[*latest].started - agent.started <= startedBefore) {
                tied = true;
            }
        }
        // Another run's agent, or two that nothing tells apart: no pane rather than a neighbour's.
        if (latest && !tied && !claimed[*latest]) {
            wanted[*latest].push_back(&run);
        }
    }
    for (const auto& [agent, claimants] : wanted) {
        const PaneRun* last = nullptr;
        bool tie = false;
        for (const PaneRun* run : claimants) {
            if (!last || run->lastWrite > last->lastWrite) {
                last = run;
                tie = false;
            } else if (run->lastWrite == last->lastWrite) {
                tie = true;
            }
        }
        claimed[agent] = true;
        if (!tie) {
            result.targets[last->id] = agents[agent].target;
        }
    }
    return result;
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

namespace {

// The text without blanks, line ends and the box's vertical border ("│").
std::string withoutLayout(std::string_view text)
{
    static constexpr std::string_view border = "\u2502";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.substr(i, border.size()) == border) {
            i += border.size() - 1;
        } else if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') {
            out += text[i];
        }
    }
    return out;
}

} // namespace

bool captureShowsPrompt(std::string_view capture, const Pending& pending)
{
    if (!isApprovalPrompt(capture)) {
        return false;
    }
    std::string shown;
    if (pending.file) {
        shown = baseName(*pending.file);
    } else if (pending.command && pending.summary.starts_with("Wants to run ")) {
        // The last line: it sits just above the options, where a long command's first line has
        // long scrolled out of the capture.
        const auto lines = split(*pending.command, '\n', false);
        for (auto line = lines.rbegin(); line != lines.rend() && shown.empty(); ++line) {
            shown = withoutLayout(*line);
        }
    }
    // The start of a long line is enough, and the screen may cut the rest.
    constexpr std::size_t enough = 40;
    shown = withoutLayout(shown).substr(0, enough);
    return shown.empty() || withoutLayout(capture).find(shown) != std::string::npos;
}

} // namespace lw
