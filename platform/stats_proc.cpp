// Linux backend of platform/stats.h: /proc, /sys and /etc read through a root folder.

#include "platform/stats.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace lw {
namespace {

namespace fs = std::filesystem;

// Every file read here is a few kilobytes; /proc/stat grows with the number of
// processors and interrupts and stays far below this. The cap keeps a wrong root
// (a fixture pointing at a large file, a device node) from costing unbounded memory.
constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;

// How many trip points of one thermal zone are looked at. Drivers register a handful;
// the cap only bounds the loop on a tree that is not what the kernel makes.
constexpr int maxTripPoints = 64;

StatsError errorAt(const fs::path& file, std::string reason)
{
    return StatsError{file.string(), std::move(reason)};
}

StatsResult<std::string> readText(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return errorAt(file, error == ENOENT ? "missing" : std::strerror(error));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return errorAt(file, std::strerror(error));
        }
        if (got == 0)
            break;
        if (text.size() + static_cast<std::size_t>(got) > maxFileBytes) {
            ::close(fd);
            return errorAt(file, "larger than 4 MiB");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string_view> splitWords(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isSpace(text[at]))
            ++at;
        const std::size_t start = at;
        while (at < text.size() && !isSpace(text[at]))
            ++at;
        if (at > start)
            words.push_back(text.substr(start, at - start));
    }
    return words;
}

template <class Number>
std::optional<Number> parseNumber(std::string_view text)
{
    Number value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty())
        return std::nullopt;
    if constexpr (std::is_floating_point_v<Number>) {
        if (!std::isfinite(value))
            return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> checkedAdd(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return std::nullopt;
    return sum;
}

std::optional<std::uint64_t> checkedAdd(std::optional<std::uint64_t> a, std::uint64_t b)
{
    return a ? checkedAdd(*a, b) : std::nullopt;
}

std::optional<std::uint64_t> checkedMultiply(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product))
        return std::nullopt;
    return product;
}

// The value of KEY in a file of KEY=value lines written in the shell-like syntax of
// os-release and machine-info: double quotes (with backslash escapes), single quotes
// or a bare word. Absent when the key is missing or its value is empty.
std::optional<std::string> shellStyleValue(std::string_view text, std::string_view key)
{
    for (const std::string_view rawLine : splitLines(text)) {
        const std::string_view line = trim(rawLine);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != '=')
            continue;
        std::string_view raw = line.substr(key.size() + 1);
        std::string value;
        if (!raw.empty() && raw.front() == '"') {
            raw.remove_prefix(1);
            for (std::size_t i = 0; i < raw.size() && raw[i] != '"'; ++i) {
                if (raw[i] == '\\' && i + 1 < raw.size())
                    ++i;
                value += raw[i];
            }
        } else if (!raw.empty() && raw.front() == '\'') {
            raw.remove_prefix(1);
            value = std::string(raw.substr(0, raw.find('\'')));
        } else {
            value = std::string(raw);
        }
        value = std::string(trim(value));
        if (value.empty())
            return std::nullopt;
        return toValidUtf8(value);
    }
    return std::nullopt;
}

// The first line of /proc/stat whose first word is `word`, split into words.
std::optional<std::vector<std::string_view>> statLine(std::string_view text, std::string_view word)
{
    for (const std::string_view line : splitLines(text)) {
        auto words = splitWords(line);
        if (!words.empty() && words.front() == word)
            return words;
    }
    return std::nullopt;
}

// One pressure line: "some avg10=1.23 avg60=... total=..." -> its avg10.
std::optional<double> pressureAvg10(const std::vector<std::string_view>& words)
{
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].substr(0, 6) == "avg10=") {
            const auto value = parseNumber<double>(words[i].substr(6));
            if (!value || *value < 0)
                return std::nullopt;
            return value;
        }
    }
    return std::nullopt;
}

// The entries of a folder whose names begin with `prefix`, sorted by name; empty when
// the folder is missing or unreadable.
std::vector<fs::path> entriesStartingWith(const fs::path& folder, std::string_view prefix)
{
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error)
        return entries;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::optional<std::string> trimmedFile(const fs::path& file)
{
    const auto text = readText(file);
    if (!text)
        return std::nullopt;
    const std::string_view value = trim(*text);
    if (value.empty())
        return std::nullopt;
    return std::string(value);
}

