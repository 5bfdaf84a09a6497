#include "host/server/running_services.h"

#include "host/machine/port_forward.h"
#include "host/machine/ports.h"
#include "host/machine/tmux.h"
#include "host/machine/updates.h"
#include "host/machine/files.h"
#include "host/machine/launchd.h"
#include "host/machine/power.h"
#include "host/machine/process_sampler.h"
#include "host/machine/docker.h"
#include "host/machine/screen.h"
#include "host/machine/shell.h"
#include "host/machine/systemd_units.h"
#include "host/machine/terminal_hub.h"
#include "host/agents/runs/agent_hub.h"
#include "host/agents/git/git.h"
#include "host/agents/hooks/hook_settings.h"
#include "host/server/push_sender.h"
#include "platform/file_error.h"
#include "platform/paths.h"

namespace lw {

HostServices makeRunningServices()
{
    HostServices services;
    services.tmux = std::make_shared<TmuxCommands>();
    services.ports = std::make_shared<LsofPorts>();
    services.updates = std::make_shared<CommandUpdates>();
    // One sampler for the whole host: every phone's share is measured since the last sample.
    services.processes = std::make_shared<ProcessTable>();
    // The phones' push tokens sit beside the key folder, in the app folder.
    std::vector<std::filesystem::path> secrets;
    try {
        secrets.push_back(appFolderPath() / PushSender::fileName);
    } catch (const FileError&) {
        // No home folder: no app folder either.
    }
    services.files = std::make_shared<LocalFiles>(std::nullopt, std::move(secrets));
    // launchd where launchctl exists (a Mac); systemd's units everywhere else.
    if (Shell::locate("launchctl")) {
        services.services = std::make_shared<Launchd>();
    } else {
        services.services = std::make_shared<SystemdUnits>();
    }
    // Chooses pmset and its kin, or systemd and logind, by what is installed.
    services.power = std::make_shared<Power>();
    services.screen = std::make_shared<ScreenService>();
    services.docker = std::make_shared<DockerClient>();
    services.git = std::make_shared<LocalGit>();
    services.hooks = std::make_shared<ClaudeHooks>();
    services.terminals = std::make_shared<LocalTerminals>();
    services.forwards = std::make_shared<LocalPortForwarding>();
    services.agents = LocalAgentHub::make();
    return services;
}

} // namespace lw
