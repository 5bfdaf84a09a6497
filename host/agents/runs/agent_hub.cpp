#include "host/agents/runs/agent_hub.h"

#include "host/agents/runs/agent_pending.h"
#include "host/agents/runs/run_control.h"
#include "host/agents/runs/run_start.h"
#include "host/machine/terminal_hub.h"
#include "host/machine/tmux.h"
#include "kit/link/link.h"
#include "kit/wire/json_coding.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>

namespace lw {
namespace {

Date systemNow()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Date{static_cast<double>(ns) / 1e9};
}

Date dateOfNanoseconds(std::int64_t ns)
{
    if (ns == unknownMtime) {
        return distantPast;
    }
    return Date{static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9};
}

std::int64_t nanosecondsOf(Date date)
{
    return static_cast<std::int64_t>(std::llround(date.seconds * 1e9));
}

struct Entry
{
    std::filesystem::path path;
    std::int64_t mtime = unknownMtime;
};

// The entries of a folder with their modification times; nothing when it cannot be listed. When
// the host itself ran short (no descriptor or memory left) `unreadable` gets the reason: the
// folder's runs are then unknown, not gone. A folder that can't be listed for its own sake (no
// permission, a loop of links) counts as empty, as it will the next time.
std::vector<Entry> listFolder(const std::filesystem::path& folder, std::string* unreadable)
{
    std::vector<Entry> entries;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    const auto note = [&] {
        if (unreadable && (error == std::errc::too_many_files_open ||
                           error == std::errc::too_many_files_open_in_system ||
                           error == std::errc::not_enough_memory || error == std::errc::no_buffer_space)) {
            *unreadable = error.message();
        }
    };
    if (error) {
        note();
        return entries;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            note();
            break;
        }
        entries.push_back({it->path(), modificationNanoseconds(it->path())});
    }
    return entries;
}

bool isLog(const std::filesystem::path& path)
{
    return path.extension() == ".jsonl";
}

} // namespace

std::int64_t modificationNanoseconds(const std::filesystem::path& file)
{
    struct stat info{};
    if (::stat(file.c_str(), &info) != 0) {
        return unknownMtime;
    }
    // Past the year 2262 the nanoseconds no longer fit: such a date (a file touched with a wrong
    // clock) reads as the latest time there is, which keeps it later than every cut-off instead of
    // wrapping into the past.
    constexpr std::int64_t perSecond = 1'000'000'000;
    constexpr std::int64_t lastSecond = INT64_MAX / perSecond - 1;
    const auto seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    if (seconds > lastSecond) {
        return lastSecond * perSecond;
    }
    if (seconds < -lastSecond) {
        return -lastSecond * perSecond;
    }
    return seconds * perSecond + info.st_mtim.tv_nsec;
}

std::string sessionIdOf(const std::filesystem::path& file, AgentKind agent)
{
    auto name = file.stem().string();
    if (agent == AgentKind::codex && name.size() >= 37) {
        name = name.substr(name.size() - 36);
    }
    return name;
}