template <class Number>
std::optional<Number> numberFile(const fs::path& file)
{
    const auto text = trimmedFile(file);
    if (!text)
        return std::nullopt;
    return parseNumber<Number>(*text);
}

// now/full of one pair of power-supply files; absent when either is unreadable or full < 1.
std::optional<double> chargeFraction(const fs::path& supply, const char* now, const char* full)
{
    const auto nowValue = numberFile<std::uint64_t>(supply / now);
    const auto fullValue = numberFile<std::uint64_t>(supply / full);
    if (!nowValue || !fullValue || *fullValue < 1)
        return std::nullopt;
    return std::min(1.0, static_cast<double>(*nowValue) / static_cast<double>(*fullValue));
}

ThermalState tripState(std::string_view type)
{
    if (type == "critical")
        return ThermalState::critical;
    if (type == "hot")
        return ThermalState::serious;
    if (type == "passive")
        return ThermalState::fair;
    return ThermalState::nominal;
}

} // namespace

StatsSource::StatsSource(fs::path root) : m_root(std::move(root)) {}

StatsResult<CpuTicks> StatsSource::cpuTicks() const
{
    const fs::path file = m_root / "proc/stat";
    const auto text = readText(file);
    if (!text)
        return text.error();
    const auto words = statLine(*text, "cpu");
    if (!words)
        return errorAt(file, "no \"cpu\" line");
    // user nice system idle [iowait irq softirq steal guest guest_nice]
    if (words->size() < 5)
        return errorAt(file, "the \"cpu\" line has fewer than four counters");
    std::array<std::uint64_t, 8> field{};
    for (std::size_t i = 0; i + 1 < words->size() && i < field.size(); ++i) {
        const auto value = parseNumber<std::uint64_t>((*words)[i + 1]);
        if (!value)
            return errorAt(file, "the \"cpu\" line holds a counter that is not a number");
        field[i] = *value;
    }
    const auto system = checkedAdd(checkedAdd(checkedAdd(field[2], field[5]), field[6]), field[7]);
    const auto idle = checkedAdd(field[3], field[4]);
    if (!system || !idle)
        return errorAt(file, "the \"cpu\" counters overflow");
    return CpuTicks{field[0], *system, *idle, field[1]};
}

StatsResult<std::int64_t> StatsSource::cpuCores() const
{
    const fs::path file = m_root / "proc/stat";
    const auto text = readText(file);
    if (!text)
        return text.error();
    std::int64_t cores = 0;
    for (const std::string_view line : splitLines(*text)) {
        const auto words = splitWords(line);
        if (words.empty() || words.front().size() < 4 || words.front().substr(0, 3) != "cpu")
            continue;
        if (parseNumber<std::uint64_t>(words.front().substr(3)))
            ++cores;
    }
    if (cores == 0)
        return errorAt(file, "no \"cpuN\" lines");
    return cores;
}

StatsResult<std::chrono::sys_seconds> StatsSource::bootTime() const
{
    const fs::path file = m_root / "proc/stat";
    const auto text = readText(file);
    if (!text)
        return text.error();
    const auto words = statLine(*text, "btime");
    if (!words)
        return errorAt(file, "no \"btime\" line");
    const auto seconds = words->size() == 2 ? parseNumber<std::int64_t>((*words)[1]) : std::nullopt;
    if (!seconds || *seconds < 0)
        return errorAt(file, "\"btime\" is not a number of seconds");
    return std::chrono::sys_seconds(std::chrono::seconds(*seconds));
}

StatsResult<LoadAverages> StatsSource::loadAverages() const
{
    const fs::path file = m_root / "proc/loadavg";
    const auto text = readText(file);
    if (!text)
        return text.error();
    const auto words = splitWords(*text);
    if (words.size() < 3)
        return errorAt(file, "fewer than three load averages");
    LoadAverages load{};
    for (std::size_t i = 0; i < load.size(); ++i) {
        const auto value = parseNumber<double>(words[i]);
        if (!value || *value < 0)
            return errorAt(file, "a load average is not a number");
        load[i] = *value;
    }
    return load;
}

