#include "host/agents/git/git_output.h"

#include "host/agents/git/git.h"

#include <charconv>
#include <cstdio>

namespace lw {

namespace {

// Splits NUL-terminated fields off the front of the text in turn. A last field without its NUL
// (output cut short) is still a field.
class Fields
{
public:
    explicit Fields(std::string_view text) : m_rest(text) {}

    bool done() const { return m_rest.empty(); }

    std::optional<std::string_view> next()
    {
        if (m_rest.empty()) {
            return std::nullopt;
        }
        std::size_t end = m_rest.find('\0');
        std::string_view field = m_rest.substr(0, end);
        m_rest = end == std::string_view::npos ? std::string_view{} : m_rest.substr(end + 1);
        return field;
    }

private:
    std::string_view m_rest;
};

bool isRenameOrCopy(char status) { return status == 'R' || status == 'C'; }

} // namespace

std::optional<std::string> gitFileTarget(std::string_view bytes)
{
    constexpr std::string_view prefix = "gitdir: ";
    if (!bytes.starts_with(prefix)) {
        return std::nullopt;
    }
    bytes.remove_prefix(prefix.size());
    return worktreeGitdirTarget(bytes);
}

std::optional<std::string> worktreeGitdirTarget(std::string_view bytes)
{
    if (bytes.ends_with('\n')) {
        bytes.remove_suffix(1);
        if (bytes.ends_with('\r')) {
            bytes.remove_suffix(1);
        }
    }
    if (bytes.empty() || bytes.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(bytes);
}

std::optional<std::int64_t> readCount(std::string_view text)
{
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

NumstatListing readNumstat(std::string_view output, std::size_t limit)
{
    NumstatListing listing;
    Fields fields(output);
    std::size_t records = 0;
    while (records < limit) {
        auto head = fields.next();
        if (!head) {
            break;
        }
        if (head->empty()) {
            continue; // a stray NUL is no record
        }
        ++records;
        // The path may itself hold tabs: only the first two separate fields.
        std::size_t firstTab = head->find('\t');
        std::size_t secondTab = firstTab == std::string_view::npos ? firstTab : head->find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) {
            ++listing.skipped;
            continue;
        }
        std::string_view addedText = head->substr(0, firstTab);
        std::string_view removedText = head->substr(firstTab + 1, secondTab - firstTab - 1);
        std::string_view path = head->substr(secondTab + 1);
        NumstatEntry entry;
        entry.added = readCount(addedText).value_or(0);
        entry.removed = readCount(removedText).value_or(0);
        bool countsRead = (addedText == "-" || readCount(addedText)) && (removedText == "-" || readCount(removedText));
        if (path.empty()) {
            auto oldPath = fields.next();
            auto newPath = fields.next();
            if (!oldPath || !newPath || oldPath->empty() || newPath->empty()) {
                ++listing.skipped;
                continue;
            }
            entry.oldPath = std::string(*oldPath);
            entry.path = std::string(*newPath);
        } else {
            entry.path = std::string(path);
        }
        if (!countsRead) {
            ++listing.skipped; // still listed, with the counts git's rule gives: 0
        }
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}

NameStatusListing readNameStatus(std::string_view output)
{
    NameStatusListing listing;
    Fields fields(output);
    while (auto status = fields.next()) {
        if (status->empty()) {
            continue;
        }
        auto path = fields.next();
        if (!path || path->empty()) {
            ++listing.skipped;
            break;
        }
        if (isRenameOrCopy((*status)[0])) {
            auto newPath = fields.next();
            if (!newPath || newPath->empty()) {
                ++listing.skipped;
                break;
            }
            path = newPath;
        }
        listing.statusByPath[std::string(*path)] = std::string(status->substr(0, 1));
    }
    return listing;
}

StatusCount countStatusEntries(std::string_view output)
{
    StatusCount count;
    Fields fields(output);
    while (auto entry = fields.next()) {
        if (entry->empty()) {
            continue;
        }
        if (entry->size() < 4 || (*entry)[2] != ' ') {
            ++count.skipped;
            continue;
        }
        ++count.entries;
        // A rename or copy names its source in the next field, which is no entry of its own.
        if (isRenameOrCopy((*entry)[0]) || isRenameOrCopy((*entry)[1])) {
            if (!fields.next()) {
                ++count.skipped;
            }
        }
    }
    return count;
}

std::string writeNumstat(const std::vector<NumstatEntry>& entries)
{
    std::string text;
    for (const NumstatEntry& entry : entries) {
        text += std::to_string(entry.added) + '\t' + std::to_string(entry.removed) + '\t';
        if (entry.oldPath) {
            text += '\0';
            text += *entry.oldPath;
            text += '\0';
        }
        text += entry.path;
        text += '\0';
    }
    return text;
}

namespace {

FuzzOutcome broken(const char* what)
{
    std::fprintf(stderr, "git output: %s\n", what);
    return FuzzOutcome::broken;
}

FuzzOutcome exerciseNumstat(std::string_view body)
{
    constexpr std::size_t limit = 300;
    NumstatListing listing = readNumstat(body, limit);
    if (listing.entries.size() > limit) {
        return broken("more numstat records than the limit");
    }
    for (const NumstatEntry& entry : listing.entries) {
        if (entry.path.empty() || (entry.oldPath && entry.oldPath->empty()) || entry.added < 0 || entry.removed < 0) {
            return broken("numstat entry with an empty path or a negative count");
        }
    }
    if (listing.skipped > 0) {
        return FuzzOutcome::rejected;
    }
    NumstatListing again = readNumstat(writeNumstat(listing.entries), limit);
    if (again.skipped != 0 || again.entries != listing.entries) {
        return broken("numstat entries do not read back equal");
    }
    return FuzzOutcome::decoded;
}

FuzzOutcome exerciseNameStatus(std::string_view body)
{
    NameStatusListing listing = readNameStatus(body);
    std::string written;
    for (const auto& [path, status] : listing.statusByPath) {
        if (path.empty() || status.size() != 1) {
            return broken("name-status entry with an empty path or status");
        }
        // Written as a plain change: a rename's letter would want two paths.
        written += (status == "R" || status == "C" ? std::string("M") : status) + '\0' + path + '\0';
    }
    if (listing.skipped > 0) {
        return FuzzOutcome::rejected;
    }
    NameStatusListing again = readNameStatus(written);
    if (again.skipped != 0 || again.statusByPath.size() != listing.statusByPath.size()) {
        return broken("name-status entries do not read back");
    }
    return FuzzOutcome::decoded;
}

FuzzOutcome exerciseStatus(std::string_view body)
{
    StatusCount count = countStatusEntries(body);
    if (count.entries < 0 || static_cast<std::size_t>(count.entries) > body.size()) {
        return broken("more status entries than bytes");
    }
    return count.skipped > 0 ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

// The same bytes as `symbolic-ref -q HEAD` output and as a branch name the phone asks for.
FuzzOutcome exerciseBranch(std::string_view body)
{
    if (plainBranchStart(body) && (body.empty() || body.front() == '-' || body.front() == '+')) {
        return broken("a name git would read as an option or a forced push passed");
    }
    const auto branch = checkedOutBranch(body);
    if (!branch) {
        return FuzzOutcome::rejected;
    }
    const std::string refspec = pushRefspec(*branch);
    if (branch->empty() || refspec != "HEAD:refs/heads/" + *branch || refspec.find(':', 5) != std::string::npos ||
        branch->find_first_of(std::string_view(" \t\n\0", 4)) != std::string::npos) {
        return broken("the branch does not make exactly one plain refspec");
    }
    if (checkedOutBranch("refs/heads/" + *branch + "\n") != branch) {
        return broken("the branch does not read back");
    }
    return FuzzOutcome::decoded;
}

// A linked worktree's ".git" file.
FuzzOutcome exerciseGitFile(std::string_view body)
{
    const auto target = gitFileTarget(body);
    if (!target) {
        return FuzzOutcome::rejected;
    }
    if (target->empty() || target->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return broken("a gitdir path that is empty or holds a line break");
    }
    if (gitFileTarget("gitdir: " + *target + "\n") != target || gitFileTarget("gitdir: " + *target) != target) {
        return broken("the gitdir path does not read back");
    }
    return FuzzOutcome::decoded;
}

// A linked worktree's "gitdir" file, naming the worktree's ".git" back.
FuzzOutcome exerciseWorktreeGitdir(std::string_view body)
{
    const auto target = worktreeGitdirTarget(body);
    if (!target) {
        return FuzzOutcome::rejected;
    }
    if (target->empty() || target->find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        return broken("a worktree's .git path that is empty or holds a line break");
    }
    if (worktreeGitdirTarget(*target + "\n") != target || worktreeGitdirTarget(*target + "\r\n") != target) {
        return broken("a worktree's .git path does not read back");
    }
    // The ".git" file's reader is this one after its prefix.
    if (gitFileTarget("gitdir: " + std::string(body)) != target) {
        return broken("the gitdir file and the .git file read one path differently");
    }
    return FuzzOutcome::decoded;
}

} // namespace

FuzzOutcome exerciseGitOutput(std::span<const std::uint8_t> input)
{
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    std::size_t newline = text.find('\n');
    if (newline == std::string_view::npos) {
        return FuzzOutcome::rejected;
    }
    std::string_view kind = text.substr(0, newline);
    std::string_view body = text.substr(newline + 1);
    if (kind == "numstat") {
        return exerciseNumstat(body);
    }
    if (kind == "name-status") {
        return exerciseNameStatus(body);
    }
    if (kind == "status") {
        return exerciseStatus(body);
    }
    if (kind == "symbolic-ref") {
        return exerciseBranch(body);
    }
    if (kind == "gitfile") {
        return exerciseGitFile(body);
    }
    if (kind == "gitdir") {
        return exerciseWorktreeGitdir(body);
    }
    return FuzzOutcome::rejected;
}

} // namespace lw
