#include "tests/support/fake_agents.h"

#include "platform/shell_quote.h"
#include "tests/support/temp_folder.h"

#include <cstdio>
#include <ctime>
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

void FakeAgents::installInteractive(const std::string& command) const
{
    const std::string root = shellQuote(m_root.string());
    // Shared by both agents: the key loop, after the log and the prompt are written.
    const std::string loop =
        "typed=" + root + "/typed-$id\n"
        ": > \"$typed\"\n"
        "echo $$ > " + root + "/pid-$id\n"
        "answered=\n"
        "while IFS= read -r -N 1 c; do\n"
        "  printf '%s' \"$c\" >> \"$typed\"\n"
        "  if [ -z \"$answered\" ] && [ ! -e " + root + "/keep-prompt ]; then\n"
        "    answered=1; close_call\n"
        "    for i in $(seq 1 16); do echo \"working $i\"; done\n"
        "  fi\n"
        "done\n";
    const std::string common = "#!/bin/bash\n"
                                "stamp() { date -u +%Y-%m-%dT%H:%M:%S.%3NZ; }\n"
                                "cwd=$(pwd -P)\n"
                                "command=" + shellQuote(command) + "\n";

    std::string claude = common +
        "id=sess-$$\n"
        "args=(\"$@\")\n"
        "for ((i = 0; i < ${#args[@]}; i++)); do\n"
        "  [ \"${args[i]}\" = -- ] && break\n"
        "  [ \"${args[i]}\" = --resume ] && id=${args[i+1]}\n"
        "done\n"
        "printf '%s\\0' claude \"$@\" > " + root + "/argv-$id\n"
        "dir=\"$HOME/.claude/projects/$(printf '%s' \"$cwd\" | tr / -)\"\n"
        "mkdir -p \"$dir\"; log=\"$dir/$id.jsonl\"\n"
        "printf '{\"type\":\"user\",\"cwd\":\"%s\",\"uuid\":\"u-%s\",\"timestamp\":\"%s\",\"message\":"
        "{\"role\":\"user\",\"content\":\"Build it\"}}\\n' \"$cwd\" $$ \"$(stamp)\" >> \"$log\"\n"
        "printf '{\"type\":\"assistant\",\"cwd\":\"%s\",\"uuid\":\"a-%s\",\"timestamp\":\"%s\",\"message\":"
        "{\"model\":\"claude-nova-3\",\"stop_reason\":\"tool_use\",\"content\":[{\"type\":\"tool_use\","
        "\"id\":\"toolu_%s\",\"name\":\"Bash\",\"input\":{\"command\":\"%s\"}}]}}\\n' "
        "\"$cwd\" $$ \"$(stamp)\" $$ \"$command\" >> \"$log\"\n"
        "close_call() {\n"
        "  printf '{\"type\":\"user\",\"cwd\":\"%s\",\"uuid\":\"r-%s\",\"timestamp\":\"%s\",\"message\":"
        "{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"toolu_%s\","
        "\"content\":\"ok\"}]}}\\n' \"$cwd\" $$ \"$(stamp)\" $$ >> \"$log\"\n"
        "}\n"
        "printf 'Bash command\\n  %s\\nDo you want to proceed?\\n\\342\\235\\257 1. Yes\\n  2. No\\n' \"$command\"\n" +
        loop;

    std::string codex = common +
        "id=$(printf '%08x-0000-4000-8000-%012d' $$ $$)\n"
        "printf '%s\\0' codex \"$@\" > " + root + "/argv-$id\n"
        "dir=\"$HOME/.codex/sessions/$(date +%Y/%m/%d)\"\n"
        "mkdir -p \"$dir\"; log=\"$dir/rollout-2026-01-01T00-00-00-$id.jsonl\"\n"
        "printf '{\"timestamp\":\"%s\",\"type\":\"session_meta\",\"payload\":{\"id\":\"%s\",\"cwd\":\"%s\"}}\\n' "
        "\"$(stamp)\" \"$id\" \"$cwd\" >> \"$log\"\n"
        "printf '{\"timestamp\":\"%s\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call\","
        "\"name\":\"exec_command\",\"arguments\":\"{\\\\\"cmd\\\\\":\\\\\"%s\\\\\"}\",\"call_id\":\"call_%s\"}}\\n' "
        "\"$(stamp)\" \"$command\" $$ >> \"$log\"\n"
        "close_call() {\n"
        "  printf '{\"timestamp\":\"%s\",\"type\":\"response_item\",\"payload\":{\"type\":\"function_call_output\","
        "\"call_id\":\"call_%s\",\"output\":\"ok\"}}\\n' \"$(stamp)\" $$ >> \"$log\"\n"
        "}\n"
        "printf '  $ %s\\nWould you like to run the following command?\\n\\342\\200\\272 1. Yes, proceed\\n' \"$command\"\n" +
        loop;

    const auto bin = m_root / "agents";
    writeScript(bin / "claude", claude);
    writeScript(bin / "codex", codex);
}

// The fake agents read their switches as files in their root: present is on.
void FakeAgents::setSwitch(const char* name, bool on) const
{
    const auto flag = m_root / name;
    if (on) {
        writeFile(flag, "");
    } else {
        std::filesystem::remove(flag);
    }
}

void FakeAgents::keepPrompt(bool on) const
{
    setSwitch("keep-prompt", on);
}

void FakeAgents::writeLogs(bool on) const
{
    setSwitch("write-log", on);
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

std::string timestampNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(now.tv_nsec / 1'000'000));
    return text;
}

} // namespace lw::test