std::vector<TrackedLog> discoverTranscripts(const std::string& home, std::int64_t cutoffNs, Date now,
                                            std::string* unreadable)
{
    std::vector<std::pair<TrackedLog, std::int64_t>> found;
    const auto later = [cutoffNs](std::int64_t mtime) { return mtime != unknownMtime && mtime > cutoffNs; };

    for (const auto& project : listFolder(std::filesystem::path(home) / ".claude" / "projects", unreadable)) {
        if (project.mtime != unknownMtime && project.mtime <= cutoffNs) {
            continue;
        }
        for (const auto& log : listFolder(project.path, unreadable)) {
            if (isLog(log.path) && later(log.mtime)) {
                found.push_back({{log.path, AgentKind::claude}, log.mtime});
            }
        }
    }

    // The local calendar day of now and the two before, each counted at its noon so a change of
    // daylight-saving time never skips or repeats a day.
    const auto seconds = static_cast<std::time_t>(std::floor(now.seconds));
    std::tm today{};
    if (::localtime_r(&seconds, &today) != nullptr) {
        for (int back = 0; back < 3; ++back) {
            std::tm day = today;
            day.tm_hour = 12;
            day.tm_min = 0;
            day.tm_sec = 0;
            day.tm_isdst = -1;
            day.tm_mday -= back;
            const auto noon = std::mktime(&day);
            std::tm local{};
            if (noon == -1 || ::localtime_r(&noon, &local) == nullptr) {
                continue;
            }
            char folder[32];
            std::snprintf(folder, sizeof folder, "%04d/%02d/%02d", local.tm_year + 1900, local.tm_mon + 1,
                          local.tm_mday);
            for (const auto& log :
                 listFolder(std::filesystem::path(home) / ".codex" / "sessions" / folder, unreadable)) {
                if (isLog(log.path) && later(log.mtime)) {
                    found.push_back({{log.path, AgentKind::codex}, log.mtime});
                }
            }
        }
    }

    for (auto& [log, mtime] : found) {
        mtime = modificationNanoseconds(log.file); // read again: the order is the files' now
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<TrackedLog> logs;
    for (std::size_t i = 0; i < found.size() && i < LocalAgentHub::maxTracked; ++i) {
        logs.push_back(std::move(found[i].first));
    }
    return logs;
}

Run::State runState(const StateInputs& in)
{
    if (in.pending) {
        return Run::State::needsYou;
    }
    if (in.interruptedOrError && !in.lastIsUser) {
        return Run::State::failed;
    }
    if (in.openTool && in.age < 600 && !in.agentEnded) {
        return Run::State::working;
    }
    if (in.age < 12 && !in.agentEnded && (in.lastIsUser || in.lastAssistantStop == "tool_use")) {
        return Run::State::working;
    }
    if (in.age > 21'600) {
        return Run::State::done;
    }
    return in.editedFiles ? Run::State::review : Run::State::idle;
}

int runRank(Run::State state)
{
    switch (state) {
    case Run::State::needsYou: return 0;
    case Run::State::working: return 1;
    case Run::State::review: return 2;
    case Run::State::idle: return 3;
    case Run::State::failed: return 4;
    case Run::State::done: return 5;
    }
    return 6;
}

void sortRuns(std::vector<Run>& runs)
{
    std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
        const auto ra = runRank(a.state);
        const auto rb = runRank(b.state);
        return ra != rb ? ra < rb : a.updated.seconds > b.updated.seconds;
    });
}

std::string activityLine(std::string_view text)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty()) {
            return firstCharacters(line, 140);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

std::string modelDisplayName(const std::string& model)
{
    if (!model.starts_with("claude-")) {
        return model;
    }
    std::vector<std::string> parts;
    std::string_view rest = std::string_view(model).substr(7);
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = rest.find('-', start);
        const auto part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool dateStamp =
            part.size() >= 6 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!part.empty() && !dateStamp) {
            parts.emplace_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    if (parts.empty()) {
        return model;
    }
    std::string out = parts[0];
    if (out[0] >= 'a' && out[0] <= 'z') {
        out[0] = static_cast<char>(out[0] - 32);
    }
    for (std::size_t i = 1; i < parts.size(); ++i) {
        out += i == 1 ? " " : ".";
        out += parts[i];
    }
    return out;
}

std::vector<Step> stepsAfter(const std::vector<Step>& steps, const std::optional<std::string>& after,
                             std::size_t frameBudget)
{
    std::size_t from = steps.size() > 400 ? steps.size() - 400 : 0;
    if (after) {
        const auto it = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.id == *after; });
        if (it != steps.end()) {
            const auto i = static_cast<std::size_t>(it - steps.begin());
            from = i > 8 ? i - 8 : 0;
        }
    }
    if (frameBudget == 0) {
        // One sealed frame, less room for the reply's envelope (kind, id, packet header).
        frameBudget = Link::maxFrame - crypto::tagSize - 4096;
    }
    // Drop the oldest until the steps' JSON (each plus a separator) fits.
    std::vector<std::size_t> sizes;
    std::size_t total = 0;
    for (std::size_t i = from; i < steps.size(); ++i) {
        sizes.push_back(json::encode(steps[i]).size() + 1);
        total += sizes.back();
    }
    std::size_t dropped = 0;
    while (total > frameBudget && dropped < sizes.size()) {
        total -= sizes[dropped++];
    }
    return {steps.begin() + static_cast<std::ptrdiff_t>(from + dropped), steps.end()};
}

std::shared_ptr<LocalAgentHub> LocalAgentHub::make()
{
    return make(Options{});
}

