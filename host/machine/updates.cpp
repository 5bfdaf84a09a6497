#include "host/machine/updates.h"

#include "host/machine/shell.h"

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace lw {

namespace {

using namespace std::chrono_literals;

constexpr auto brewTimeout = 60s;
constexpr auto systemUpdateTimeout = 90s;

template <class Each>
void forEachLine(std::string_view text, Each each)
{
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty()) {
            each(line);
        }
    }
}

} // namespace

std::vector<std::string> readOutdatedBrew(std::string_view output)
{
    std::vector<std::string> packages;
    forEachLine(output, [&](std::string_view line) { packages.emplace_back(line); });
    return packages;
}

std::vector<std::string> readSystemUpdateTitles(std::string_view output)
{
    constexpr std::string_view marker = "Title: ";
    std::vector<std::string> titles;
    forEachLine(output, [&](std::string_view line) {
        const auto at = line.find(marker);
        if (at == std::string_view::npos) {
            return;
        }
        const std::string_view rest = line.substr(at + marker.size());
        titles.emplace_back(rest.substr(0, rest.find(',')));
    });
    return titles;
}

std::vector<std::string> readAptUpgradable(std::string_view output)
{
    std::vector<std::string> entries;
    forEachLine(output, [&](std::string_view line) {
        const auto slash = line.find('/');
        const auto space = line.find(' ');
        if (slash == 0 || slash == std::string_view::npos ||
            (space != std::string_view::npos && space < slash)) {
            return; // "Listing...", a notice, or a line that names no package
        }
        if (space == std::string_view::npos) {
            return;
        }
        std::string_view version = line.substr(space + 1);
        version = version.substr(0, version.find(' '));
        if (version.empty()) {
            return;
        }
        entries.push_back(std::string(line.substr(0, slash)) + " " + std::string(version));
    });
    return entries;
}

CommandUpdates::CommandUpdates() : CommandUpdates(Options{}) {}

CommandUpdates::CommandUpdates(Options options) : m_options(std::move(options)) {}

UpdatesInfo CommandUpdates::checkUpdates()
{
    std::promise<UpdatesInfo> answer;
    std::future<UpdatesInfo> ready = answer.get_future();
    checkUpdatesThen([&answer](UpdatesInfo info) { answer.set_value(std::move(info)); });
    return ready.get();
}

void CommandUpdates::checkUpdatesThen(std::function<void(UpdatesInfo)> done)
{
    std::unique_lock lock(m_lock);
    if (m_answer && m_options.now() - m_answer->second < m_options.reuseFor) {
        UpdatesInfo copy = m_answer->first;
        lock.unlock(); // `done` may well ask again
        done(std::move(copy));
        return;
    }
    m_waiting.push_back(std::move(done));
    if (m_running) {
        return;
    }
    m_running = true;
    lock.unlock();

    // This caller runs the check for everyone waiting. The answer is never an error: should the
    // check itself fail (no memory, no thread), the waiters get empty lists and nothing is kept.
    std::optional<UpdatesInfo> info;
    try {
        info = runCheck();
    } catch (...) {
    }
    std::vector<std::function<void(UpdatesInfo)>> waiting;
    lock.lock();
    if (info) {
        m_answer.emplace(*info, m_options.now());
    }
    m_running = false;
    waiting.swap(m_waiting);
    lock.unlock();
    for (auto& waiter : waiting) {
        // One waiter's failure is its own; the others still get their answer.
        try {
            waiter(info.value_or(UpdatesInfo{}));
        } catch (...) {
        }
    }
}

UpdatesInfo CommandUpdates::runCheck()
{
    // softwareupdate gets a thread of its own rather than a pool thread: this call already holds
    // one pool thread while it waits, and a pool full of such waiters would starve.
    // softwareupdate where it exists; apt, the stand-in on Linux, gets the same time-out.
    const bool mac = Shell::locate("softwareupdate").has_value();
    std::promise<Shell::Result> systemPromise;
    std::future<Shell::Result> system = systemPromise.get_future();
    std::jthread systemThread;
    Shell::runAsync(
        mac ? "softwareupdate" : "apt",
        mac ? std::vector<std::string>{"-l"} : std::vector<std::string>{"list", "--upgradable"},
        systemUpdateTimeout, {},
        [&systemPromise](Shell::Result result) { systemPromise.set_value(std::move(result)); },
        [&systemThread](Shell::Job job) { systemThread = std::jthread(std::move(job)); });
    const Shell::Result brew = Shell::run("brew", {"outdated", "--quiet"}, brewTimeout);
    const std::string systemOut = system.get().out;
    return UpdatesInfo{.macOS = mac ? readSystemUpdateTitles(systemOut) : readAptUpgradable(systemOut),
                       .brew = readOutdatedBrew(brew.out)};
}

} // namespace lw
