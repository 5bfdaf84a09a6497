#include "host/agents/git/repository_list.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <memory>
#include <sys/stat.h>
#include <thread>

namespace lw {

namespace {

// Searched in this order; each name joined to the home folder.
constexpr std::array<const char*, 10> searchedFolders{"Documents", "Developer", "Projects", "Code", "code",
                                                      "src",       "dev",       "Sites",    "GitHub", "repos"};

// A file or folder named ".git" (a linked worktree has a file), symbolic links followed.
bool holdsGit(const std::string& folder)
{
    struct stat info{};
    return ::stat((folder + "/.git").c_str(), &info) == 0;
}

std::optional<std::string> resolved(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

} // namespace

RepositoryList::RepositoryList(std::string home, Summarise summarise, Clock clock)
    : m_home(std::move(home)), m_summarise(std::move(summarise)), m_clock(std::move(clock))
{
}

std::set<std::string> RepositoryList::folders(const std::vector<std::string>& runFolders) const
{
    std::set<std::string> found;
    for (const char* name : searchedFolders) {
        std::error_code error;
        std::filesystem::directory_iterator entries(m_home + "/" + name, error);
        if (error) {
            continue; // missing or unreadable: nothing from here
        }
        for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (error) {
                break;
            }
            std::string entry = it->path().string();
            if (holdsGit(entry)) {
                if (auto real = resolved(entry)) {
                    found.insert(*real);
                }
            }
        }
    }
    for (const std::string& folder : runFolders) {
        if (!folder.empty() && holdsGit(folder)) {
            found.insert(folder);
        }
    }
    return found;
}

std::vector<Repo> RepositoryList::list(const std::vector<std::string>& runFolders)
{
    std::set<std::string> current = folders(runFolders);
    {
        std::lock_guard lock(m_mutex);
        if (m_cache && m_clock() - m_cache->made < cacheLife && m_cache->folders == current) {
            return m_cache->repos;
        }
    }
    std::vector<Repo> repos = summariseAll(current);
    // Newest commit first; no commit time counts as the distant past. Stable: equal times keep the
    // order in which their summaries arrived.
    std::stable_sort(repos.begin(), repos.end(), [](const Repo& a, const Repo& b) {
        double left = a.lastCommit ? a.lastCommit->seconds : -std::numeric_limits<double>::infinity();
        double right = b.lastCommit ? b.lastCommit->seconds : -std::numeric_limits<double>::infinity();
        return left > right;
    });
    std::lock_guard lock(m_mutex);
    m_cache = Cache{m_clock(), current, repos};
    return repos;
}

std::vector<Repo> RepositoryList::summariseAll(const std::set<std::string>& folders) const
{
    std::vector<std::string> order(folders.begin(), folders.end());
    std::vector<Repo> repos;
    std::mutex collected;
    for (std::size_t first = 0; first < order.size(); first += groupSize) {
        // One thread per summary (each runs its own four git commands), joined before the next
        // group starts: at most sixteen git processes at a time.
        std::vector<std::jthread> group;
        for (std::size_t i = first; i < std::min(first + groupSize, order.size()); ++i) {
            group.emplace_back([&, folder = order[i]] {
                auto repo = m_summarise(folder);
                if (repo) {
                    std::lock_guard lock(collected);
                    repos.push_back(std::move(*repo));
                }
            });
        }
    }
    return repos;
}

} // namespace lw
