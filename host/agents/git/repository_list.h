#pragma once
// The git repositories of this computer that the phone offers for a new run: every folder one
// level below a fixed set of folders in the home folder that holds a ".git", plus the folders the
// followed runs work in, each summarised by git and ordered by its last commit, newest first.
//
// A finished list is kept for 45 s and given again while the same folders are found, so the
// phone's repeated asks start no git command. The folder scan runs on every call.
//
// Thread-safety: list() may be called from several threads at once (the phone's calls); the
// cache sits under a mutex that is never held while git runs. Two listings that overlap may both
// run git, and the one finishing last stays in the cache. list() blocks for the git commands: call
// it from the blocking pool, never from an I/O thread.

#include "kit/model/run.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace lw {

class RepositoryList
{
public:
    // A folder's summary; absent when it is no repository with a current branch.
    using Summarise = std::function<std::optional<Repo>(const std::string& folder)>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds cacheLife{45};
    static constexpr std::size_t groupSize = 4;

    // `home`: the folder whose subfolders are searched (expandPath("~") in the running program).
    RepositoryList(std::string home, Summarise summarise,
                   Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The list for these run folders (taken as they are, never resolved). Never fails: a folder
    // that cannot be read, or summarised, is left out.
    std::vector<Repo> list(const std::vector<std::string>& runFolders);

    // The folders list() would summarise now.
    std::set<std::string> folders(const std::vector<std::string>& runFolders) const;

private:
    struct Cache
    {
        std::chrono::steady_clock::time_point made;
        std::set<std::string> folders;
        std::vector<Repo> repos;
    };

    std::vector<Repo> summariseAll(const std::set<std::string>& folders) const;

    const std::string m_home;
    const Summarise m_summarise;
    const Clock m_clock;
    std::mutex m_mutex;
    std::optional<Cache> m_cache; // guarded by m_mutex
};

} // namespace lw
