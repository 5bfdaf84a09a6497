#include "tests/support/fake_agents.h"

#include "platform/shell_quote.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <sys/stat.h>
#include <thread>

namespace lw::test {

namespace {

// Written under another name and renamed into place: a script is never run half written.
void writeScript(const std::filesystem::path& file, const std::string& text)
{
    const auto temporary = file.string() + ".new";
    writeFile(temporary, text);
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
    std::filesystem::rename(temporary, file);
}

} // namespace

FakeAgents::FakeAgents(const std::filesystem::path& root, const std::filesystem::path& home) : m_root(root)
{
    const auto bin = root / "agents";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(home);
    for (const std::string name : {"claude", "codex", "gemini", "aider"}) {
        const auto record = root / (name + ".argv");
        std::string script = "#!/bin/bash\n";
        if (name == "claude") {
            script += "if [ -e " + shellQuote((root / "write-log").string()) + " ]; then\n"
                      "  dir=\"$HOME/.claude/projects/fake\"; mkdir -p \"$dir\"\n"
                      "  printf '{\"type\":\"user\",\"cwd\":\"%s\",\"uuid\":\"u1\",\"message\":{\"role\":\"user\","
                      "\"content\":\"hi\"}}\\n' \"$(pwd -P)\" > \"$dir/tmp.$$\"\n"
                      "  mv \"$dir/tmp.$$\" \"$dir/sess-$$.jsonl\"\n"
                      "fi\n";
        }
        script += "printf '%s\\0' " + name + " \"$@\" > " + shellQuote(record.string() + ".tmp") + "\n";
        script += "mv " + shellQuote(record.string() + ".tmp") + " " + shellQuote(record.string()) + "\n";
        script += "exec -a claude sleep 60\n";
        writeScript(bin / name, script);
    }
    writeFile(home / ".profile", "PATH=" + shellQuote(bin.string()) + ":\"$PATH\"; export PATH\n");
    m_shell = (root / "login-shell").string();
    writeScript(m_shell, "#!/bin/sh\nHOME=" + shellQuote(home.string()) + "; export HOME\nexec /bin/bash \"$@\"\n");
}

void FakeAgents::writeLogs(bool on) const
{
    const auto flag = m_root / "write-log";
    if (on) {
        writeFile(flag, "");
    } else {
        std::filesystem::remove(flag);
    }
}

std::optional<std::vector<std::string>> FakeAgents::waitForArgv(const std::string& name,
                                                                std::chrono::milliseconds deadline) const
{
    const auto record = m_root / (name + ".argv");
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!std::filesystem::exists(record)) {
        if (std::chrono::steady_clock::now() >= end) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    const std::string bytes = readFile(record);
    std::filesystem::remove(record);
    std::vector<std::string> argv;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto end0 = bytes.find('\0', at);
        argv.push_back(bytes.substr(at, end0 - at));
        at = end0 == std::string::npos ? bytes.size() : end0 + 1;
    }
    return argv;
}

} // namespace lw::test
