#include "tests/support/fake_programs.h"

#include "platform/shell_quote.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace lw::test {

namespace {

void writeFile(const std::string& path, const std::string& content, mode_t mode)
{
    // Written under a temporary name and renamed into place, so a fake is never executed half
    // written (and never while a descriptor for writing is open, which exec refuses).
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "create " + temporary);
    }
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            ::close(fd);
            throw std::system_error(errno, std::generic_category(), "write " + temporary);
        }
        done += static_cast<std::size_t>(wrote);
    }
    ::fchmod(fd, mode);
    ::close(fd);
    std::filesystem::rename(temporary, path);
}

} // namespace

FakePrograms::FakePrograms(const std::vector<std::string>& alsoSearched)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "lw-fakes-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    m_folder = pattern;
    m_log = m_folder + "/.calls";
    std::string folders = m_folder;
    for (const auto& folder : alsoSearched) {
        folders += ":" + folder;
    }
    m_override = std::make_unique<Shell::SearchPathOverride>(folders);
}

FakePrograms::~FakePrograms()
{
    m_override.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::string FakePrograms::recordingScript(const std::string& name) const
{
    if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') {
        throw std::invalid_argument("a fake program needs a plain name: " + name);
    }
    // One record per call: the argument count, the name, then the arguments, each ended by a NUL,
    // so empty arguments and line breaks survive. A single printf is a single small append.
    return "#!/bin/sh\n"
           "printf '%s\\0' \"$#\" " +
           shellQuote(name) + " \"$@\" >> " + shellQuote(m_log) + "\n";
}

void FakePrograms::add(const std::string& name, const Program& program)
{
    std::string script = recordingScript(name);
    const std::string base = m_folder + "/." + name;
    writeFile(base + ".out", program.out, 0644);
    writeFile(base + ".err", program.err, 0644);
    script += "/bin/cat " + shellQuote(base + ".out") + "\n/bin/cat " + shellQuote(base + ".err") + " >&2\n";
    if (program.sleep.count() > 0) {
        script += "/bin/sleep " + std::to_string(program.sleep.count() / 1000.0) + "\n";
    }
    script += "exit " + std::to_string(program.exitCode) + "\n";
    writeFile(m_folder + "/" + name, script, 0755);
}

void FakePrograms::addScript(const std::string& name, const std::string& script)
{
    writeFile(m_folder + "/" + name, recordingScript(name) + script + "\n", 0755);
}

std::vector<FakePrograms::Call> FakePrograms::calls() const
{
    std::ifstream file(m_log, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t end = log.find('\0'); end != std::string::npos; end = log.find('\0', start)) {
        fields.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    std::vector<Call> calls;
    for (std::size_t at = 0; at + 1 < fields.size();) {
        std::size_t count = std::stoul(fields[at]);
        Call call{fields[at + 1], {}};
        for (std::size_t i = 0; i < count && at + 2 + i < fields.size(); ++i) {
            call.arguments.push_back(fields[at + 2 + i]);
        }
        calls.push_back(std::move(call));
        at += 2 + count;
    }
    return calls;
}

} // namespace lw::test
