#pragma once

// The services the host server hands the phone's calls to: one slot per service of machine
// control and of the coding agents. A service that is not built yet is an empty slot, and:
//  - a call routed to it answers notAvailableYet (ask() does that), after the read-only refusal
//    and the audit line, which still apply;
//  - a listing that feeds the snapshot's counts reads as empty (the count is 0).
// Tests fill slots with recording fakes.
//
// Thread-safety: the slots are filled before the host server starts and never change afterwards,
// so any thread may read them; each service states its own rule.

#include "host/agents/agent_services.h"
#include "host/machine/machine_services.h"
#include "kit/wire/reply.h"

#include <concepts>
#include <memory>
#include <string_view>
#include <vector>

namespace lw {

struct HostServices
{
    std::shared_ptr<ProcessSampler> processes;
    std::shared_ptr<ServiceControl> services;
    std::shared_ptr<PowerControl> power;
    std::shared_ptr<FileAccess> files;
    std::shared_ptr<PortListing> ports;
    std::shared_ptr<SoftwareUpdates> updates;
    std::shared_ptr<ScreenCapture> screen;
    std::shared_ptr<Docker> docker;
    std::shared_ptr<TmuxSessions> tmux;
    std::shared_ptr<Terminals> terminals;
    std::shared_ptr<PortForwarding> forwards;
    std::shared_ptr<AgentHub> agents;
    std::shared_ptr<Git> git;
    std::shared_ptr<AgentHooks> hooks;
};

// `operation(*slot)` when the slot is filled, else notAvailableReply().
template <class Service, class Operation>
requires std::invocable<Operation&, Service&> Reply ask(const std::shared_ptr<Service>& slot,
                                                        Operation&& operation)
{
    if (!slot) {
        return notAvailableReply();
    }
    return Reply(operation(*slot));
}

// The listings behind the snapshot's counts; empty for an empty slot, and for a listing whose
// source can't be read (nothing is counted then). Blocking, like the services they ask.
std::vector<TmuxSession> tmuxSessions(const HostServices& services);
std::vector<ContainerRow> containers(const HostServices& services);
std::vector<PortRow> listeningPorts(const HostServices& services);

} // namespace lw