StatsResult<MemoryStats> StatsSource::memory() const
{
    const fs::path file = m_root / "proc/meminfo";
    const auto text = readText(file);
    if (!text)
        return text.error();

    // Only the keys we use are checked, so an odd line elsewhere does not hide the memory.
    const std::array<std::string_view, 7> keys{"MemTotal", "MemAvailable", "MemFree", "Buffers",
                                               "Cached",   "SwapTotal",    "SwapFree"};
    std::array<std::optional<std::uint64_t>, 7> values{};
    for (const std::string_view line : splitLines(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const auto key = std::find(keys.begin(), keys.end(), trim(line.substr(0, colon)));
        if (key == keys.end())
            continue;
        auto& slot = values[static_cast<std::size_t>(key - keys.begin())];
        if (slot)
            continue; // the first occurrence counts
        const auto words = splitWords(line.substr(colon + 1));
        const auto number = words.empty() ? std::nullopt : parseNumber<std::uint64_t>(words[0]);
        const bool kilobytes = words.size() == 2 && words[1] == "kB";
        if (!number || words.size() > 2 || (words.size() == 2 && !kilobytes)) {
            return errorAt(file, "\"" + std::string(*key) + "\" is not a number of kB");
        }
        slot = kilobytes ? checkedMultiply(*number, 1024) : number;
        if (!slot)
            return errorAt(file, "\"" + std::string(*key) + "\" is too large");
    }
    const auto& [total, available, memFree, buffers, cached, swapTotal, swapFree] = values;
    if (!total)
        return errorAt(file, "no \"MemTotal\"");

    std::optional<std::uint64_t> free = available;
    if (!free && memFree) {
        free = checkedAdd(checkedAdd(*memFree, buffers.value_or(0)), cached.value_or(0));
    }
    if (!free)
        return errorAt(file, "neither \"MemAvailable\" nor \"MemFree\"");

    MemoryStats stats;
    stats.total = *total;
    stats.used = *total > *free ? *total - *free : 0;
    stats.swapTotal = swapTotal.value_or(0);
    stats.swapUsed = stats.swapTotal > swapFree.value_or(0) ? stats.swapTotal - swapFree.value_or(0) : 0;
    return stats;
}

StatsResult<MemoryPressure> StatsSource::memoryPressure() const
{
    const fs::path file = m_root / "proc/pressure/memory";
    const auto text = readText(file);
    if (!text)
        return text.error();
    std::optional<double> some;
    std::optional<double> full;
    for (const std::string_view line : splitLines(*text)) {
        const auto words = splitWords(line);
        if (words.empty() || (words.front() != "some" && words.front() != "full"))
            continue;
        const auto avg10 = pressureAvg10(words);
        if (!avg10)
            return errorAt(file, "the \"" + std::string(words.front()) + "\" line has no valid avg10");
        (words.front() == "some" ? some : full) = avg10;
    }
    if (!some)
        return errorAt(file, "no \"some\" line");
    // Thresholds in percent of the last 10 seconds: see MemoryPressure.
    constexpr double stalledPercent = 10.0;
    if (full.value_or(0) >= stalledPercent)
        return MemoryPressure::critical;
    if (*some >= stalledPercent)
        return MemoryPressure::warning;
    return MemoryPressure::normal;
}

StatsResult<DiskSpace> StatsSource::diskSpace() const
{
    struct statvfs info
    {
    };
    if (::statvfs(m_root.c_str(), &info) != 0) {
        const int error = errno;
        return errorAt(m_root, std::string("statvfs: ") + std::strerror(error));
    }
    const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
    const auto free = checkedMultiply(info.f_bavail, unit);
    const auto total = checkedMultiply(info.f_blocks, unit);
    if (!free || !total)
        return errorAt(m_root, "statvfs: sizes overflow");
    return DiskSpace{std::min(*free, *total), *total};
}

bool isVirtualInterface(std::string_view name)
{
    constexpr std::string_view prefixes[] = {"docker", "veth", "br-", "virbr", "tun", "tap"};
    for (const auto prefix : prefixes) {
        if (name.starts_with(prefix))
            return true;
    }
    return false;
}

StatsResult<NetworkBytes> StatsSource::networkBytes() const
{
    const fs::path file = m_root / "proc/net/dev";
    const auto text = readText(file);
    if (!text)
        return text.error();
    NetworkBytes bytes;
    bool sawInterface = false;
    // Lines: "  name: rx_bytes rx_packets errs drop fifo frame compressed multicast tx_bytes ..."
    // The two heading lines have no colon. Old kernels print "name:123" with no space.
    for (const std::string_view line : splitLines(*text)) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = trim(line.substr(0, colon));
        const auto words = splitWords(line.substr(colon + 1));
        if (name.empty() || words.size() < 9)
            return errorAt(file, "an interface line has too few fields");
        const auto received = parseNumber<std::uint64_t>(words[0]);
        const auto sent = parseNumber<std::uint64_t>(words[8]);
        if (!received || !sent)
            return errorAt(file,
                           "interface \"" + toValidUtf8(name) + "\" has a counter that is not a number");
        sawInterface = true;
        if (name == "lo" || isVirtualInterface(name))
            continue;
        const auto receivedSum = checkedAdd(bytes.received, *received);
        const auto sentSum = checkedAdd(bytes.sent, *sent);
        if (!receivedSum || !sentSum)
            return errorAt(file, "byte counters overflow");
        bytes = NetworkBytes{*receivedSum, *sentSum};
    }
    if (!sawInterface)
        return errorAt(file, "no interface lines");
    return bytes;
}

