#pragma once
// Real git repositories in a temporary folder for tests, every git run isolated from the
// developer's own configuration: a private HOME, no global or system config, fixed author and
// committer. Repositories made here never touch the network (a bare one serves as origin).

#include "host/agents/git/git.h"
#include "tests/support/temp_folder.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lw::test {

class GitSandbox
{
public:
    GitSandbox();

    const std::filesystem::path& root() const { return m_folder.path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return m_folder / name; }

    // The variables every git run of a test gets.
    std::map<std::string, std::string> environment() const;

    // A runner for LocalGit that adds environment() to each run and counts every run of "git".
    CommandRunner runner();
    int gitRuns() const { return m_gitRuns.load(); }

    // Runs git in `folder`; throws std::runtime_error with git's text when it fails.
    std::string git(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& extra = {}) const;

    // `git init -b main` and one commit of "README.md" at `commitTime` (Unix seconds).
    std::filesystem::path makeRepo(const std::filesystem::path& relative, long commitTime = 1'700'000'000) const;
    // An empty bare repository, then set as `origin` of `repo`.
    std::filesystem::path addBareOrigin(const std::filesystem::path& repo, const std::filesystem::path& relative) const;
    // Writes a file and commits everything.
    void commitFile(const std::filesystem::path& repo, const std::string& name, const std::string& content,
                    long commitTime = 1'700'000'100) const;

private:
    TempFolder m_folder;
    std::atomic<int> m_gitRuns{0};
};

} // namespace lw::test