std::shared_ptr<LocalAgentHub> LocalAgentHub::make(Options options)
{
    return std::make_shared<LocalAgentHub>(std::move(options));
}

LocalAgentHub::LocalAgentHub(Options options)
    : m_options([&] {
          if (options.home.empty()) {
              options.home = expandPath("~");
          }
          if (!options.now) {
              options.now = systemNow;
          }
          if (!options.runner) {
              options.runner = Shell::run;
          }
          if (!options.loginShell) {
              options.loginShell = loginShell;
          }
          if (!options.processes) {
              options.processes = [](const std::vector<std::int32_t>& roots) { return readProcessTrees(roots); };
          }
          if (!options.sleep) {
              options.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
          }
          return std::move(options);
      }()),
      m_git(m_options.runner),
      m_repositories(m_options.home, [this](const std::string& folder) { return m_git.repoSummary(folder); }),
      m_hooks(m_options.hooks),
      m_published(std::make_shared<const std::vector<Run>>())
{
    m_discarded = readDiscardedRuns(discardedRunsFile());
    // Bindings from before a restart: the first pass keeps only those whose process is the same.
    if (const auto file = bindingsFile(); !file.empty()) {
        // None kept yet, or unreadable: every run proves its agent anew.
        auto kept = readKeptBindings(readSmallFile(file));
        m_bound = std::move(kept.bound);
        m_agentEnded = std::move(kept.ended);
        m_keptBindings = writeKeptBindings({m_bound, m_agentEnded});
    }
}

std::filesystem::path LocalAgentHub::bindingsFile() const
{
    if (!m_options.bindingsFile.empty()) {
        return m_options.bindingsFile;
    }
    if (!m_options.hooks.socketPath.empty()) {
        return m_options.hooks.socketPath.parent_path() / "run-bindings";
    }
    try {
        return appFolderPath() / "run-bindings";
    } catch (const FileError&) {
        return {}; // no home folder: nothing is kept
    }
}

void LocalAgentHub::keepBindings()
{
    std::string text = writeKeptBindings({m_bound, m_agentEnded});
    if (text == m_keptBindings) {
        return;
    }
    const auto file = bindingsFile();
    if (file.empty()) {
        return;
    }
    try {
        writeFileAtomically(file, text, 0600);
        m_keptBindings = std::move(text);
    } catch (const FileError& error) {
        // Tried again at the next change. Until then a restart proves the agents anew: a run may
        // go without its pane for a while, never into another's.
        std::fprintf(stderr, "Lanternwick: Couldn't keep which agent each run is: %s\n", error.what());
        m_keptBindings = std::move(text);
    }
}

std::filesystem::path LocalAgentHub::discardedRunsFile() const
{
    if (!m_options.discardedFile.empty()) {
        return m_options.discardedFile;
    }
    if (!m_options.hooks.socketPath.empty()) {
        return m_options.hooks.socketPath.parent_path() / "discarded-runs";
    }
    try {
        return appFolderPath() / "discarded-runs";
    } catch (const FileError&) {
        return {}; // no home folder: nothing is kept
    }
}

LocalAgentHub::~LocalAgentHub()
{
    if (m_timer) {
        m_timer->cancel();
    }
}

void LocalAgentHub::setCallbacks(Callbacks callbacks)
{
    m_onChange = callbacks.onChange;
    m_onNeedsYou = callbacks.onNeedsYou;
    m_callbacks = std::move(callbacks);
}

void LocalAgentHub::start()
{
    const std::weak_ptr<LocalAgentHub> weak = weak_from_this();
    m_hooks.setOnRequest([weak](std::string event, nlohmann::json payload, HookResponder respond) {
        const auto hub = weak.lock();
        if (!hub) {
            return; // the responder closes the connection without an answer when dropped
        }
        hub->m_queue.async([weak, event = std::move(event), payload = std::move(payload), respond] {
            if (const auto self = weak.lock()) {
                self->handleHook(event, payload, respond);
            }
        });
    });
    (void)m_hooks.start(); // without the socket the agents ask in their own terminals
    const auto pass = [weak] {
        if (const auto self = weak.lock()) {
            self->refresh();
        }
    };
    // The first pass is queued here rather than by the timer, so that anything queued after
    // start() returns sees its result.
    m_queue.async(pass);
    m_timer = std::make_unique<Timer>(m_queue, m_options.interval, pass, m_options.interval);
}

