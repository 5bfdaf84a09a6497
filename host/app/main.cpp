// The Lanternwick executable. Started by a coding agent with `--hook <event>` it is the agent's
// hook client; started any other way it is the host, one per user: a later launch asks the
// running one to reopen and exits, and `--pair` asks it for a pairing code to show in the
// terminal (becoming the host itself when none runs).
//
// With a display (DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set) it is the windowed app: the
// tray, its panel and the windows (windowed_app.h). Without one the host runs headless: it
// starts the host's services in their start-up order (the host server, then the relay client
// that lets phones reach it from away) and runs until SIGINT or SIGTERM. With no window there is
// nobody to ask, so phones that ask to pair are refused (they pair with a code from `--pair`),
// and needs-you notifications go to the standard error stream.

#include "host/agents/hooks/hook_client.h"
#include "host/app/app_arguments.h"
#include "host/app/app_flow.h"
#include "host/app/instance_guard.h"
#include "host/app/pairing/pair_terminal.h"
#include "host/app/pairing/pair_watch.h"
#include "host/app/windowed_app.h"
#include "host/server/host_context.h"
#include "host/server/local_notifier.h"
#include "host/server/running_services.h"
#include "platform/dispatch.h"
#include "platform/descriptors.h"
#include "platform/heap.h"
#include "platform/paths.h"

#include <atomic>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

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

[[noreturn]] void exitNow(int status)
{
    // There is no orderly shut-down: returning from main would run static destructors under the
    // live I/O, blocking-pool and main-queue threads.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Another process is the host: hand this launch over to it.
int talkToRunningInstance(const std::filesystem::path& folder, bool pair)
{
    if (!pair) {
        try {
            const int fd = lw::connectToInstance(folder);
            constexpr std::string_view reopen = "reopen\n";
            const bool sent = ::write(fd, reopen.data(), reopen.size()) == static_cast<ssize_t>(reopen.size());
            ::close(fd);
            if (!sent) {
                std::fprintf(stderr, "Lanternwick: couldn't reach the running Lanternwick.\n");
                return 1;
            }
            return 0;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Lanternwick: %s\n", error.what());
            return 1;
        }
    }

    // SIGINT and SIGTERM end the wait: blocked except inside it, so none slips in between.
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    lw::installPairSignalHandlers();
    int fd = -1;
    try {
        fd = lw::connectToInstance(folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Lanternwick: %s\n", error.what());
        return 1;
    }
    lw::PairTerminalOptions options;
    options.terminal = ::isatty(STDOUT_FILENO) == 1;
    options.waitMask = &waitMask;
    return lw::pairExitStatus(lw::runPairTerminal(fd, options));
}

} // namespace

int main(int argc, char** argv)
{
    // A phone that vanishes mid-write must end that connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    lw::keepFreedHeapForReuse();

    const std::vector<std::string_view> arguments(argv, argv + argc);
    if (const auto event = lw::hookEvent(arguments)) {
        // The agent's hook command: nothing of the host starts. Always status 0.
        return lw::runHookClient(*event);
    }
    if (const auto unknown = lw::unknownArgument(arguments)) {
        // A typo or a question (--help) must not start a second host in the background.
        std::fprintf(stderr, "Lanternwick: unknown argument \"%s\".\n%.*s\n", unknown->c_str(),
                     static_cast<int>(lw::usageLine.size()), lw::usageLine.data());
        return 2;
    }
    const bool pair = lw::wantsPairing(arguments);

    std::filesystem::path folder;
    std::optional<int> lock;
    try {
        folder = lw::appFolder();
        // Kept open (and so held) until the process ends.
        lock = lw::takeInstanceLock(folder);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Lanternwick: couldn't start: %s\n", error.what());
        return 1;
    }
    if (!lock) {
        exitNow(talkToRunningInstance(folder, pair));
    }

    // This process is the host from here on, windowed or not: every phone connection, terminal
    // and forward holds a descriptor, and the usual soft limit of 1,024 runs out long before a
    // hundred phones do.
    lw::raiseDescriptorLimit();

    if (lw::hasDisplay([](const char* name) { return std::getenv(name); })) {
        lw::WindowedAppStart start;
        start.folder = folder;
        if (pair) {
            // `--pair` with no host running: this process is the host now and shows its own
            // code in the terminal as well; it goes on running whatever the code's end.
            start.afterStart = [folder] {
                std::thread([folder] {
                    try {
                        lw::PairTerminalOptions options;
                        options.terminal = ::isatty(STDOUT_FILENO) == 1;
                        lw::runPairTerminal(lw::connectToInstance(folder), options);
                    } catch (const std::exception& error) {
                        std::fprintf(stderr, "Lanternwick: %s\n", error.what());
                    }
                }).detach();
            };
        }
        lw::runWindowedApp(argc, argv, std::move(start));
    }

    // Blocked before any thread exists, so every thread inherits the mask and the two signals
    // are taken only by sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Printed on every start without windows rather than a code itself: a live code printed at
    // each start would sit usable in logs.
    std::fprintf(stderr, "No display: run Lanternwick --pair to pair a phone.\n");

    std::unique_ptr<lw::HostContext> context;
    std::unique_ptr<lw::InstanceServer> instance;
    try {
        lw::Queue::main().sync([&] {
            lw::HostContext::Options options;
            options.services = lw::makeRunningServices();
            context = std::make_unique<lw::HostContext>(std::move(options));
            context->server->setLocalNotifier(std::make_shared<StandardErrorNotifier>());
            lw::logHostState(*context->store);

            lw::InstanceServer::Handlers handlers;
            // Without windows there is nothing to bring forward.
            handlers.reopen = [] {};
            handlers.pair = [store = context->store](std::shared_ptr<lw::InstanceConnection> connection) {
                auto watch = lw::PairWatch::start(
                    *store, [connection](const lw::PairLine& line) { connection->send(line); },
                    [connection] { connection->close(); });
                return std::function<void()>([watch] { watch->connectionLost(); });
            };
            instance = lw::InstanceServer::start(folder, std::move(handlers));
            context->start();
        });
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Lanternwick: couldn't start: %s\n", error.what());
        exitNow(1);
    }

    // `--pair` with no host running: this process is the host now, and shows its own code the
    // same way, through its own socket. It goes on serving whatever the code's end.
    static std::atomic<bool> pairing{false};
    if (pair) {
        pairing = true;
        std::thread([folder] {
            lw::PairOutcome outcome = lw::PairOutcome::failed;
            try {
                lw::PairTerminalOptions options;
                options.terminal = ::isatty(STDOUT_FILENO) == 1;
                outcome = lw::runPairTerminal(lw::connectToInstance(folder), options);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "Lanternwick: %s\n", error.what());
            }
            pairing = false;
            if (outcome == lw::PairOutcome::failed) {
                exitNow(1);
            }
        }).detach();
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    exitNow(pairing ? 130 : 0);
}
