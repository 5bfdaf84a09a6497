#include "host/agents/runs/run_start.h"

#include "host/agents/runs/agent_hub.h"
#include "host/machine/shell_reply.h"
#include "host/machine/tmux.h"
#include "platform/open_under.h"
#include "platform/shell_quote.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace lw {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t sessionSlugCharacters = 24;
constexpr std::size_t resumeIdCharacters = 6;
constexpr std::size_t titleCharacters = 80;
constexpr std::size_t maxFileNameBytes = 255;
constexpr std::size_t maxExtensionBytes = 32;
// More copies of one name in one second than a phone ever sends: past this the file is skipped.
constexpr int maxCopies = 1000;
constexpr auto lookInterval = 500ms;
constexpr int looks = 20;
constexpr double newRunWindowSeconds = 30;
// The kernel takes no single argument of this many bytes or more (MAX_ARG_STRLEN).
constexpr std::size_t maxArgumentBytes = 131'072;

// The longest prefix of `text` with at most `bytes` bytes that does not end inside a UTF-8
// character (a character has at most four bytes, so at most three are given back).
std::string_view cutToBytes(std::string_view text, std::size_t bytes)
{
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) {
        --end;
    }
    return text.substr(0, (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 ? bytes : end);
}

bool writeAll(int fd, const Data& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Writes `text` to a new file readable by this user only, in the temporary folder; its path, or
// nothing when it could not be written whole.
std::optional<std::string> writePrivateFile(std::string_view text)
{
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    std::string path = (error ? std::filesystem::path("/tmp") : folder) / "lwk-prompt-XXXXXX";
    UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC)); // mode 0600
    if (!fd) {
        return std::nullopt;
    }
    if (!writeAll(fd.get(), Data(text.begin(), text.end())) || fd.close() != 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return path;
}

} // namespace

