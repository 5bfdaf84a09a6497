#include "tests/support/model_samples.h"

#include <nlohmann/json.hpp>

namespace lw::test {

MachineSnapshot sampleSnapshot()
{
    return MachineSnapshot{
        .hostName = "Ada’s Mac mini",
        .model = "Mac mini (M2, 2023)",
        .osVersion = "14.5",
        .bootTime = Date{1767000000.25},
        .cpu = 0.375,
        .cpuCores = 8,
        .load = {1.5, 1.25, 0.75},
        .memUsed = 12'000'000'000,
        .memTotal = 17'179'869'184,
        .memPressure = MachineSnapshot::Pressure::warning,
        .swapUsed = 1'048'576,
        .diskFree = 200'000'000'000,
        .diskTotal = 494'384'795'648,
        .thermal = MachineSnapshot::Thermal::fair,
        .netIn = 4096,
        .netOut = 18'446'744'073'709'551'615ULL,
        .battery = 0.8,
        .counts = {.agentsRunning = 3,
                   .agentsNeedYou = 1,
                   .tmuxSessions = 2,
                   .containers = 5,
                   .containersRunning = 4,
                   .ports = 11},
        .at = Date{1767225600.123},
    };
}

ProcessRow sampleProcessRow()
{
    return ProcessRow{.pid = 812,
                      .name = "node",
                      .user = "ada",
                      .cpu = 104.5,
                      .memory = 734'003'200,
                      .started = Date{1767225000.5},
                      .command = "/opt/homebrew/bin/node"};
}

ServiceRow sampleServiceRow()
{
    return ServiceRow{.label = "com.example.agent",
                      .pid = 431,
                      .lastExit = -9,
                      .plist = "/Users/ada/Library/LaunchAgents/com.example.agent.plist",
                      .domain = "gui/501"};
}

ContainerRow sampleContainerRow()
{
    return ContainerRow{.id = "3f2a9c1b7e55",
                        .name = "web-db-1",
                        .image = "postgres:16",
                        .state = "running",
                        .status = "Up 2 hours",
                        .ports = {containerPortText(5432, 5432), containerPortText(8080, 80)},
                        .project = "web",
                        .context = "desktop-linux"};
}

PortRow samplePortRow()
{
    return PortRow{.port = 5173, .pid = 812, .process = "node", .address = "127.0.0.1"};
}

TmuxWindow sampleTmuxWindow()
{
    return TmuxWindow{
        .id = "@3", .index = 1, .name = "server", .active = true, .command = "npm", .path = "/srv/web"};
}

TmuxSession sampleTmuxSession()
{
    TmuxWindow second = sampleTmuxWindow();
    second.id = "@4";
    second.index = 2;
    second.active = false;
    return TmuxSession{.name = "work",
                       .windows = {sampleTmuxWindow(), second},
                       .attached = 1,
                       .created = Date{1767200000},
                       .activity = Date{1767225599.75}};
}

FileEntry sampleFileEntry()
{
    return FileEntry{.path = "/Users/ada/notes/café.md",
                     .name = "café.md",
                     .isDirectory = false,
                     .size = 5'000'000'000,
                     .modified = Date{1767225000.001}};
}

Pending samplePending()
{
    return Pending{.id = "p-7",
                   .kind = Pending::Kind::question,
                   .tool = "Bash",
                   .summary = "Run the tests?",
                   .command = "npm test -- --watch=false",
                   .file = "src/app.ts",
                   .diff = "@@ -1 +1 @@\n-a\n+b\n",
                   .reason = "To check the fix",
                   .options = {"Yes", "No, skip"},
                   .risky = true,
                   .asked = Date{1767225500.5}};
}

Run sampleRun()
{
    return Run{.id = "run-42",
               .agent = AgentKind::codex,
               .title = "Fix the login form",
               .repo = "web",
               .path = "/srv/web",
               .branch = "fix/login",
               .model = "gpt-5",
               .state = Run::State::needsYou,
               .activity = "Waiting for approval",
               .started = Date{1767220000.5},
               .updated = Date{1767225500.5},
               .costUSD = 0.42,
               .tokens = 123'456,
               .filesChanged = 3,
               .added = 40,
               .removed = 7,
               .tmux = "work:2.1",
               .pending = samplePending()};
}

Step sampleStep()
{
    return Step{.id = "s-9",
                .kind = Step::Kind::edit,
                .title = "Edit src/app.ts",
                .detail = "Replaced the handler",
                .diff = "@@ -3 +3 @@\n-old\n+new\n",
                .added = 1,
                .removed = 1,
                .ok = false,
                .at = Date{1767225400.25}};
}

FileDiff sampleFileDiff()
{
    return FileDiff{
        .path = "src/app.ts", .added = 12, .removed = 3, .status = "M", .patch = "diff --git a b\n"};
}

Repo sampleRepo()
{
    return Repo{.name = "web",
                .path = "/srv/web",
                .branch = "main",
                .dirty = 2,
                .remote = "git@example.com:ada/web.git",
                .lastCommit = Date{1767100000.5}};
}

Attachment sampleAttachment()
{
    return Attachment{.name = "screen.png", .data = {0x89, 0x50, 0x4E, 0x47, 0x00, 0xFF}};
}

NewRunRequest sampleNewRunRequest()
{
    return NewRunRequest{.repo = "/srv/web",
                         .agent = AgentKind::gemini,
                         .model = "gemini-2.5-pro",
                         .prompt = "Make the header \"sticky\"/fixed",
                         .worktree = true,
                         .branch = "sticky-header",
                         .attachments = {sampleAttachment(), Attachment{.name = "empty.txt", .data = {}}}};
}

PairedDevice samplePairedDevice()
{
    Data key(32);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    return PairedDevice{.key = key,
                        .name = "Ada’s iPhone",
                        .platform = "iOS 18.1",
                        .paired = Date{1767000000.5},
                        .lastSeen = Date{1767225600.125},
                        .readOnly = true};
}

HostInfo sampleHostInfo()
{
    return HostInfo{.hostId = "e3b0c44298fc1c149afb",
                    .name = "Ada’s Mac mini",
                    .model = "Mac mini (M2, 2023)",
                    .version = "0.1.0",
                    .readOnly = true,
                    .capabilities = {"tmux", "docker", "gh"},
                    .relay = "wss://relay.example.com"};
}

std::string withMember(std::string_view objectText, std::string_view member)
{
    std::string text(objectText);
    const auto end = text.find_last_of('}');
    const bool empty = text.find_first_not_of(" \n\t{", text.find('{')) == end;
    return text.substr(0, end) + (empty ? "" : ",") + std::string(member) + text.substr(end);
}

std::string without(std::string_view objectText, std::string_view key)
{
    auto j = nlohmann::json::parse(objectText);
    j.erase(std::string(key));
    return j.dump();
}

std::set<std::string> keysOf(std::string_view objectText)
{
    std::set<std::string> keys;
    const auto object = nlohmann::json::parse(objectText);
    for (const auto& item : object.items()) {
        keys.insert(item.key());
    }
    return keys;
}

} // namespace lw::test