Queue& LocalAgentHub::queue()
{
    return m_queue;
}

std::int64_t LocalAgentHub::nowNanoseconds() const
{
    return nanosecondsOf(m_options.now());
}

void LocalAgentHub::scanTmuxPanes()
{
    // Before the listing: a log record stamped before this moment was written by a process alive
    // then, which the listing shows unless it has ended.
    m_agentsListed = systemNow().seconds;
    m_scanSoon = false;
    const auto result = m_options.runner("tmux", Tmux::withOptions({"list-panes", "-a", "-F", std::string(paneListFormat)}),
                         std::chrono::seconds{4}, Shell::Options{});
    m_panes = parsePaneList(result.out);
    std::vector<std::int32_t> roots;
    for (const auto& pane : m_panes) {
        if (pane.pid > 0) {
            roots.push_back(pane.pid);
        }
    }
    const auto processes = m_options.processes(roots);
    m_agents = agentProcesses(m_panes, processes);
    m_openLogs.clear();
    for (const auto& process : processes) {
        for (const auto& log : process.openLogs) {
            m_openLogs[log].insert(process.pid);
        }
    }
}

void LocalAgentHub::assignRunPanes(bool panesFresh)
{
    if (panesFresh) {
        // A session that no longer exists waits for no agent: its name may be taken again. A
        // bound agent's end is seen below, from the processes.
        std::set<std::string> sessions;
        for (const auto& pane : m_panes) {
            sessions.insert(sessionOfTarget(pane.target));
        }
        std::erase_if(m_bound, [&](const auto& entry) {
            return entry.second.pid <= 0 && !sessions.contains(entry.second.session);
        });
        std::erase_if(m_launches, [&](const PaneLaunch& launch) { return !sessions.contains(launch.session); });
    }
    std::vector<PaneRun> runs;
    for (const auto& [id, reader] : m_transcripts) {
        if (reader->isSidechainOnly || reader->cwd.empty() || m_discarded.contains(id)) {
            continue;
        }
        runs.push_back({id, reader->agent, reader->cwd,
                        reader->started ? std::optional<double>(reader->started->seconds) : std::nullopt,
                        reader->fileModified.seconds});
    }
    PaneProofs proofs;
    for (const auto& [id, proof] : m_hookProofs) {
        proofs.hooked[id] = proof;
    }
    if (!m_openLogs.empty()) {
        for (const auto& [id, reader] : m_transcripts) {
            std::error_code error;
            const auto file = std::filesystem::weakly_canonical(reader->file, error);
            const auto holders = error ? m_openLogs.end() : m_openLogs.find(file.string());
            if (holders != m_openLogs.end()) {
                proofs.openLogs[id] = holders->second;
            }
        }
    }
    auto assignment = assignPanes(runs, m_agents, m_bound, m_launches, m_agentEnded, proofs, m_agentsListed);
    // The binding ends with its agent; the run takes no pane by folder from now on.
    for (const auto& id : assignment.ended) {
        m_bound.erase(id);
        m_agentEnded.insert(id);
    }
    for (const auto& [id, binding] : assignment.linked) {
        m_bound[id] = binding;
        m_agentEnded.erase(id);
        // Captured under a name of its own: clang 14 cannot capture a structured binding.
        std::erase_if(m_launches,
                      [&session = binding.session](const PaneLaunch& launch) { return launch.session == session; });
    }
    // A hook's word is spent once its run is bound to that agent, or once the agent has gone.
    std::erase_if(m_hookProofs, [&](const auto& entry) {
        const auto bound = m_bound.find(entry.first);
        const bool spent = bound != m_bound.end() && bound->second.pid == entry.second.pid;
        const bool gone = panesFresh && std::none_of(m_agents.begin(), m_agents.end(), [&](const PaneAgent& agent) {
                              return isSameProcess(agent, entry.second.pid, entry.second.started);
                          });
        return spent || gone;
    });
    std::erase_if(m_agentEnded, [&](const std::string& id) { return !m_transcripts.contains(id); });
    std::erase_if(m_launchReturned, [&](const std::string& id) { return !m_transcripts.contains(id); });
    // What was seen in a pane says nothing about the run's new one.
    for (const auto& [id, target] : m_targets) {
        const auto now = assignment.targets.find(id);
        if (now == assignment.targets.end() || now->second != target) {
            m_promptSeen.erase(id);
        }
    }
    m_targets = std::move(assignment.targets);
    m_paneIds = std::move(assignment.paneIds);
    keepBindings();
}