bool validModelName(std::string_view model)
{
    if (model.empty() || model.front() == '-') {
        return false;
    }
    constexpr std::string_view punctuation = "._:/@+-";
    for (const char c : model) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && punctuation.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> agentCommand(AgentKind agent, const std::optional<std::string>& resume,
                                      const std::optional<std::string>& model, const std::string& prompt)
{
    std::vector<std::string> command;
    switch (agent) {
    case AgentKind::claude:
        command = {"claude"};
        if (resume) {
            command.insert(command.end(), {"--resume", *resume});
        }
        if (model) {
            command.insert(command.end(), {"--model", *model});
        }
        command.insert(command.end(), {"--", prompt});
        break;
    case AgentKind::codex:
        command = {"codex"};
        if (resume) {
            command.insert(command.end(), {"resume", *resume});
        }
        if (model) {
            command.insert(command.end(), {"-m", *model});
        }
        command.insert(command.end(), {"--", prompt});
        break;
    case AgentKind::gemini:
        command = {"gemini"};
        if (model) {
            command.insert(command.end(), {"-m", *model});
        }
        command.push_back("--prompt-interactive=" + prompt);
        break;
    case AgentKind::aider:
        command = {"aider"};
        if (model) {
            command.insert(command.end(), {"--model", *model});
        }
        command.push_back("--message=" + prompt);
        break;
    }
    return command;
}

namespace {

void appendQuoted(std::string& text, std::string_view element)
{
    if (!text.empty()) {
        text += ' ';
    }
    text += shellQuote(element);
}

// Reads the last argument from the file named first, removes the file, then runs the rest with
// it. "x" keeps the file's trailing line feeds, which $(…) would drop.
constexpr std::string_view readLastArgument =
    "f=$1; shift; p=$(cat -- \"$f\" && printf x); s=$?; rm -f -- \"$f\"; "
    "[ \"$s\" -eq 0 ] || exit 1; exec \"$@\" \"${p%x}\"";

} // namespace

std::string agentShellText(const std::vector<std::string>& command, const std::string& shell,
                           const std::optional<std::string>& lastArgumentFile)
{
    std::string text;
    if (lastArgumentFile && !command.empty()) {
        for (const std::string_view element : {std::string_view("/bin/sh"), std::string_view("-c"), readLastArgument,
                                               std::string_view("sh"), std::string_view(*lastArgumentFile)}) {
            appendQuoted(text, element);
        }
        for (std::size_t i = 0; i + 1 < command.size(); ++i) {
            appendQuoted(text, command[i]);
        }
    } else {
        for (const std::string& element : command) {
            appendQuoted(text, element);
        }
    }
    return text + "; exec " + shell + " -l";
}

std::vector<std::string> agentSessionArguments(const std::string& session, const std::string& folder,
                                               const std::string& shell, const std::vector<std::string>& command,
                                               const std::optional<std::string>& lastArgumentFile)
{
    // tmux expands formats in the name and the folder: a repository named "demo#(touch x)" must
    // not run anything.
    return {"new-session", "-d", "-s", Tmux::formatArgument(session), "-c", Tmux::formatArgument(folder),
            shell, "-lc", agentShellText(command, shell, lastArgumentFile)};
}

std::string attachmentFileName(std::string_view name, int copy)
{
    std::string safe;
    safe.reserve(name.size());
    for (const char c : name) {
        safe += c == '/' || c == '\0' ? '-' : c;
    }
    if (safe.empty()) {
        safe = "attachment";
    }
    if (safe.front() == '.') {
        safe.front() = '_';
    }
    const std::string suffix = copy > 1 ? "-" + std::to_string(copy) : std::string();
    // A short extension stays whole after the copy number; the stem keeps at least one character.
    const auto dot = safe.rfind('.');
    const std::size_t extensionBytes =
        dot != std::string::npos && dot > 0 && safe.size() - dot <= maxExtensionBytes ? safe.size() - dot : 0;
    const std::string_view stem = std::string_view(safe).substr(0, safe.size() - extensionBytes);
    std::string result(cutToBytes(stem, maxFileNameBytes - suffix.size() - extensionBytes));
    result += suffix;
    result += std::string_view(safe).substr(safe.size() - extensionBytes);
    return result;
}

std::vector<std::string> saveAttachments(const std::vector<Attachment>& attachments, const std::string& folder,
                                         std::int64_t unixSeconds, std::string* refusal)
{
    const std::filesystem::path target =
        std::filesystem::path(folder) / std::string(attachmentsFolder) / std::to_string(unixSeconds);

    // The run's folder itself is the user's choice and may be reached through a link; below it,
    // no level is followed, so a committed ".lanternwick" link cannot send the files elsewhere.
    const std::string levels = std::string(attachmentsFolder) + "/" + std::to_string(unixSeconds);
    OpenedUnder dir = openUnder(std::filesystem::path(folder), levels, O_RDONLY | O_DIRECTORY, 0, true);
    if (!dir.link.empty()) {
        if (refusal != nullptr) {
            *refusal = std::string(attachmentsNotSaved) + linkSentence(folder, dir);
        }
        return {};
    }

    std::vector<std::string> paths;
    for (const Attachment& attachment : attachments) {
        std::string chosen = attachmentFileName(attachment.name);
        for (int copy = 1; dir.fd && copy <= maxCopies; ++copy) {
            const std::string name = attachmentFileName(attachment.name, copy);
            OpenedUnder file = openUnder(dir.fd.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (!file) {
                if (file.error == EEXIST) {
                    continue;
                }
                break;
            }
            chosen = name;
            if (!writeAll(file.fd.get(), attachment.data) || file.fd.close() != 0) {
                // Half a file is worse than none: the agent would read it as the whole.
                ::unlinkat(dir.fd.get(), name.c_str(), 0);
            }
            break;
        }
        paths.push_back((target / chosen).string());
    }
    return paths;
}

std::string withAttachmentLines(const std::string& text, const std::vector<std::string>& paths, bool blankLine)
{
    if (paths.empty()) {
        return text;
    }
    std::string result = text;
    if (blankLine) {
        result += "\n\n";
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        result += (i == 0 ? "" : "\n") + std::string("Attached: ") + paths[i];
    }
    return result;
}

std::optional<std::string> excludeAttachmentFolder(const LocalGit& git, const std::string& folder)
{
    // Only the work tree's own repository: a ".git" linked to another one would carry the lines
    // there.
    const std::optional<std::string> own = git.ownCommonDir(folder);
    if (!own) {
        return std::nullopt;
    }
    const std::string& commonDir = *own;
    // git names its own folder; inside it neither "info" nor "exclude" is followed.
    OpenedUnder exclude = openUnder(std::filesystem::path(commonDir), "info/exclude", O_RDWR | O_CREAT | O_APPEND,
                                    0666, true);
    if (!exclude) {
        if (!exclude.link.empty()) {
            return std::string(attachmentsNotSaved) + linkSentence(commonDir, exclude);
        }
        return std::nullopt;
    }

    std::string current;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(exclude.fd.get(), buffer, sizeof buffer)) > 0) {
        current.append(buffer, static_cast<std::size_t>(got));
    }
    std::set<std::string_view> missing{attachmentsExcludeLine, allowRulesExcludeLine};
    std::size_t at = 0;
    while (at <= current.size()) {
        auto end = current.find('\n', at);
        if (end == std::string::npos) {
            end = current.size();
        }
        std::string_view line = std::string_view(current).substr(at, end - at);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        missing.erase(line);
        at = end + 1;
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    std::string added = current.empty() || current.ends_with('\n') ? std::string() : std::string("\n");
    for (const std::string_view line : {attachmentsExcludeLine, allowRulesExcludeLine}) {
        if (missing.contains(line)) {
            added += std::string(line) + "\n";
        }
    }
    (void)writeAll(exclude.fd.get(), Data(added.begin(), added.end()));
    return std::nullopt;
}

std::string mainCheckoutOf(const LocalGit& git, const std::string& folder)
{
    const std::optional<std::string> commonDir = git.ownCommonDir(folder);
    if (!commonDir || !commonDir->ends_with("/.git")) {
        return folder;
    }
    return commonDir->substr(0, commonDir->size() - 5);
}

std::string newRunSession(const std::string& slug)
{
    return std::string(runSessionPrefix) + prefixCharacters(slug, sessionSlugCharacters);
}

bool sessionNameTaken(const Reply& reply)
{
    const auto* error = std::get_if<ReplyCase::Error>(&reply);
    return error != nullptr && error->_0.starts_with("duplicate session: ");
}

std::string resumeSession(const std::string& runId)
{
    return std::string(runSessionPrefix) + prefixCharacters(runId, resumeIdCharacters);
}

Run placeholderRun(const PlaceholderInputs& in)
{
    Run run;
    run.id = "pending-" + in.slug;
    run.agent = in.request.agent;
    run.title = prefixCharacters(in.request.prompt, titleCharacters);
    run.repo = lastComponent(in.folder);
    run.path = in.runFolder;
    run.branch = in.branch;
    run.model = in.request.model;
    run.state = Run::State::working;
    run.activity = "Starting";
    run.started = in.now;
    run.updated = in.now;
    run.tmux = in.session + ":0";
    return run;
}

// ---------------------------------------------------------------------------------------------
// The hub's side.

std::string LocalAgentHub::expandFolder(const std::string& path) const
{
    // "~" is the hub's home, which is the user's in the running program.
    std::string folder = path.empty() || path == "~" || path.starts_with("~/")
                             ? m_options.home + (path.size() > 1 ? path.substr(1) : std::string())
                             : expandPath(path);
    // The agents log their folder without a trailing "/": "/w/app/" is the run of "/w/app".
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    return folder;
}

Reply LocalAgentHub::startInTmux(const std::string& session, const std::string& path,
                                 const std::vector<std::string>& command)
{
    std::string reason;
    const std::string shell = m_options.loginShell(reason);
    if (shell.empty()) {
        return ReplyCase::Error{std::string(runSentence::noLoginShell)};
    }
    if (!command.empty() && command.back().size() >= maxArgumentBytes) {
        return ReplyCase::Error{std::string(runSentence::promptTooLong)};
    }
    // The prompt travels in a private file the launch's shell reads and removes: tmux refuses a
    // command much over 16 KB, and a prompt may be far longer.
    std::optional<std::string> file;
    if (!command.empty()) {
        file = writePrivateFile(command.back());
        if (!file) {
            return ReplyCase::Error{std::string(runSentence::promptNotSaved)};
        }
    }
    Reply reply = Shell::reply(m_options.runner(
        "tmux", Tmux::withOptions(agentSessionArguments(session, path, shell, command, file)), runTmuxTimeout,
        Shell::Options{}));
    if (file && !std::holds_alternative<ReplyCase::Ok>(reply)) {
        ::unlink(file->c_str()); // no shell will read it
    }
    return reply;
}

std::vector<std::string> LocalAgentHub::saveAttachmentsIn(const std::vector<Attachment>& attachments,
                                                          const std::string& folder, std::string& refusal)
{
    if (auto excluded = excludeAttachmentFolder(m_git, folder)) {
        refusal = std::move(*excluded);
        return {};
    }
    const auto seconds = static_cast<std::int64_t>(std::floor(m_options.now().seconds));
    return saveAttachments(attachments, folder, seconds, &refusal);
}

std::optional<Run> LocalAgentHub::newestRun(const std::string& folder, std::optional<double> notBefore)
{
    refresh();
    double after = m_options.now().seconds - newRunWindowSeconds;
    if (notBefore) {
        after = std::max(after, *notBefore);
    }
    std::optional<Run> newest;
    for (const auto& [id, run] : m_runs) {
        if (run.path == folder && run.started.seconds > after &&
            (!newest || run.started.seconds > newest->started.seconds)) {
            newest = run;
        }
    }
    return newest;
}

LaunchedRun LocalAgentHub::launchedRun(const std::string& session, const std::string& folder)
{
    scanTmuxPanes();
    std::optional<double> launched;
    for (const auto& launch : m_launches) {
        if (launch.session == session) {
            launched = launch.launched;
        }
    }
    LaunchedRun found;
    found.newest = newestRun(folder, launched);
    for (const auto& [id, bound] : m_bound) {
        if (bound.session == session) {
            if (const auto run = m_runs.find(id); run != m_runs.end()) {
                found.linked = run->second;
            }
        }
    }
    // Only a run that began after the launch, in no other pane, can be its own; never the user's
    // agent already working in the folder, nor a run another start was given.
    if (found.newest) {
        const auto target = m_targets.find(found.newest->id);
        const auto bound = m_bound.find(found.newest->id);
        if ((target != m_targets.end() && sessionOfTarget(target->second) != session) ||
            (bound != m_bound.end() && bound->second.session != session) ||
            m_launchReturned.contains(found.newest->id)) {
            found.newest.reset();
        }
    }
    return found;
}

std::unique_lock<std::mutex> LocalAgentHub::holdLaunchGate(const std::string& folder)
{
    std::shared_ptr<std::mutex> gate;
    {
        const std::lock_guard lock(m_launchGatesMutex);
        auto& slot = m_launchGates[folder];
        if (!slot) {
            slot = std::make_shared<std::mutex>();
        }
        gate = slot;
    }
    // The map never drops a gate, so the mutex outlives the lock.
    return std::unique_lock(*gate);
}

Reply LocalAgentHub::newRun(const NewRunRequest& request)
{
    const std::string folder = expandFolder(request.repo);
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        return ReplyCase::Error{std::string(runSentence::folderGone)};
    }
    if (request.model && !validModelName(*request.model)) {
        return ReplyCase::Error{std::string(runSentence::badModel)};
    }
    const std::string slug = LocalGit::branchSlug(request.prompt);

    std::string runFolder = folder;
    std::optional<std::string> branch = request.branch;
    std::optional<LocalGit::Worktree> madeWorktree;
    if (request.worktree) {
        auto made = m_git.makeWorktree(folder, slug, request.branch);
        if (const auto* failure = std::get_if<LocalGit::Failure>(&made)) {
            return ReplyCase::Error{failure->message};
        }
        madeWorktree = std::get<LocalGit::Worktree>(made);
        runFolder = madeWorktree->path;
        branch = madeWorktree->branch;
    }
    // A start that fails leaves nothing behind: no run would ever offer its worktree for discard.
    const auto failed = [&](Reply reply) {
        if (madeWorktree) {
            m_git.removeWorktree(folder, *madeWorktree);
        }
        return reply;
    };

    std::string prompt = request.prompt;
    if (!request.attachments.empty()) {
        std::string refusal;
        const auto paths = saveAttachmentsIn(request.attachments, runFolder, refusal);
        if (!refusal.empty()) {
            return failed(ReplyCase::Error{std::move(refusal)});
        }
        prompt = withAttachmentLines(prompt, paths, true);
    }

    const auto gate = holdLaunchGate(runFolder);
    // Prompts sharing their first words share a session name: a taken name gets "-2", "-3"...
    std::string session = newRunSession(slug);
    double launched = m_options.now().seconds;
    const auto command = agentCommand(request.agent, std::nullopt, request.model, prompt);
    Reply started = startInTmux(session, runFolder, command);
    for (int suffix = 2; suffix <= maxSessionSuffix && sessionNameTaken(started); ++suffix) {
        session = newRunSession(slug) + "-" + std::to_string(suffix);
        launched = m_options.now().seconds;
        started = startInTmux(session, runFolder, command);
    }
    if (!std::holds_alternative<ReplyCase::Ok>(started)) {
        return failed(std::move(started));
    }
    m_queue.sync([&] { noteLaunch(session, runFolder, launched); });

    // The run linked to the session, else one that began after the launch and was still not
    // linked one look later (its agent's processes could not be told).
    std::optional<std::string> unlinked;
    for (int look = 0; look < looks; ++look) {
        m_options.sleep(lookInterval);
        auto found = m_queue.sync([&] {
            auto looked = launchedRun(session, runFolder);
            const bool answered = looked.linked || (looked.newest && unlinked == looked.newest->id);
            if (answered) {
                m_launchReturned.insert(looked.linked ? looked.linked->id : looked.newest->id);
            }
            return looked;
        });
        if (found.linked) {
            return ReplyCase::Run{std::move(*found.linked)};
        }
        if (found.newest && unlinked == found.newest->id) {
            return ReplyCase::Run{std::move(*found.newest)};
        }
        unlinked = found.newest ? std::optional<std::string>(found.newest->id) : std::nullopt;
    }
    return ReplyCase::Run{placeholderRun({.request = request,
                                          .folder = folder,
                                          .runFolder = runFolder,
                                          .branch = branch,
                                          .slug = slug,
                                          .session = session,
                                          .now = m_options.now()})};
}

} // namespace lw
