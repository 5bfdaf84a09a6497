#include "host/server/audit_log.h"

#include "platform/file_error.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {
namespace {

// One field as it may appear in a line: valid UTF-8, no line or field separators.
std::string cleanField(std::string_view text)
{
    std::string field = toValidUtf8(text);
    std::replace_if(
        field.begin(), field.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return field;
}

// True when the file's last byte is not a line feed: an earlier write was cut short (a full
// disk), and an entry appended to it would be glued to the torn line and lost with it.
bool endsInsideALine(int fd)
{
    struct stat info = {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0)
        return false;
    char last = '\n';
    ssize_t got = 0;
    do {
        got = ::pread(fd, &last, 1, info.st_size - 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 && last != '\n';
}

} // namespace

std::string auditTimeText(std::chrono::system_clock::time_point time)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
    std::tm utc{};
    if (::gmtime_r(&whole, &utc) == nullptr)
        return "1970-01-01T00:00:00Z";
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

// Whether the last write failed, and where a change of that is said.
struct AuditLog::Failures
{
    std::mutex lock;
    bool failing = false;
    FailureReport report;

    // Under the lock, so two threads' outcomes are said in the order they were settled.
    void settle(const std::error_code& outcome)
    {
        const std::lock_guard hold(lock);
        if (static_cast<bool>(outcome) == failing) {
            return;
        }
        failing = static_cast<bool>(outcome);
        if (!report) {
            return;
        }
        if (failing) {
            report(std::string(writeFailed) + outcome.message() + ".");
        } else {
            report(std::nullopt);
        }
    }
};

AuditLog::AuditLog(std::filesystem::path folder, Clock clock)
    : m_path(std::move(folder) / "audit.log"), m_clock(std::move(clock)), m_failures(std::make_shared<Failures>())
{
}

void AuditLog::setFailureReport(FailureReport report) const
{
    const std::lock_guard hold(m_failures->lock);
    m_failures->report = std::move(report);
}

std::error_code AuditLog::audit(std::string_view action, std::string_view device,
                                std::optional<std::string_view> detail) const
{
    const std::error_code outcome = appendLine(action, device, detail);
    m_failures->settle(outcome);
    return outcome;
}

std::error_code AuditLog::appendLine(std::string_view action, std::string_view device,
                                     std::optional<std::string_view> detail) const
{
    std::string line = auditTimeText(m_clock());
    line += '\t';
    line += cleanField(device);
    line += '\t';
    line += cleanField(action);
    if (detail) {
        line += '\t';
        line += cleanField(*detail);
    }
    line += '\n';

    // No O_TRUNC, ever: when the file cannot be opened, nothing replaces it.
    // Opened for reading too, to look at the last byte; a file we may only write to is still
    // appended to, without the look.
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(m_path.c_str(), O_RDWR | flags, 0600);
    const bool readable = fd >= 0;
    if (fd < 0 && errno == EACCES)
        fd = ::open(m_path.c_str(), O_WRONLY | flags, 0600);
    if (fd < 0)
        return lastError();
    // Held from the look at the last byte to the end of the write, so another writer's line
    // cannot be half on disk when we look (a spurious blank line) or land in between. Without
    // the lock (a file system that has none) the line is appended all the same.
    const bool locked = readable && ::flock(fd, LOCK_EX) == 0;
    if (readable && endsInsideALine(fd))
        line.insert(line.begin(), '\n');
    struct stat before = {};
    const bool sized = locked && ::fstat(fd, &before) == 0;
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    // A second write for a remainder could land after another thread's line and split
    // this one, so a short write (a full disk) is reported instead of completed.
    std::error_code result;
    if (written < 0) {
        result = lastError();
    } else if (static_cast<std::size_t>(written) != line.size()) {
        result = std::make_error_code(std::errc::no_space_on_device);
        // The part that made it is taken back, still under the lock (no other line follows it
        // yet), so the log never shows a fragment as an entry. Without the lock another writer's
        // line may already follow, and the fragment stays for the next writer to end.
        if (sized) {
            int cut = 0;
            do {
                cut = ::ftruncate(fd, before.st_size);
            } while (cut != 0 && errno == EINTR);
        }
    }
    if (locked)
        ::flock(fd, LOCK_UN);
    ::close(fd); // nothing useful to do when close fails after the write
    return result;
}

std::vector<std::string> AuditLog::recentAudit(std::size_t count) const
{
    std::string text;
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return {};
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);

    std::vector<std::string> newest;
    std::size_t end = text.size();
    while (newest.size() < count && end > 0) {
        const std::size_t feed = text.rfind('\n', end - 1);
        const std::size_t start = feed == std::string::npos ? 0 : feed + 1;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        // A line that is not UTF-8 (cut inside a character when a full disk cut its write
        // short) is skipped: one damaged line must not hide every entry for ever.
        if (!line.empty() && isValidUtf8(line))
            newest.emplace_back(line);
        if (feed == std::string::npos)
            break;
        end = feed;
    }
    return newest;
}

} // namespace lw