StatsResult<ThermalState> StatsSource::thermalState() const
{
    const fs::path folder = m_root / "sys/class/thermal";
    const auto zones = entriesStartingWith(folder, "thermal_zone");
    ThermalState worst = ThermalState::nominal;
    bool readAny = false;
    for (const fs::path& zone : zones) {
        // Millidegrees Celsius; a sensor that is asleep or broken fails its read: skip it.
        const auto temperature = numberFile<std::int64_t>(zone / "temp");
        if (!temperature)
            continue;
        readAny = true;
        for (int trip = 0; trip < maxTripPoints; ++trip) {
            const std::string prefix = "trip_point_" + std::to_string(trip);
            const auto type = trimmedFile(zone / (prefix + "_type"));
            if (!type)
                break;
            const auto tripTemperature = numberFile<std::int64_t>(zone / (prefix + "_temp"));
            if (!tripTemperature || *tripTemperature <= 0)
                continue;
            if (*temperature >= *tripTemperature)
                worst = std::max(worst, tripState(*type));
        }
    }
    if (!zones.empty() && !readAny)
        return errorAt(folder, "no thermal zone has a readable temperature");
    return worst;
}

StatsResult<std::optional<double>> StatsSource::batteryLevel() const
{
    const fs::path folder = m_root / "sys/class/power_supply";
    for (const fs::path& supply : entriesStartingWith(folder, "")) {
        if (trimmedFile(supply / "type") != "Battery")
            continue;
        if (trimmedFile(supply / "scope") == "Device")
            continue;
        if (trimmedFile(supply / "present") == "0")
            continue;
        if (auto level = chargeFraction(supply, "energy_now", "energy_full"))
            return std::optional<double>(level);
        if (auto level = chargeFraction(supply, "charge_now", "charge_full"))
            return std::optional<double>(level);
        if (const auto percent = numberFile<std::uint64_t>(supply / "capacity")) {
            return std::optional<double>(std::min(1.0, static_cast<double>(*percent) / 100.0));
        }
    }
    return std::optional<double>();
}

StatsResult<std::optional<std::string>> StatsSource::modelName() const
{
    const fs::path dmi = m_root / "sys/class/dmi/id";
    const auto vendor = trimmedFile(dmi / "sys_vendor");
    const auto product = trimmedFile(dmi / "product_name");
    if (!vendor && !product)
        return std::optional<std::string>();
    std::string name = vendor && product ? *vendor + " " + *product : vendor ? *vendor : *product;

    if (const auto cpuinfo = readText(m_root / "proc/cpuinfo")) {
        for (const std::string_view line : splitLines(*cpuinfo)) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name")
                continue;
            const std::string_view chip = trim(line.substr(colon + 1));
            if (!chip.empty())
                name += " (" + std::string(chip) + ")";
            break;
        }
    }
    // Firmware strings are not promised to be text; keep them on one line and valid.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return std::optional<std::string>(toValidUtf8(name));
}

StatsResult<std::string> StatsSource::osVersion() const
{
    for (const char* path : {"etc/os-release", "usr/lib/os-release"}) {
        const auto text = readText(m_root / path);
        if (!text)
            continue;
        if (auto pretty = shellStyleValue(*text, "PRETTY_NAME")) {
            const auto cut = pretty->find(" (");
            if (cut != std::string::npos)
                pretty->resize(cut);
            if (!pretty->empty())
                return *pretty;
        }
        break; // the first file that exists is the one that counts
    }
    const fs::path kernelFile = m_root / "proc/sys/kernel/osrelease";
    const auto kernel = readText(kernelFile);
    if (!kernel)
        return kernel.error();
    const std::string_view release = trim(*kernel);
    if (release.empty())
        return errorAt(kernelFile, "empty");
    return "Linux " + toValidUtf8(release);
}

