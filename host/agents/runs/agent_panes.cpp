#include "host/agents/runs/agent_panes.h"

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
                    readPid(record.fields[2]), std::string(record.fields[0])};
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

std::string readSmallFile(const std::filesystem::path& file)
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

namespace {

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

bool isAgentProcess(const ProcessEntry& process)
{
    const std::string names = agentNamesOf(process);
    return anyAgentName(names) || names == "gemini";
}

namespace {

// The system's boot in Unix seconds, from the two clocks read together (finer than /proc/stat's
// whole seconds), and the clock rate a process's start is counted in.
struct BootClock
{
    double bootedAt = 0;
    long ticks = 0;
    BootClock()
    {
        timespec real{};
        timespec boot{};
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_BOOTTIME, &boot);
        bootedAt = static_cast<double>(real.tv_sec - boot.tv_sec) +
                   static_cast<double>(real.tv_nsec - boot.tv_nsec) / 1e9;
        ticks = ::sysconf(_SC_CLK_TCK);
    }
    double startOf(std::uint64_t startTicks) const
    {
        return ticks > 0 ? bootedAt + static_cast<double>(startTicks) / static_cast<double>(ticks) : 0;
    }
};

std::vector<std::string> readArgv(const std::filesystem::path& folder)
{
    std::vector<std::string> argv;
    const std::string cmdline = readSmallFile(folder / "cmdline");
    for (const auto part : split(cmdline, '\0', true)) {
        argv.emplace_back(part);
    }
    if (!argv.empty() && argv.back().empty()) {
        argv.pop_back(); // the NUL that ends the last argument
    }
    return argv;
}

std::string readCwd(const std::filesystem::path& folder)
{
    std::error_code error;
    std::string cwd = std::filesystem::read_symlink(folder / "cwd", error).string();
    return error ? std::string() : cwd;
}

// The session logs a process holds open: its descriptors that name a ".jsonl" file.
std::vector<std::string> readOpenLogs(const std::filesystem::path& folder)
{
    std::vector<std::string> logs;
    std::error_code error;
    std::filesystem::directory_iterator fds(folder / "fd", error);
    for (; !error && fds != std::filesystem::directory_iterator(); fds.increment(error)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(fds->path(), linkError);
        if (!linkError && target.is_absolute() && target.extension() == ".jsonl") {
            logs.push_back(target.string());
        }
    }
    std::sort(logs.begin(), logs.end());
    logs.erase(std::unique(logs.begin(), logs.end()), logs.end());
    return logs;
}

} // namespace

std::vector<ProcessEntry> readProcessTrees(const std::vector<std::int32_t>& roots, const std::string& root)
{
    const StatsSource source{std::filesystem::path(root)};
    const auto ids = source.processIds();
    if (!ids) {
        return {};
    }
    const BootClock clock;
    const auto folderOf = [&](std::int32_t pid) { return std::filesystem::path(root) / "proc" / std::to_string(pid); };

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
        entry.started = clock.startOf(stat->startTicks);
        // Every process's arguments: an agent started as `exec -a claude …` shows its kind only there.
        entry.argv = readArgv(folderOf(pid));
        byPid[pid] = all.size();
        children[entry.parent].push_back(all.size());
        all.push_back(std::move(entry));
    }

    std::vector<ProcessEntry> found;
    std::set<std::int32_t> seen;
    const auto take = [&](const ProcessEntry& process) {
        ProcessEntry entry = process;
        entry.cwd = readCwd(folderOf(entry.pid));
        if (isAgentProcess(entry)) {
            entry.openLogs = readOpenLogs(folderOf(entry.pid));
        }
        found.push_back(std::move(entry));
    };
    std::deque<std::int32_t> queue(roots.begin(), roots.end());
    while (!queue.empty()) {
        const auto pid = queue.front();
        queue.pop_front();
        const auto at = byPid.find(pid);
        if (pid <= 0 || at == byPid.end() || !seen.insert(pid).second) {
            continue;
        }
        take(all[at->second]);
        for (const auto child : children[pid]) {
            queue.push_back(all[child].pid);
        }
    }
    // Agents outside the panes count too: one may have written the log a pane's agent seems to.
    for (const auto& process : all) {
        if (!seen.contains(process.pid) && isAgentProcess(process)) {
            seen.insert(process.pid);
            take(process);
        }
    }
    return found;
}

