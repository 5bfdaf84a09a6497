#include "host/agents/git/git.h"

#include "host/agents/git/git_output.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utf8proc.h>

namespace lw {

namespace {

using std::chrono::seconds;

constexpr std::chrono::milliseconds statusTimeout = seconds{8};
constexpr std::chrono::milliseconds pushTimeout = seconds{120};
constexpr std::chrono::milliseconds ghTimeout = seconds{60};
constexpr std::size_t slugWords = 5;
constexpr std::size_t slugCharacters = 40;
constexpr std::string_view runBranchPrefix = "lwk/";
// A run's worktree is "<top>.worktrees/<name>".
constexpr std::string_view worktreesMarker = ".worktrees/";

// White space and line breaks at both ends, as git's one-line answers end in a line feed.
std::string trim(std::string_view text)
{
    constexpr std::string_view blank = " \t\r\n\v\f";
    std::size_t begin = text.find_first_not_of(blank);
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(blank);
    return std::string(text.substr(begin, end - begin + 1));
}

// Spaces and tabs only: what gh's lines are trimmed of.
std::string trimSpaces(std::string_view text)
{
    constexpr std::string_view blank = " \t";
    std::size_t begin = text.find_first_not_of(blank);
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(blank);
    return std::string(text.substr(begin, end - begin + 1));
}

std::vector<std::string_view> nonEmptyLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > at) {
            lines.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return lines;
}

// An optional sign and digits, nothing else.
std::optional<std::int64_t> readSignedNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto value = readCount(text);
    if (!value) {
        return std::nullopt;
    }
    return negative ? -*value : *value;
}

