#include "tests/support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lw::nettest {

namespace {

struct ExecPlan
{
    std::vector<std::string> argvStorage;
    std::vector<std::string> envStorage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

ExecPlan plan(const std::vector<std::string>& arguments, const Environment& environment)
{
    ExecPlan p;
    p.argvStorage = arguments;
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : environment) {
        variables[name] = value;
    }
    for (const auto& [name, value] : variables) {
        p.envStorage.push_back(name + "=" + value);
    }
    for (auto& a : p.argvStorage) {
        p.argv.push_back(a.data());
    }
    p.argv.push_back(nullptr);
    for (auto& e : p.envStorage) {
        p.envp.push_back(e.data());
    }
    p.envp.push_back(nullptr);
    return p;
}

// Only async-signal-safe calls between fork and exec: the test process has other threads.
pid_t spawn(ExecPlan& p, int outputFd)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::system_error(errno, std::system_category(), "fork");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(outputFd, 1);
        ::dup2(outputFd, 2);
        ::execvpe(p.argv[0], p.argv.data(), p.envp.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

ProgramResult runProgram(const std::vector<std::string>& argv, const Environment& environment,
                         std::chrono::milliseconds timeout)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::system_category(), "pipe");
    }
    auto p = plan(argv, environment);
    pid_t pid = -1;
    try {
        pid = spawn(p, pipeFds[1]);
    } catch (...) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw;
    }
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);

    ProgramResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    int status = 0;
    for (;;) {
        char buffer[4096];
        for (;;) {
            const auto n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
        if (ended) {
            break;
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            ended = true; // read what is left, then stop
            continue;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipeFds[0]);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
    ::close(pipeFds[0]);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

pid_t startProgram(const std::vector<std::string>& argv, const Environment& environment,
                   const std::filesystem::path& logFile)
{
    const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::system_category(), "open " + logFile.string());
    }
    auto p = plan(argv, environment);
    pid_t pid = -1;
    try {
        pid = spawn(p, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return pid;
}

bool isRunning(pid_t pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

void stopProgram(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0) {
        return;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != 0) {
        return; // already ended and reaped (or not our child)
    }
    ::kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) != 0) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
}

bool haveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin:/usr/sbin:/sbin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

ScratchDir::ScratchDir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "mkdtemp");
    }
    m_path = pattern;
}

ScratchDir::ScratchDir(std::filesystem::path fixed) : m_path(std::move(fixed))
{
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all);
}

ScratchDir::~ScratchDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

std::string readText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace lw::nettest