std::optional<ProcessEntry> agentAncestor(std::int32_t pid, const std::string& root)
{
    const StatsSource source{std::filesystem::path(root)};
    const BootClock clock;
    constexpr int deepest = 64;
    for (int hop = 0; hop < deepest && pid > 1; ++hop) {
        const auto stat = source.processStat(pid);
        if (!stat) {
            return std::nullopt;
        }
        const auto folder = std::filesystem::path(root) / "proc" / std::to_string(pid);
        ProcessEntry entry{pid, stat->parent, stat->comm, readArgv(folder), clock.startOf(stat->startTicks), {}};
        if (isAgentProcess(entry)) {
            entry.cwd = readCwd(folder);
            return entry;
        }
        pid = stat->parent;
    }
    return std::nullopt;
}

bool processInTree(std::int32_t pid, double started, std::int32_t ancestor, const std::string& root)
{
    const StatsSource source{std::filesystem::path(root)};
    const BootClock clock;
    const auto own = source.processStat(pid);
    // Starts are read in clock ticks against a boot time read anew each time: equal within a few ticks.
    constexpr double sameStart = 0.05;
    if (pid <= 0 || ancestor <= 0 || !own || std::abs(clock.startOf(own->startTicks) - started) >= sameStart) {
        return false;
    }
    constexpr int deepest = 64;
    std::int32_t at = pid;
    for (int hop = 0; hop < deepest && at > 1; ++hop) {
        if (at == ancestor) {
            return true;
        }
        const auto stat = hop == 0 ? own : source.processStat(at);
        if (!stat) {
            return false;
        }
        at = stat->parent;
    }
    return at == ancestor;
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
                                  process->argv, process->started, process->pid, pane.id});
                break;
            }
            for (const auto* child : children[process->pid]) {
                queue.push_back(child);
            }
        }
        if (agents.size() == before && anyAgentName(lowered(pane.command))) {
            // Its processes could not be read: the pane's own word, with no start to judge by.
            agents.push_back({pane.target, pane.path, lowered(pane.command), {}, 0, 0, pane.id});
        }
    }
    return agents;
}

