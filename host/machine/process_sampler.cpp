#include "host/machine/process_sampler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <chrono>
#include <pwd.h>
#include <unistd.h>

namespace lw {

namespace {

std::uint64_t monotonicNanoseconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::uint64_t clockTicksPerSecond()
{
    static const std::uint64_t ticks = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : 100;
    }();
    return ticks;
}

std::uint64_t pageSize()
{
    static const std::uint64_t size = [] {
        const long value = ::sysconf(_SC_PAGESIZE);
        return value > 0 ? static_cast<std::uint64_t>(value) : 4096;
    }();
    return size;
}

// Ticks to nanoseconds without overflowing for any tick count a real process can reach.
std::uint64_t ticksToNanoseconds(std::uint64_t ticks)
{
    constexpr std::uint64_t second = 1'000'000'000;
    const std::uint64_t perSecond = clockTicksPerSecond();
    return ticks / perSecond * second + ticks % perSecond * second / perSecond;
}

std::optional<std::string> passwordName(std::uint32_t uid)
{
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_name == nullptr) {
            return std::nullopt;
        }
        return toValidUtf8(found->pw_name);
    }
}

} // namespace

ProcessTable::ProcessTable(StatsSource source, Clock clock)
    : m_source(std::move(source)), m_clock(clock ? std::move(clock) : Clock(monotonicNanoseconds))
{
}

double ProcessTable::cpuShare(std::uint64_t cpuNs, std::uint64_t now, std::uint64_t lastCpuNs, std::uint64_t lastAt)
{
    // A sample that waited for the lock may carry a reading older than the one stored before
    // it; an id whose time went down belongs to a new process.
    if (lastAt >= now || cpuNs < lastCpuNs) {
        return 0;
    }
    const std::uint64_t elapsed = now - lastAt;
    return static_cast<double>(cpuNs - lastCpuNs) / static_cast<double>(elapsed) * 100.0;
}

std::string ProcessTable::displayName(const std::string& executable, const std::string& comm)
{
    constexpr std::string_view bundleMarker = ".app/Contents/MacOS/";
    if (const auto at = executable.find(bundleMarker); at != std::string::npos) {
        const std::string inside = executable.substr(at + bundleMarker.size());
        if (inside.find('/') == std::string::npos) {
            return inside;
        }
    }
    const auto slash = executable.rfind('/');
    const std::string fileName = slash == std::string::npos ? executable : executable.substr(slash + 1);
    if (!comm.empty() && fileName.starts_with(comm)) {
        return fileName;
    }
    return comm;
}

bool ProcessTable::order(const ProcessRow& a, const ProcessRow& b, bool sortByMemory)
{
    if (!sortByMemory && a.cpu != b.cpu) {
        return a.cpu > b.cpu;
    }
    return a.memory > b.memory;
}

std::string ProcessTable::userName(std::uint32_t uid)
{
    std::lock_guard guard(m_lock);
    return userNameLocked(uid);
}

std::string ProcessTable::userNameLocked(std::uint32_t uid)
{
    if (const auto known = m_users.find(uid); known != m_users.end()) {
        return known->second;
    }
    std::string name = passwordName(uid).value_or(std::to_string(uid));
    m_users.emplace(uid, name);
    return name;
}

std::vector<ProcessRow> ProcessTable::sample(bool sortByMemory, std::int64_t limit)
{
    const auto ids = m_source.processIds();
    if (!ids) {
        throw ListingUnavailable(std::string(processTableUnavailableSentence) + ids.error().reason);
    }
    if (ids->empty()) {
        return {};
    }
    // Boot time is the same for the whole sample; without it no start time can be given.
    const auto boot = m_source.bootTime();
    const std::uint64_t now = m_clock();
    std::map<std::int32_t, Reading> readings;
    std::vector<ProcessRow> rows;
    rows.reserve(ids->size());

    std::optional<std::string> unreadable;
    std::lock_guard guard(m_lock);
    for (const std::int32_t pid : *ids) {
        if (pid <= 0) {
            continue;
        }
        // The two readings the process must give whole, as a Mac gives its task and BSD records.
        const auto stat = m_source.processStat(pid);
        const auto uid = m_source.processEffectiveUid(pid);
        if (!stat || !uid) {
            // A process that ended meanwhile is simply gone; any other reason is kept, in case no
            // process at all can be read.
            const StatsError& failure = stat ? uid.error() : stat.error();
            if (failure.reason != "missing" && failure.reason != std::strerror(ESRCH)) {
                unreadable = failure.reason;
            }
            continue;
        }
        const std::uint64_t cpuNs = ticksToNanoseconds(stat->cpuTicks);
        readings[pid] = Reading{cpuNs, now};

        ProcessRow row;
        row.pid = pid;
        if (const auto last = m_last.find(pid); last != m_last.end()) {
            row.cpu = cpuShare(cpuNs, now, last->second.cpuNs, last->second.at);
        }
        if (const auto pages = m_source.processResidentPages(pid)) {
            std::uint64_t bytes = 0;
            row.memory = __builtin_mul_overflow(*pages, pageSize(), &bytes) ? 0 : bytes;
        }
        if (boot) {
            const auto started = boot->time_since_epoch().count() +
                                 static_cast<std::int64_t>(stat->startTicks / clockTicksPerSecond());
            row.started = Date{static_cast<double>(started)};
        }
        row.command = m_source.processExecutable(pid).value_or("");
        row.name = displayName(row.command, stat->comm);
        row.user = userNameLocked(*uid);
        rows.push_back(std::move(row));
    }
    if (rows.empty() && unreadable) {
        // Not even the host's own process could be read: the table is not empty, it is unknown.
        throw ListingUnavailable(std::string(processTableUnavailableSentence) + *unreadable);
    }
    m_last = std::move(readings);

    std::stable_sort(rows.begin(), rows.end(),
                     [sortByMemory](const ProcessRow& a, const ProcessRow& b) { return order(a, b, sortByMemory); });
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
    if (rows.size() > keep) {
        rows.resize(keep);
    }
    return rows;
}

} // namespace lw
