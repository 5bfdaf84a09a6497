#include "tests/support/git_sandbox.h"

#include <stdexcept>

namespace lw::test {

GitSandbox::GitSandbox()
{
    std::filesystem::create_directories(m_folder / "home");
}

std::map<std::string, std::string> GitSandbox::environment() const
{
    return {{"HOME", (m_folder / "home").string()},
            {"GIT_CONFIG_GLOBAL", "/dev/null"},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_AUTHOR_NAME", "Test Author"},
            {"GIT_AUTHOR_EMAIL", "author@example.invalid"},
            {"GIT_COMMITTER_NAME", "Test Committer"},
            {"GIT_COMMITTER_EMAIL", "committer@example.invalid"},
            {"GIT_TERMINAL_PROMPT", "0"}};
}

CommandRunner GitSandbox::runner()
{
    return [this](std::string_view program, const std::vector<std::string>& arguments,
                  std::chrono::milliseconds timeout, const Shell::Options& options) {
        if (program == "git") {
            ++m_gitRuns;
        }
        Shell::Options isolated = options;
        for (const auto& [name, value] : environment()) {
            isolated.addedEnvironment.emplace(name, value);
        }
        return Shell::run(program, arguments, timeout, isolated);
    };
}

std::string GitSandbox::git(const std::filesystem::path& folder, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& extra) const
{
    std::vector<std::string> all{"-C", folder.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    Shell::Options options;
    options.addedEnvironment = environment();
    for (const auto& [name, value] : extra) {
        options.addedEnvironment[name] = value;
    }
    Shell::Result result = Shell::run("git", all, std::chrono::seconds{30}, options);
    if (result.status != 0) {
        std::string line;
        for (const std::string& argument : arguments) {
            line += " " + argument;
        }
        throw std::runtime_error("git" + line + " failed: " + result.err + result.out);
    }
    return result.out;
}

std::filesystem::path GitSandbox::makeRepo(const std::filesystem::path& relative, long commitTime) const
{
    std::filesystem::path repo = m_folder / relative;
    std::filesystem::create_directories(repo);
    git(repo, {"init", "-q", "-b", "main"});
    commitFile(repo, "README.md", "hello\n", commitTime);
    return repo;
}

std::filesystem::path GitSandbox::addBareOrigin(const std::filesystem::path& repo,
                                               const std::filesystem::path& relative) const
{
    std::filesystem::path bare = m_folder / relative;
    std::filesystem::create_directories(bare);
    git(bare, {"init", "-q", "--bare", "-b", "main"});
    git(repo, {"remote", "add", "origin", bare.string()});
    return bare;
}

void GitSandbox::commitFile(const std::filesystem::path& repo, const std::string& name, const std::string& content,
                            long commitTime) const
{
    writeFile(repo / name, content);
    git(repo, {"add", "-A"});
    std::string date = "@" + std::to_string(commitTime) + " +0000";
    git(repo, {"commit", "-q", "-m", "Add " + name}, {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
}

} // namespace lw::test