std::vector<PaneAgent> agentProcesses(const std::vector<TmuxPane>& panes, const std::vector<ProcessEntry>& processes)
{
    std::vector<PaneAgent> agents = paneAgents(panes, processes);
    std::set<std::int32_t> listed;
    for (const auto& agent : agents) {
        listed.insert(agent.pid);
    }
    for (const auto& process : processes) {
        if (!listed.contains(process.pid) && isAgentProcess(process)) {
            agents.push_back({{}, process.cwd, agentNamesOf(process), process.argv, process.started, process.pid, {}});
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
                           const std::set<std::string>& agentEnded, const PaneProofs& proofs, double agentsListed,
                           double slack)
{
    // Starts are read to a hundredth of a second and records are stamped to the millisecond by
    // the same clock: an agent that started later than this after a record did not write it.
    const double startedBefore = std::min(slack, 0.05);
    PaneAssignment result;
    std::map<std::string, RunBinding> bindings = bound;
    std::set<std::string> boundSessions;
    for (const auto& [id, binding] : bindings) {
        if (!binding.session.empty()) {
            boundSessions.insert(binding.session);
        }
    }
    const auto runById = [&](const std::string& id) -> const PaneRun* {
        const auto it = std::find_if(runs.begin(), runs.end(), [&](const PaneRun& r) { return r.id == id; });
        return it == runs.end() ? nullptr : &*it;
    };
    const auto agentIndex = [&](std::int32_t pid, double started) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < agents.size(); ++i) {
            if (isSameProcess(agents[i], pid, started)) {
                return i;
            }
        }
        return std::nullopt;
    };
    const auto link = [&](const std::string& id, RunBinding binding) {
        bindings[id] = binding;
        result.linked[id] = std::move(binding);
    };

    // 1. Launches: the first run to write its log in the folder after the launch and its agent.
    const auto agentOf = [&](const PaneLaunch& launch) {
        const auto agent = std::find_if(agents.begin(), agents.end(), [&](const PaneAgent& a) {
            return !a.target.empty() && sessionOfTarget(a.target) == launch.session;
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
        link(candidates[0]->id, RunBinding{launch.session, agent->pid, agent->started, launch.launched});
        boundSessions.insert(launch.session);
    }

    // 2. Hook calls: the agent says which session it writes now; a run it wrote before (a
    // /clear) is no longer its.
    for (const auto& [id, proof] : proofs.hooked) {
        const PaneRun* run = runById(id);
        const auto i = agentIndex(proof.pid, proof.started);
        if (!run || !i || !agentFits(agents[*i], run->agent)) {
            continue;
        }
        const auto own = bindings.find(id);
        if (own != bindings.end() && own->second.pid > 0 && isSameProcess(agents[*i], own->second.pid, own->second.started)) {
            continue;
        }
        std::string session = own != bindings.end() && own->second.pid <= 0 ? own->second.session : std::string();
        for (auto it = bindings.begin(); it != bindings.end();) {
            if (it->first != id && it->second.pid > 0 && isSameProcess(agents[*i], it->second.pid, it->second.started)) {
                // The host's session goes with its agent.
                session = session.empty() ? it->second.session : session;
                result.ended.insert(it->first);
                result.linked.erase(it->first);
                it = bindings.erase(it);
            } else {
                ++it;
            }
        }
        link(id, RunBinding{session, agents[*i].pid, agents[*i].started, 0});
    }

    // 3. Bound runs keep their own agent process while it lives; a session the host started for a
    // run takes the first agent that started in it since.
    std::vector<bool> claimed(agents.size(), false);
    for (auto it = bindings.begin(); it != bindings.end();) {
        const auto& [id, binding] = *it;
        if (binding.pid <= 0) {
            ++it;
            continue;
        }
        const auto i = agentIndex(binding.pid, binding.started);
        if (i && !claimed[*i]) {
            claimed[*i] = true;
            ++it;
        } else {
            result.ended.insert(id);
            result.linked.erase(id);
            it = bindings.erase(it);
        }
    }
    for (auto& [id, binding] : bindings) {
        const PaneRun* run = runById(id);
        if (binding.pid > 0 || !run) {
            continue;
        }
        for (std::size_t i = 0; i < agents.size(); ++i) {
            if (!claimed[i] && !agents[i].target.empty() && sessionOfTarget(agents[i].target) == binding.session &&
                agents[i].pid > 0 && agents[i].started >= binding.since - slack && agentFits(agents[i], run->agent)) {
                claimed[i] = true;
                binding.pid = agents[i].pid;
                binding.started = agents[i].started;
                result.linked[id] = binding;
                break;
            }
        }
    }
    const auto isBound = [&](const std::string& id) { return bindings.contains(id); };
    const auto claim = [&](const PaneRun& run, std::size_t i) {
        claimed[i] = true;
        link(run.id, RunBinding{{}, agents[i].pid, agents[i].started, 0});
    };

    // 4. A log held open by one agent process, and by no other run's. A log held open by agents
    // names its writer among them: no weaker sign gives the run another agent.
    std::set<std::string> heldOpen;
    for (const auto& [id, holders] : proofs.openLogs) {
        const PaneRun* run = runById(id);
        if (!run || isBound(id)) {
            continue;
        }
        std::vector<std::size_t> free;
        bool taken = false;
        for (std::size_t i = 0; i < agents.size(); ++i) {
            if (agents[i].pid > 0 && holders.contains(agents[i].pid) && agentFits(agents[i], run->agent)) {
                taken = taken || claimed[i];
                free.push_back(i);
            }
        }
        if (!free.empty()) {
            heldOpen.insert(id);
        }
        if (!taken && free.size() == 1) {
            claim(*run, free.front());
        }
    }

    // 5. An agent resuming a session by its id.
    for (std::size_t i = 0; i < agents.size(); ++i) {
        const auto resumed = claimed[i] ? std::nullopt : resumedId(agents[i].argv);
        const PaneRun* run = resumed ? runById(*resumed) : nullptr;
        if (run && !isBound(run->id) && agentFits(agents[i], run->agent) && agents[i].pid > 0) {
            claim(*run, i);
        }
    }

    // 6. The folder, where it leaves no choice.
    for (const auto& run : runs) {
        if (isBound(run.id) || heldOpen.contains(run.id) || result.ended.contains(run.id) ||
            agentEnded.contains(run.id) || !run.firstRecord || !(*run.firstRecord < agentsListed)) {
            continue;
        }
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < agents.size(); ++i) {
            const PaneAgent& agent = agents[i];
            if (!claimed[i] && agent.pid > 0 && agent.folder == run.cwd && agentFits(agent, run.agent) &&
                agent.started > 0 && agent.started <= *run.firstRecord + startedBefore) {
                candidates.push_back(i);
            }
        }
        if (candidates.size() != 1) {
            continue;
        }
        // Another run that no live agent holds, written since this agent started, may be its own.
        const double since = agents[candidates.front()].started;
        const bool another = std::any_of(runs.begin(), runs.end(), [&](const PaneRun& other) {
            return other.id != run.id && other.cwd == run.cwd && other.agent == run.agent && !isBound(other.id) &&
                   other.lastWrite > since;
        });
        if (!another) {
            claim(run, candidates.front());
        }
    }

    // Each bound run has the pane its agent runs in, if any.
    for (const auto& [id, binding] : bindings) {
        const auto i = binding.pid > 0 ? agentIndex(binding.pid, binding.started) : std::nullopt;
        if (i && !agents[*i].target.empty() && runById(id)) {
            result.targets[id] = agents[*i].target;
            result.paneIds[id] = agents[*i].paneId;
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

namespace {

// A field the bindings file can hold: no tab, no line end.
bool plainField(std::string_view text)
{
    return text.find_first_of("\t\r\n") == std::string_view::npos;
}

} // namespace

KeptBindings readKeptBindings(std::string_view text)
{
    KeptBindings kept;
    for (const auto line : split(text, '\n', false)) {
        const auto fields = split(line, '\t', true);
        if (!plainField(fields.back())) {
            continue; // a line end of another system: the id would not be the run's
        }
        if (fields.size() == 2 && fields[0] == "ended" && !fields[1].empty()) {
            kept.ended.emplace(fields[1]);
            continue;
        }
        if (fields.size() != 5 || fields[0] != "bound" || fields[4].empty()) {
            continue;
        }
        const std::int32_t pid = readPid(fields[1]);
        double started = 0;
        const auto [end, error] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), started);
        if (pid <= 0 || error != std::errc{} || end != fields[2].data() + fields[2].size() || !std::isfinite(started) ||
            !(started > 0)) {
            continue;
        }
        kept.bound[std::string(fields[4])] = RunBinding{std::string(fields[3]), pid, started, 0};
    }
    return kept;
}

std::string writeKeptBindings(const KeptBindings& kept)
{
    const auto plain = plainField;
    std::string text;
    for (const auto& [id, binding] : kept.bound) {
        if (binding.pid <= 0 || id.empty() || !plain(id) || !plain(binding.session)) {
            continue;
        }
        char started[64];
        const auto written = std::to_chars(started, started + sizeof started, binding.started,
                                           std::chars_format::fixed, 6);
        text += "bound\t" + std::to_string(binding.pid) + "\t" + std::string(started, written.ptr) + "\t" +
                binding.session + "\t" + id + "\n";
    }
    for (const auto& id : kept.ended) {
        if (!id.empty() && plain(id)) {
            text += "ended\t" + id + "\n";
        }
    }
    return text;
}

} // namespace lw