void LocalAgentHub::noteLaunch(const std::string& session, const std::string& folder, double launched)
{
    std::erase_if(m_launches, [&](const PaneLaunch& launch) { return launch.session == session; });
    m_launches.push_back({session, folder, launched});
}

void LocalAgentHub::bindSession(const std::string& runId, const std::string& session, double since)
{
    std::erase_if(m_bound, [&](const auto& entry) { return entry.second.session == session; });
    m_bound[runId] = RunBinding{session, 0, 0, since};
    m_agentEnded.erase(runId);
}

void LocalAgentHub::noteHookCaller(const std::string& session, std::int32_t peerPid)
{
    if (session.empty() || peerPid <= 0) {
        return;
    }
    const auto agent = agentAncestor(peerPid);
    if (!agent) {
        return; // a call from no agent (a test, a script) proves nothing
    }
    // The agent's latest word: a session it named before (a /clear since) is no longer its.
    std::erase_if(m_hookProofs, [&](const auto& entry) { return entry.second.pid == agent->pid; });
    m_hookProofs[session] = AgentProof{agent->pid, agent->started};
    const auto bound = m_bound.find(session);
    const bool known = bound != m_bound.end() && bound->second.pid == agent->pid;
    if (!known && std::none_of(m_agents.begin(), m_agents.end(), [&](const PaneAgent& a) {
            return isSameProcess(a, agent->pid, agent->started);
        })) {
        m_scanSoon = true;
    }
}

bool LocalAgentHub::agentMayLive(const std::string& runId) const
{
    if (m_bound.contains(runId)) {
        return true;
    }
    if (m_agentEnded.contains(runId)) {
        return false;
    }
    const auto reader = m_transcripts.find(runId);
    if (reader == m_transcripts.end()) {
        return false;
    }
    std::set<std::int32_t> others;
    for (const auto& [id, binding] : m_bound) {
        others.insert(binding.pid);
    }
    // Unbound: any live agent of its folder and kind that no other run has and that started
    // before the log's last write may be the one writing it.
    const double lastWrite = reader->second->fileModified.seconds;
    return std::any_of(m_agents.begin(), m_agents.end(), [&](const PaneAgent& agent) {
        return agent.pid > 0 && !others.contains(agent.pid) && agent.folder == reader->second->cwd &&
               agentNameMatches(agent.names, reader->second->agent) && agent.started <= lastWrite;
    });
}

std::optional<std::string> LocalAgentHub::ownPane(const std::string& runId, std::string& refusal)
{
    struct Looked
    {
        std::optional<std::string> paneId;
        std::optional<RunBinding> binding;
    };
    const auto looked = m_queue.sync([&] {
        Looked l;
        if (const auto pane = m_paneIds.find(runId); pane != m_paneIds.end()) {
            l.paneId = pane->second;
        }
        if (const auto bound = m_bound.find(runId); bound != m_bound.end()) {
            l.binding = bound->second;
        }
        return l;
    });
    const auto exact = looked.paneId ? Tmux::paneIdTarget(*looked.paneId) : std::nullopt;
    if (!exact || !looked.binding || looked.binding->pid <= 0) {
        refusal = runNotInTerminal;
        return std::nullopt;
    }
    // The pane's process now, and the agent's place under it: an agent that ended, or a pane
    // that now runs something else, gets nothing.
    const auto shown = m_options.runner("tmux", Tmux::withOptions({"display-message", "-p", "-t", *exact, "#{pane_pid}"}),
                                        std::chrono::seconds{3}, Shell::Options{});
    std::int32_t panePid = 0;
    const std::string text = shown.out.substr(0, shown.out.find('\n'));
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), panePid);
    if (shown.status != 0 || error != std::errc{} || end != text.data() + text.size() ||
        !processInTree(looked.binding->pid, looked.binding->started, panePid)) {
        refusal = runSentence::agentGone;
        return std::nullopt;
    }
    return exact;
}