StatsResult<std::string> StatsSource::hostName() const
{
    if (const auto info = readText(m_root / "etc/machine-info")) {
        if (auto pretty = shellStyleValue(*info, "PRETTY_HOSTNAME"))
            return *pretty;
    }
    const fs::path file = m_root / "proc/sys/kernel/hostname";
    const auto text = readText(file);
    if (!text)
        return text.error();
    const std::string_view name = trim(*text);
    if (name.empty())
        return errorAt(file, "empty");
    return toValidUtf8(name);
}

StatsResult<ProcessStat> parseProcessStat(std::string_view text, const std::string& file)
{
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return StatsError{file, "no command name in parentheses"};
    // Fields after the name, numbered as in proc(5): state is field 3, utime 14, stime 15,
    // starttime 22.
    const std::vector<std::string_view> fields = splitWords(text.substr(close + 1));
    constexpr std::size_t firstField = 3;
    auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
        if (fields.size() <= number - firstField)
            return std::nullopt;
        return parseNumber<std::uint64_t>(fields[number - firstField]);
    };
    const auto utime = field(14);
    const auto stime = field(15);
    const auto start = field(22);
    if (!utime || !stime || !start)
        return StatsError{file, "malformed times"};
    const auto parent = field(4);
    if (!parent || *parent > static_cast<std::uint64_t>(INT32_MAX))
        return StatsError{file, "malformed parent process id"};
    const auto cpu = checkedAdd(*utime, *stime);
    if (!cpu)
        return StatsError{file, "processor time out of range"};
    ProcessStat stat;
    stat.comm = toValidUtf8(text.substr(open + 1, close - open - 1));
    stat.parent = static_cast<std::int32_t>(*parent);
    stat.cpuTicks = *cpu;
    stat.startTicks = *start;
    return stat;
}

namespace {

fs::path processFolder(const fs::path& root, std::int32_t pid)
{
    return root / "proc" / std::to_string(pid);
}

} // namespace

StatsResult<std::vector<std::int32_t>> StatsSource::processIds() const
{
    const fs::path folder = m_root / "proc";
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return errorAt(folder, error.message());
    std::vector<std::int32_t> ids;
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (const auto pid = parseNumber<std::int32_t>(name); pid && *pid > 0 && name.front() != '+')
            ids.push_back(*pid);
    }
    return ids;
}

StatsResult<ProcessStat> StatsSource::processStat(std::int32_t pid) const
{
    const fs::path file = processFolder(m_root, pid) / "stat";
    const auto text = readText(file);
    if (!text)
        return text.error();
    return parseProcessStat(*text, file.string());
}

StatsResult<std::uint32_t> StatsSource::processEffectiveUid(std::int32_t pid) const
{
    const fs::path file = processFolder(m_root, pid) / "status";
    const auto text = readText(file);
    if (!text)
        return text.error();
    for (const std::string_view line : splitLines(*text)) {
        if (!line.starts_with("Uid:"))
            continue;
        const auto words = splitWords(line.substr(4));
        if (words.size() < 2)
            break;
        if (const auto uid = parseNumber<std::uint32_t>(words[1]))
            return *uid;
        break;
    }
    return errorAt(file, "no effective user id");
}

StatsResult<std::uint64_t> StatsSource::processResidentPages(std::int32_t pid) const
{
    const fs::path file = processFolder(m_root, pid) / "statm";
    const auto text = readText(file);
    if (!text)
        return text.error();
    const auto words = splitWords(*text);
    if (words.size() < 2)
        return errorAt(file, "no resident size");
    if (const auto pages = parseNumber<std::uint64_t>(words[1]))
        return *pages;
    return errorAt(file, "malformed resident size");
}

std::optional<std::string> StatsSource::processExecutable(std::int32_t pid) const
{
    const fs::path link = processFolder(m_root, pid) / "exe";
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (got < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(got) < buffer.size()) {
            std::string_view target(buffer.data(), static_cast<std::size_t>(got));
            // The kernel appends this mark when the file was removed or replaced after the
            // start (a package upgrade); the path is still the one the program was started as.
            constexpr std::string_view deleted = " (deleted)";
            if (target.ends_with(deleted))
                target.remove_suffix(deleted.size());
            if (target.empty())
                return std::nullopt;
            return toValidUtf8(target);
        }
        if (buffer.size() >= 65536)
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace lw
