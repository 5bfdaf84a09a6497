#pragma once

// The process table from /proc: the processes the host may see, with each one's processor share
// since the previous sample, resident memory, owner, start time and executable.
//
// Thread-safety: sample() may be called from several threads at once; samples take turns under
// one lock, held from the first process read until the rows are sorted and cut, so each sample
// measures against a whole previous one.

#include "host/machine/machine_services.h"
#include "platform/stats.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The start of the answer when the process table can't be read; the reason follows.
inline constexpr std::string_view processTableUnavailableSentence = "Couldn't read the process table: ";

class ProcessTable final : public ProcessSampler
{
public:
    // Monotonic nanoseconds; tests hand in a clock they move themselves.
    using Clock = std::function<std::uint64_t()>;

    explicit ProcessTable(StatsSource source = StatsSource(), Clock clock = {});

    std::vector<ProcessRow> sample(bool sortByMemory, std::int64_t limit) override;

    // The user name of `uid`, else the uid in decimal; both remembered for good.
    std::string userName(std::uint32_t uid);

    // Whether `a` goes before `b`: by cpu then memory, or by memory alone, larger first.
    static bool order(const ProcessRow& a, const ProcessRow& b, bool sortByMemory);

    // The name shown for a process: the file name inside an application bundle, else the
    // executable's file name when the kernel's 15-byte `comm` is the start of it (so a long
    // name is shown whole), else `comm`.
    static std::string displayName(const std::string& executable, const std::string& comm);

    // Percent of one core from two readings; 0 when there is nothing to compare with.
    static double cpuShare(std::uint64_t cpuNs, std::uint64_t now, std::uint64_t lastCpuNs, std::uint64_t lastAt);

private:
    struct Reading
    {
        std::uint64_t cpuNs = 0;
        std::uint64_t at = 0;
    };

    std::string userNameLocked(std::uint32_t uid);

    const StatsSource m_source;
    const Clock m_clock;
    std::mutex m_lock;
    std::map<std::int32_t, Reading> m_last; // under m_lock
    std::map<std::uint32_t, std::string> m_users; // under m_lock
};

} // namespace lw