// A private folder for a copy of an index, removed with its contents when this ends.
class ScratchFolder
{
public:
    ScratchFolder()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/lwk-index-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~ScratchFolder()
    {
        if (!m_path.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_path, ignored);
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool made() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

std::string encodeCodepoint(utf8proc_int32_t codepoint)
{
    std::array<utf8proc_uint8_t, 4> bytes{};
    utf8proc_ssize_t length = utf8proc_encode_char(codepoint, bytes.data());
    return std::string(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(length));
}

bool isLetterMarkOrNumber(utf8proc_int32_t codepoint)
{
    switch (utf8proc_category(codepoint)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// The bytes of `name` in the open folder `folder` when it is a regular file (not followed when a
// link) of at most 4 KB; absent otherwise.
std::optional<std::string> readSmallFileAt(int folder, const char* name)
{
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 4096) {
        return std::nullopt;
    }
    std::string bytes(4096, '\0');
    const ssize_t got = ::read(file.get(), bytes.data(), bytes.size());
    if (got <= 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

} // namespace

std::string lastComponent(std::string_view folder)
{
    while (folder.size() > 1 && folder.back() == '/') {
        folder.remove_suffix(1);
    }
    std::size_t slash = folder.rfind('/');
    return std::string(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

bool plainBranchStart(std::string_view name)
{
    return !name.empty() && name.front() != '-' && name.front() != '+';
}

std::optional<std::string> checkedOutBranch(std::string_view symbolicRef)
{
    constexpr std::string_view heads = "refs/heads/";
    if (symbolicRef.ends_with('\n')) {
        symbolicRef.remove_suffix(1);
    }
    if (!symbolicRef.starts_with(heads) || symbolicRef.size() == heads.size()) {
        return std::nullopt;
    }
    const std::string_view branch = symbolicRef.substr(heads.size());
    for (const char c : branch) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == ':') {
            return std::nullopt;
        }
    }
    return std::string(branch);
}

std::string pushRefspec(std::string_view branch)
{
    return "HEAD:refs/heads/" + std::string(branch);
}

Reply replyOf(const Shell::Result& result)
{
    auto text = Shell::replyText(result);
    if (!text) {
        return ReplyCase::Ok{};
    }
    if (text->empty()) {
        // A failure is never shown as an empty alert.
        return ReplyCase::Error{"The command failed with status " + std::to_string(result.status) + "."};
    }
    return ReplyCase::Error{std::move(*text)};
}

LocalGit::LocalGit(CommandRunner runner) : m_runner(std::move(runner)) {}

Shell::Result LocalGit::run(const std::vector<std::string>& arguments, const std::string& folder,
                            std::chrono::milliseconds timeout,
                            const std::map<std::string, std::string>& environment,
                            std::size_t outputLimit) const
{
    std::vector<std::string> all{"-C", folder};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Shell::Options options;
    options.addedEnvironment = environment;
    options.outputLimit = outputLimit;
    return m_runner("git", all, timeout, options);
}

std::optional<Repo> LocalGit::repoSummary(const std::string& folder) const
{
    Shell::Result branch;
    Shell::Result status;
    Shell::Result remote;
    Shell::Result log;
    {
        // Three on threads of their own and one on the caller's; the scope joins them. Status
        // takes no optional lock, so a listing never rewrites the user's index behind their back.
        std::jthread statusThread([&] {
            status = run({"status", "--porcelain", "-z", "--ignore-submodules"}, folder, statusTimeout,
                         {{"GIT_OPTIONAL_LOCKS", "0"}});
        });
        std::jthread remoteThread([&] { remote = run({"remote", "get-url", "origin"}, folder); });
        std::jthread logThread([&] { log = run({"log", "-1", "--format=%ct"}, folder); });
        branch = run({"rev-parse", "--abbrev-ref", "HEAD"}, folder);
    }
    if (branch.status != 0) {
        return std::nullopt;
    }
    Repo repo;
    repo.name = lastComponent(folder);
    repo.path = folder;
    repo.branch = trim(branch.out);
    repo.dirty = countStatusEntries(status.out).entries;
    if (remote.status == 0) {
        repo.remote = trim(remote.out);
    }
    if (auto when = readSignedNumber(trim(log.out))) {
        repo.lastCommit = Date{static_cast<double>(*when)};
    }
    return repo;
}

Reply LocalGit::commit(const std::string& path, const std::string& message, bool push)
{
    Shell::Result added = run({"add", "-A"}, path);
    if (added.status != 0) {
        return replyOf(added);
    }
    Shell::Result committed = run({"commit", "-m", message}, path);
    if (committed.status != 0 && committed.out.find("nothing to commit") == std::string::npos) {
        return replyOf(committed);
    }
    if (!push) {
        return ReplyCase::Ok{};
    }
    const auto branch = currentBranch(path);
    if (!branch) {
        return ReplyCase::Error{std::string(gitSentence::noBranch)};
    }
    return replyOf(pushBranch(path, *branch));
}

std::optional<std::string> LocalGit::currentBranch(const std::string& path) const
{
    // The full ref name: "--abbrev-ref" shortens it ambiguously ("heads/x" beside a tag "x").
    const Shell::Result head = run({"symbolic-ref", "-q", "HEAD"}, path);
    return head.status == 0 ? checkedOutBranch(head.out) : std::nullopt;
}

Shell::Result LocalGit::pushBranch(const std::string& path, const std::string& branch) const
{
    // Given alone, a branch named "+main" is the refspec that force-pushes main.
    return run({"push", "-u", "--", "origin", pushRefspec(branch)}, path, pushTimeout);
}

Reply LocalGit::openPullRequest(const std::string& path, const std::string& title, const std::string& body)
{
    auto gh = Shell::locate("gh");
    if (!gh) {
        return ReplyCase::Error{std::string(gitSentence::noGh)};
    }
    const auto branch = currentBranch(path);
    if (!branch) {
        return ReplyCase::Error{std::string(gitSentence::noBranch)};
    }
    // A branch that did not reach the remote shows up as gh's own failure.
    pushBranch(path, *branch);
    Shell::Options options;
    options.cwd = path;
    Shell::Result created =
        m_runner(*gh, {"pr", "create", "--title", title, "--body", body, "--head", *branch}, ghTimeout, options);
    if (created.status == 0) {
        auto lines = nonEmptyLines(created.out);
        return ReplyCase::Url{lines.empty() ? std::string() : trimSpaces(lines.back())};
    }
    if (created.err.find("already exists") != std::string::npos) {
        for (std::string_view line : nonEmptyLines(created.err)) {
            if (line.find("https://") != std::string_view::npos) {
                return ReplyCase::Url{trimSpaces(line)};
            }
        }
    }
    return replyOf(created);
}

std::optional<std::string> LocalGit::ownCommonDir(const std::string& folder) const
{
    // Asked in their absolute forms: in a main checkout git answers a relative ".git".
    const Shell::Result asked =
        run({"rev-parse", "--path-format=absolute", "--show-toplevel", "--git-common-dir"}, folder);
    const auto lines = nonEmptyLines(asked.out);
    if (asked.status != 0 || lines.size() != 2 || !lines[0].starts_with('/') || !lines[1].starts_with('/')) {
        return std::nullopt;
    }
    const std::string top(lines[0]);
    const std::string common(lines[1]);
    if (common.starts_with(top + "/")) {
        return common; // the work tree's own ".git" folder (or a folder inside it)
    }
    // A ".git" file counts only as a linked worktree's: it names "<common>/worktrees/<id>", and the
    // "gitdir" file there names this very ".git" back. Any other (one naming another checkout's
    // ".git", a worktree's folder copied elsewhere) would carry exclude lines and allow rules into
    // a repository that is not this folder's. A ".git" that is a symbolic link is not opened.
    const UniqueFd topFolder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!topFolder) {
        return std::nullopt;
    }
    const auto named = readSmallFileAt(topFolder.get(), ".git");
    const auto target = named ? gitFileTarget(*named) : std::nullopt;
    if (!target) {
        return std::nullopt;
    }
    const std::filesystem::path dir = target->starts_with('/') ? std::filesystem::path(*target)
                                                               : std::filesystem::path(top) / *target;
    std::error_code errors[3];
    const std::filesystem::path real = std::filesystem::canonical(dir, errors[0]);
    const std::filesystem::path realCommon = std::filesystem::canonical(common, errors[1]);
    const std::filesystem::path realTop = std::filesystem::canonical(top, errors[2]);
    if (errors[0] || errors[1] || errors[2]) {
        return std::nullopt;
    }
    std::error_code error;
    if (real == realCommon) {
        // The repository folder itself, as a submodule's ".git" names it: its own only when that
        // repository's work tree is set to this folder (git sets it for a submodule; another
        // checkout's ".git" has its work tree beside it and sets none).
        const Shell::Result set = run({"config", "--local", "--get", "core.worktree"}, top);
        const auto values = nonEmptyLines(set.out);
        if (set.status != 0 || values.size() != 1) {
            return std::nullopt;
        }
        const std::filesystem::path worktree = values[0].starts_with('/') ? std::filesystem::path(values[0])
                                                                          : real / values[0];
        if (std::filesystem::canonical(worktree, error) != realTop || error) {
            return std::nullopt;
        }
        return common;
    }
    if (real.parent_path() != realCommon / "worktrees") {
        return std::nullopt;
    }
    const UniqueFd worktreeFolder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto back = worktreeFolder ? readSmallFileAt(worktreeFolder.get(), "gitdir") : std::nullopt;
    const auto backTarget = back ? worktreeGitdirTarget(*back) : std::nullopt;
    if (!backTarget) {
        return std::nullopt;
    }
    // git writes it absolute; a relative one is read from the folder that holds it.
    const std::filesystem::path backPath = backTarget->starts_with('/') ? std::filesystem::path(*backTarget)
                                                                         : real / *backTarget;
    if (std::filesystem::canonical(backPath, error) != realTop / ".git" || error) {
        return std::nullopt;
    }
    return common;
}

void LocalGit::removeWorktree(const std::string& repo, const Worktree& worktree) const
{
    run({"worktree", "remove", "--force", "--", worktree.path}, repo);
    run({"branch", "-D", "--", worktree.branch}, repo);
}

Reply LocalGit::discardWorktree(const std::string& path) const
{
    const std::size_t marker = path.rfind(worktreesMarker);
    if (marker == std::string::npos) {
        return ReplyCase::Error{std::string(gitSentence::mainCheckout)};
    }
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found) {
        // The user removed the folder already. git still counts it as a worktree holding its
        // branch until pruned; the run's branch is "lwk/" and the folder's name, as made.
        const std::string mainRepository = path.substr(0, marker);
        const std::string name = std::filesystem::path(path).filename().string();
        if (run({"worktree", "prune"}, mainRepository).status == 0 && !name.empty()) {
            const std::string branch = std::string(runBranchPrefix) + name;
            if (run({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}, mainRepository).status == 0) {
                run({"branch", "-D", "--", branch}, mainRepository);
            }
        }
        return ReplyCase::Ok{};
    }
    std::string branch = trim(run({"rev-parse", "--abbrev-ref", "HEAD"}, path).out);
    const std::optional<std::string> commonDir = ownCommonDir(path);
    if (!commonDir) {
        return ReplyCase::Error{std::string(gitSentence::notRepository)};
    }
    std::string mainRepository = std::filesystem::path(*commonDir).parent_path().string();
    Shell::Result removed = run({"worktree", "remove", "--force", "--", path}, mainRepository);
    if (removed.status != 0) {
        return replyOf(removed);
    }
    if (branch.starts_with(runBranchPrefix)) {
        run({"branch", "-D", "--", branch}, mainRepository);
    }
    return ReplyCase::Ok{};
}

std::string LocalGit::branchSlug(std::string_view prompt, std::chrono::system_clock::time_point now)
{
    std::vector<std::string> pieces;
    std::string piece;
    std::size_t at = 0;
    while (at < prompt.size() && pieces.size() < slugWords) {
        utf8proc_int32_t codepoint = -1;
        utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(prompt.data() + at),
                                                   static_cast<utf8proc_ssize_t>(prompt.size() - at), &codepoint);
        at += length > 0 ? static_cast<std::size_t>(length) : 1;
        // An invalid byte separates words like any other character that is no letter or number.
        if (length > 0 && isLetterMarkOrNumber(codepoint)) {
            piece += encodeCodepoint(utf8proc_tolower(codepoint));
        } else if (!piece.empty()) {
            pieces.push_back(std::move(piece));
            piece.clear();
        }
    }
    if (!piece.empty() && pieces.size() < slugWords) {
        pieces.push_back(std::move(piece));
    }
    std::string joined;
    for (const std::string& word : pieces) {
        joined += (joined.empty() ? "" : "-") + word;
    }
    joined = joined.empty() ? std::string("task") : prefixCharacters(joined, slugCharacters);
    auto unixSeconds = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
    return joined + "-" + std::to_string(unixSeconds % 100'000);
}

std::string LocalGit::branchSlug(std::string_view prompt)
{
    return branchSlug(prompt, std::chrono::system_clock::now());
}

std::variant<LocalGit::Worktree, LocalGit::Failure> LocalGit::makeWorktree(
    const std::string& repo, const std::string& slug, const std::optional<std::string>& wantedBranch) const
{
    bool wanted = wantedBranch && !wantedBranch->empty();
    if (wanted) {
        // git creates the branch without "--", so a name such as "--orphan" would be an option,
        // and a later push would read "+main" as a forced update of main.
        if (!plainBranchStart(*wantedBranch) ||
            run({"check-ref-format", "--branch", *wantedBranch}, repo).status != 0) {
            return Failure{std::string(gitSentence::badBranch)};
        }
    }
    Shell::Result top = run({"rev-parse", "--show-toplevel"}, repo);
    std::string topFolder = trim(top.out);
    if (top.status != 0 || topFolder.empty()) {
        return Failure{std::string(gitSentence::notRepository)};
    }
    Worktree worktree;
    worktree.path = topFolder + ".worktrees/" + slug;
    worktree.branch = wanted ? *wantedBranch : std::string(runBranchPrefix) + slug;
    std::error_code ignored; // the worktree's own command reports what matters
    std::filesystem::create_directories(topFolder + ".worktrees", ignored);
    Shell::Result added = run({"worktree", "add", "-b", worktree.branch, "--", worktree.path}, topFolder);
    if (added.status != 0) {
        return Failure{trim(added.err)};
    }
    return worktree;
}

std::string LocalGit::baseRef(const std::string& path) const
{
    for (const char* candidate : {"origin/HEAD", "origin/main", "origin/master", "main", "master"}) {
        Shell::Result base = run({"merge-base", "HEAD", candidate}, path);
        std::string commitId = trim(base.out);
        if (base.status == 0 && !commitId.empty()) {
            return commitId;
        }
    }
    return "HEAD";
}

std::vector<FileDiff> LocalGit::diff(const std::string& path) const
{
    std::string base = baseRef(path);
    Shell::Result indexPath = run({"rev-parse", "--path-format=absolute", "--git-path", "index"}, path);
    Shell::Result topPath = run({"rev-parse", "--show-toplevel"}, path);
    std::string index = trim(indexPath.out);
    std::string top = trim(topPath.out);
    if (indexPath.status != 0 || topPath.status != 0 || index.empty() || top.empty()) {
        return {};
    }
    // Untracked files are marked intent-to-add so they are listed, on a copy of the index: the
    // user's own index is never written by a look at the changes.
    ScratchFolder scratch;
    if (!scratch.made()) {
        return {};
    }
    std::filesystem::path copy = scratch.path() / "index";
    std::error_code error;
    std::filesystem::copy_file(index, copy, error);
    if (error && std::filesystem::exists(index)) {
        return {};
    }
    // The copy keeps the index's time: git trusts a file's cached size and time only when the
    // file is older than the index, and a copy made now would make a file changed in the same
    // moment as the index look unchanged.
    if (!error) {
        std::filesystem::last_write_time(copy, std::filesystem::last_write_time(index, error), error);
    }
    const std::map<std::string, std::string> environment{{"GIT_INDEX_FILE", copy.string()},
                                                         {"GIT_LITERAL_PATHSPECS", "1"}};
    run({"add", "-N", "--", "."}, path, seconds{30}, environment);
    Shell::Result numstat = run({"-c", "core.quotePath=false", "diff", "--no-relative", "--no-ext-diff", "--numstat",
                                 "-z", "-M", base, "--"},
                                path, seconds{30}, environment);
    Shell::Result nameStatus = run({"-c", "core.quotePath=false", "diff", "--no-relative", "--no-ext-diff",
                                    "--name-status", "-z", "-M", base, "--"},
                                   path, seconds{30}, environment);
    // A listing cut at the output limit ends inside a record; only whole ones are read.
    for (Shell::Result* listed : {&numstat, &nameStatus}) {
        if (listed->outputTooLarge) {
            const auto end = listed->out.rfind('\0');
            listed->out.resize(end == std::string::npos ? 0 : end + 1);
        }
    }
    NameStatusListing statuses = readNameStatus(nameStatus.out);
    NumstatListing listing = readNumstat(numstat.out, maxDiffFiles);
    std::vector<FileDiff> diffs;
    for (NumstatEntry& entry : listing.entries) {
        // Listed paths are relative to the top, so the patches are taken there. A rename's patch
        // needs both names: the new one alone shows the whole file as added.
        std::vector<std::string> arguments{"-c",   "core.quotePath=false", "diff", "--no-ext-diff", "-M", "--no-color",
                                           "-U3", base,                   "--"};
        if (entry.oldPath) {
            arguments.push_back(*entry.oldPath);
        }
        arguments.push_back(entry.path);
        Shell::Result patch = run(arguments, top, seconds{30}, environment, maxPatchBytes);
        FileDiff file;
        auto status = statuses.statusByPath.find(entry.path);
        file.status = status == statuses.statusByPath.end() ? std::string("M") : status->second;
        file.path = std::move(entry.path);
        file.added = entry.added;
        file.removed = entry.removed;
        file.patch = patch.outputTooLarge ? file.path + std::string(gitSentence::tooLargeToShow)
                                          : prefixCharacters(patch.out, maxPatchCharacters);
        diffs.push_back(std::move(file));
    }
    return diffs;
}

} // namespace lw