void LocalAgentHub::followHookTranscript(const nlohmann::json& payload)
{
    const std::string session = hookSession(payload);
    if (session.empty() || m_transcripts.contains(session) || !payload.is_object()) {
        return;
    }
    const auto given = payload.find("transcript_path");
    if (given == payload.end() || !given->is_string()) {
        return;
    }
    // Only a log in the folders the hub reads anyway: the hook input is the agent's word.
    const std::filesystem::path file = std::filesystem::path(given->get<std::string>()).lexically_normal();
    if (!file.is_absolute() || file.extension() != ".jsonl") {
        return;
    }
    const auto under = [&](const std::filesystem::path& root) {
        const auto relative = file.lexically_relative(root);
        return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
    };
    const std::filesystem::path home(m_options.home);
    std::optional<AgentKind> agent;
    if (under(home / ".claude" / "projects")) {
        agent = AgentKind::claude;
    } else if (under(home / ".codex" / "sessions")) {
        agent = AgentKind::codex;
    }
    if (!agent || sessionIdOf(file, *agent) != session) {
        return;
    }
    const TrackedLog log{file, *agent};
    if (std::find(m_hookLogs.begin(), m_hookLogs.end(), log) == m_hookLogs.end()) {
        m_hookLogs.push_back(log);
        if (m_hookLogs.size() > maxTracked) {
            m_hookLogs.erase(m_hookLogs.begin());
        }
    }
}

