// The Lanternwick executable. Started by a coding agent with `--hook <event>` it is the agent's
// hook client; started any other way it is the host. Until the windows exist the host runs
// headless: it starts the host's services in their start-up order (the host server, then the
// relay client that lets phones reach it from away) and runs until SIGINT or SIGTERM. With no window there is
// nobody to ask, so phones that ask to pair are refused, and needs-you notifications go to the standard error
// stream.

#include "host/agents/hook_client.h"
#include "host/server/host_context.h"
#include "host/server/local_notifier.h"
#include "host/server/running_services.h"
#include "platform/dispatch.h"
#include "platform/heap.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace {

// The event name after the first "--hook" (the scan starts at the program's own path), or
// nothing: "--hook" as the last argument starts the host as if it were absent.
std::optional<std::string> hookEvent(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--hook") {
            if (i + 1 < argc) {
                return std::string(argv[i + 1]);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Desktop notifications come with the windows; a headless host writes them where its operator
// looks.
class StandardErrorNotifier : public lw::LocalNotifier
{
public:
    void post(const lw::LocalNotification& notification) override
    {
        std::fprintf(stderr, "Lanternwick: %s: %s\n", notification.title.c_str(), notification.body.c_str());
    }
};

} // namespace

int main(int argc, char** argv)
{
    // A phone that vanishes mid-write must end that connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    lw::keepFreedHeapForReuse();

    if (const auto event = hookEvent(argc, argv)) {
        // The agent's hook command: nothing of the host starts. Always status 0.
        return lw::runHookClient(*event);
    }

    // Blocked before any thread exists, so every thread inherits the mask and the two signals
    // are taken only by sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<lw::HostContext> context;
    try {
        lw::Queue::main().sync([&] {
            lw::HostContext::Options options;
            options.services = lw::makeRunningServices();
            context = std::make_unique<lw::HostContext>(std::move(options));
            context->server->setLocalNotifier(std::make_shared<StandardErrorNotifier>());
            context->store->addObserver([store = context->store.get()](lw::HostStore::Field field) {
                if (field == lw::HostStore::Field::port && store->port()) {
                    std::fprintf(stderr, "Lanternwick: listening on port %u\n", unsigned{*store->port()});
                } else if (field == lw::HostStore::Field::lastError && store->lastError()) {
                    std::fprintf(stderr, "Lanternwick: %s\n", store->lastError()->c_str());
                }
            });
            if (const auto& error = context->store->lastError()) {
                std::fprintf(stderr, "Lanternwick: %s\n", error->c_str());
            }
            context->start();
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Lanternwick: couldn't start: %s\n", error.what());
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // There is no orderly shut-down: returning would run static destructors under the live
    // I/O, blocking-pool and main-queue threads.
    std::fflush(stderr);
    _exit(0);
}