void LocalAgentHub::refresh()
{
    ++m_tick;
    const bool panesFresh = m_tick % 3 == 1 || m_scanSoon;
    if (panesFresh) {
        scanTmuxPanes();
    }
    const Date now = m_options.now();
    const std::int64_t cutoffNs = nanosecondsOf(now) - windowSeconds * 1'000'000'000;
    if (m_tick % 10 == 1 || m_tracked.empty()) {
        std::string unreadable;
        auto found = discoverTranscripts(m_options.home, cutoffNs, now, &unreadable);
        if (!unreadable.empty()) {
            // The runs are unknown, not gone: the last ones read stay, and the runs call says why
            // until a look succeeds.
            m_runsUnreadable = std::move(unreadable);
            return;
        }
        m_runsUnreadable.reset();
        m_tracked = std::move(found);
    }
    // Logs a hook call named are followed before discovery would come to them.
    std::erase_if(m_hookLogs, [&](const TrackedLog& log) {
        const auto mtime = modificationNanoseconds(log.file);
        return mtime != unknownMtime && mtime < cutoffNs;
    });
    for (const auto& log : m_hookLogs) {
        if (std::find(m_tracked.begin(), m_tracked.end(), log) == m_tracked.end() &&
            modificationNanoseconds(log.file) != unknownMtime) {
            m_tracked.push_back(log);
        }
    }

    bool changed = false;
    std::set<std::filesystem::path> trackedFiles;
    for (const auto& log : m_tracked) {
        trackedFiles.insert(log.file);
        const auto id = sessionIdOf(log.file, log.agent);
        auto& reader = m_transcripts[id];
        if (!reader) {
            reader = std::make_unique<TranscriptState>(id, log.agent, log.file);
        }
        const auto mtime = modificationNanoseconds(log.file);
        const auto known = m_mtimes.find(id);
        if (known != m_mtimes.end() && known->second == mtime && reader->offset != 0) {
            continue;
        }
        m_mtimes[id] = mtime;
        reader->fileModified = dateOfNanoseconds(mtime);
        changed = reader->readNew() || changed;
    }

    for (auto it = m_transcripts.begin(); it != m_transcripts.end();) {
        const auto mtime = m_mtimes.find(it->first);
        const bool old = mtime == m_mtimes.end() || mtime->second == unknownMtime || mtime->second < cutoffNs;
        if (!trackedFiles.contains(it->second->file) || old) {
            m_runs.erase(it->first);
            m_mtimes.erase(it->first);
            it = m_transcripts.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }

    // A run that began after the last look at the processes is judged on a fresh one: its own
    // agent may have started since. Also in a pass that looked at them first: a log read in this
    // very pass (a record stamped when it was read) began after that look.
    const double realNow = systemNow().seconds;
    const bool begunSinceListed =
        std::any_of(m_transcripts.begin(), m_transcripts.end(), [&](const auto& entry) {
            const auto& started = entry.second->started;
            return started && started->seconds >= m_agentsListed && started->seconds <= realNow &&
                   !m_bound.contains(entry.first) && !m_agentEnded.contains(entry.first);
        });
    if (begunSinceListed) {
        scanTmuxPanes();
    }
    assignRunPanes(panesFresh || begunSinceListed);
    for (auto& [id, reader] : m_transcripts) {
        if (reader->isSidechainOnly || reader->cwd.empty() || m_discarded.contains(id)) {
            continue;
        }
        auto run = buildRun(*reader, now);
        const auto stored = m_runs.find(id);
        if (stored != m_runs.end() && stored->second == run) {
            continue;
        }
        changed = true;
        // A request that replaces one the agent stopped waiting for (a hold that timed out), or
        // one answered by keys that left the prompt up, is new to the user.
        const bool replacesSettled = stored != m_runs.end() && stored->second.pending &&
                                     (m_timedOut.contains(stored->second.pending->id) ||
                                      m_answeredPending.contains(stored->second.pending->id));
        const bool announce =
            run.state == Run::State::needsYou && run.pending &&
            (stored == m_runs.end() || stored->second.state != Run::State::needsYou || replacesSettled) &&
            !m_notified.contains(run.pending->id);
        m_runs[id] = run;
        if (announce) {
            m_notified.insert(run.pending->id);
            if (m_onNeedsYou) {
                m_onNeedsYou(run);
            }
        }
    }

    if (changed) {
        auto sorted = sortedRunsHere();
        publish(sorted);
        if (m_onChange) {
            m_onChange(std::move(sorted));
        }
    }
}

Run LocalAgentHub::buildRun(TranscriptState& reader, Date now)
{
    const double age = now.seconds - reader.fileModified.seconds;
    Run run;
    if (const auto target = m_targets.find(reader.id); target != m_targets.end()) {
        run.tmux = target->second;
    }
    // A request held from the agent's hook comes first; the screen is looked at only without one.
    run.pending = heldPending(reader.id);
    if (!run.pending && run.tmux) {
        run.pending = screenPrompt(reader, *run.tmux, age);
    }
    const auto open = reader.lastOpenTool();
    if (!open) {
        m_promptSeen.erase(reader.id);
    }

    run.state = runState({.pending = run.pending.has_value(),
                          .interruptedOrError = reader.interruptedOrError,
                          .lastIsUser = reader.lastIsUser,
                          .openTool = open.has_value(),
                          .age = age,
                          .lastAssistantStop = reader.lastAssistantStop,
                          .editedFiles = !reader.editedFiles.empty(),
                          .agentEnded = m_agentEnded.contains(reader.id) && !run.tmux});

    switch (run.state) {
    case Run::State::working:
        if (open) {
            run.activity = open->step.title;
        } else if (!reader.steps.empty()) {
            run.activity =
                reader.steps.back().kind == Step::Kind::thinking ? std::string("Thinking") : reader.steps.back().title;
        }
        break;
    case Run::State::idle:
    case Run::State::review:
        if (reader.lastAssistantText) {
            run.activity = activityLine(*reader.lastAssistantText);
        }
        break;
    default:
        break;
    }

    run.id = reader.id;
    run.agent = reader.agent;
    run.repo = lastComponent(reader.cwd);
    run.title = reader.title.empty() ? run.repo : reader.title;
    run.path = reader.cwd;
    run.branch = reader.branch;
    if (reader.model) {
        run.model = modelDisplayName(*reader.model);
    }
    run.started = reader.started.value_or(reader.fileModified);
    run.updated = reader.updated.seconds > reader.fileModified.seconds ? reader.updated : reader.fileModified;
    run.tokens = reader.tokens;
    run.filesChanged = static_cast<std::int64_t>(reader.editedFiles.size());
    run.added = reader.added;
    run.removed = reader.removed;
    return run;
}

std::optional<Pending> LocalAgentHub::screenPrompt(const TranscriptState& reader, const std::string& target,
                                                   double age)
{
    const auto open = reader.lastOpenTool();
    if (!open || !(age > m_options.screenQuiet)) {
        return std::nullopt;
    }
    // Keys were just typed: the agent gets a pass to take the prompt down before it is looked at.
    if (const auto held = m_screenHeld.find(reader.id); held != m_screenHeld.end()) {
        if (m_tick <= held->second) {
            return std::nullopt;
        }
        m_screenHeld.erase(held);
    }
    const std::string id = screenPromptId(open->id);
    // By the pane's id: a session name may read as another session's id ("$1").
    const auto paneId = m_paneIds.find(reader.id);
    const auto exact = paneId == m_paneIds.end() ? std::nullopt : Tmux::paneIdTarget(paneId->second);
    if (!exact || target.empty()) {
        return std::nullopt;
    }
    const auto seen = m_promptSeen.find(reader.id);
    const bool known = seen != m_promptSeen.end() && seen->second.id == id;
    auto pending = known ? seen->second : pendingFromTerminal(id, open->name, open->input, reader, m_options.now());
    // Looked at again every pass, also once the prompt is known: a prompt answered at the
    // computer is gone from the phone within a pass, long before the call's result is logged.
    // Offered only as an answer would find it, so no prompt is shown that no answer can reach.
    const auto capture = capturePrompt(*exact, pending);
    if (capture.status != 0 || !captureShowsPrompt(capture.out, pending)) {
        m_promptSeen.erase(reader.id);
        return std::nullopt;
    }
    if (!known) {
        m_promptSeen[reader.id] = pending;
    }
    return pending;
}

Shell::Result LocalAgentHub::capturePrompt(const std::string& exactTarget, const Pending& pending) const
{
    return m_options.runner("tmux",
                            Tmux::withOptions({"capture-pane", "-p", "-t", exactTarget, "-S",
                                               "-" + std::to_string(promptCaptureHistory(pending))}),
                            std::chrono::seconds{3}, Shell::Options{});
}

bool LocalAgentHub::offeredCallStillOpen(const std::string& runId, const std::string& pendingId)
{
    const auto reader = m_transcripts.find(runId);
    if (reader == m_transcripts.end()) {
        return false;
    }
    // What the agent logged since the last pass: the call's result, a new call.
    (void)reader->second->readNew();
    const auto open = reader->second->lastOpenTool();
    if (!open) {
        return false;
    }
    // The ids screenPromptId() gives the call: its own, or its own, "-" and a number.
    const std::string& call = open->id;
    if (pendingId == call) {
        return true;
    }
    const std::string_view rest = std::string_view(pendingId).substr(std::min(pendingId.size(), call.size() + 1));
    return pendingId.size() > call.size() + 1 && pendingId.starts_with(call) && pendingId[call.size()] == '-' &&
           rest.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string LocalAgentHub::screenPromptId(const std::string& callId) const
{
    std::string id = callId;
    for (int again = 2; m_answeredPending.contains(id); ++again) {
        id = callId + "-" + std::to_string(again);
    }
    return id;
}

std::vector<Run> LocalAgentHub::sortedRunsHere() const
{
    std::vector<Run> runs;
    runs.reserve(m_runs.size());
    for (const auto& [id, run] : m_runs) {
        runs.push_back(run);
    }
    sortRuns(runs);
    return runs;
}

void LocalAgentHub::publish(std::vector<Run> sorted)
{
    auto copy = std::make_shared<const std::vector<Run>>(std::move(sorted));
    const std::lock_guard lock(m_publishedMutex);
    m_published = std::move(copy);
}

std::shared_ptr<const std::vector<Run>> LocalAgentHub::publishedRuns() const
{
    const std::lock_guard lock(m_publishedMutex);
    return m_published;
}

std::filesystem::path LocalAgentHub::hookSocketPath() const
{
    return m_hooks.socketPath();
}

std::vector<Run> LocalAgentHub::sortedRuns()
{
    return sortedRunsHere();
}

std::vector<Step> LocalAgentHub::steps(const std::string& runId, const std::optional<std::string>& after)
{
    const auto reader = m_transcripts.find(runId);
    if (!m_runs.contains(runId) || reader == m_transcripts.end()) {
        return {};
    }
    return stepsAfter(reader->second->steps, after);
}

std::optional<Run> LocalAgentHub::runByID(const std::string& runId)
{
    const auto it = m_runs.find(runId);
    if (it == m_runs.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::string> LocalAgentHub::tmuxTarget(const std::string& runId)
{
    const auto it = m_runs.find(runId);
    if (it == m_runs.end()) {
        return std::nullopt;
    }
    return it->second.tmux;
}

std::vector<Repo> LocalAgentHub::repos()
{
    const auto folders = m_queue.sync([this] {
        std::vector<std::string> paths;
        for (const auto& run : sortedRunsHere()) {
            paths.push_back(run.path);
        }
        return paths;
    });
    return m_repositories.list(folders);
}

} // namespace lw
