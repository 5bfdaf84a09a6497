#include "host/app/windowed_app.h"

#include "host/agents/runs/agent_hub.h"
#include "host/app/app_flow.h"
#include "host/app/gui/app_shell.h"
#include "host/app/gui/dbus_notifier.h"
#include "host/app/gui/icons.h"
#include "host/app/gui/message_box_prompter.h"
#include "host/app/gui/pair_window.h"
#include "host/app/gui/permission_helper.h"
#include "host/app/gui/settings_window.h"
#include "host/app/gui/welcome_window.h"
#include "host/app/gui/window_style.h"
#include "host/app/instance_guard.h"
#include "host/app/pairing/pair_watch.h"
#include "host/app/updater/updater.h"
#include "host/server/host_context.h"
#include "host/server/lan_addresses.h"
#include "host/server/running_services.h"
#include "platform/dispatch.h"
#include "platform/file_error.h"
#include "platform/login_item.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <exception>
#include <unistd.h>

namespace lw {

void runWindowedApp(int& argc, char** argv, WindowedAppStart start)
{
    QApplication app(argc, argv);
    useAppIdentity();
    QApplication::setQuitOnLastWindowClosed(false);
    // The tray icon first, at a bare tray program's cost: the host's services start after it.
    static QSystemTrayIcon* tray = nullptr;
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = new QSystemTrayIcon(style::traySymbol(QStringLiteral("macmini"), QApplication::palette()));
        tray->setToolTip(QStringLiteral("Lanternwick"));
        tray->show();
    }
    Queue::setMainBackend([](std::function<void()> work) {
        QMetaObject::invokeMethod(qApp, std::move(work), Qt::QueuedConnection);
    });

    // Made on the main queue and kept until the process ends (there is no orderly shut-down).
    static std::unique_ptr<HostContext> context;
    static std::unique_ptr<AppShell> shell;
    static std::unique_ptr<InstanceServer> instance;
    static std::unique_ptr<PermissionHelper> permissions;
    QTimer::singleShot(0, qApp, [start = std::move(start)] {
        try {
            HostContext::Options options;
            options.services = makeRunningServices();
            // The panel reads the hub's published copy of its runs: no hop onto the hub's queue.
            const auto hub = std::dynamic_pointer_cast<LocalAgentHub>(options.services.agents);
            const std::shared_ptr<AgentHooks> hooks = options.services.hooks;
            context = std::make_unique<HostContext>(std::move(options));
            logHostState(*context->store);
            context->server->setPairingPrompter(std::make_shared<MessageBoxPrompter>());
            context->server->setLocalNotifier(DbusNotifier::make());

            // For the desktop's notifications and the autostart entry; a failure leaves them
            // with the desktop's generic icon. The desktop entry the notifications name beside it.
            installAppIcon();
            try {
                installAppDesktopFile(currentExecutable());
            } catch (const FileError&) {
                // No path to name: the notifications show without the entry's name and icon.
            }

            AppShellSetup setup;
            setup.tray = tray;
            setup.store = context->store.get();
            setup.defaults = context->defaults.get();
            setup.computerName = QString::fromStdString(computerName());
            if (hub) {
                setup.runs = [hub] { return hub->publishedRuns(); };
            }
            setup.now = [] {
                return Date{std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()};
            };
            setup.startServer = [] { context->server->start(); };
            setup.startRelay = [] { context->relay->start(); };
            Updater::Setup update;
            update.audit = context->audit;
            update.nobodyConnected = [store = context->store] { return store->connected().empty(); };
            setup.updater = Updater::make(std::move(update));
            setup.startUpdater = [updater = setup.updater] { updater->start(); };
            shell = std::make_unique<AppShell>(std::move(setup));
            shell->router().setFactory("pair", [store = context->store] { return new PairWindow(*store); });
            shell->router().setFactory("settings", [hooks] {
                SettingsWindowSetup settings;
                settings.store = context->store.get();
                settings.defaults = context->defaults.get();
                settings.hooks = hooks;
                return new SettingsWindow(std::move(settings));
            });

            PermissionHelperSetup permissionSetup;
            permissionSetup.defaults = context->defaults.get();
            permissions = std::make_unique<PermissionHelper>(std::move(permissionSetup));
            shell->router().setFactory("welcome", [hooks] {
                WelcomeWindowSetup welcome;
                welcome.store = context->store.get();
                welcome.defaults = context->defaults.get();
                welcome.hooks = hooks;
                welcome.permissions = permissions.get();
                return new WelcomeWindow(std::move(welcome));
            });

            InstanceServer::Handlers handlers;
            handlers.reopen = [] { shell->reopen(); };
            handlers.pair = [store = context->store](std::shared_ptr<InstanceConnection> connection) {
                auto watch = PairWatch::start(
                    *store, [connection](const PairLine& line) { connection->send(line); },
                    [connection] { connection->close(); });
                return std::function<void()>([watch] { watch->connectionLost(); });
            };
            instance = InstanceServer::start(start.folder, std::move(handlers));
            shell->start();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "Lanternwick: couldn't start: %s\n", error.what());
            std::fflush(stderr);
            ::_exit(1);
        }
        if (start.afterStart) {
            start.afterStart();
        }
    });
    const int status = QApplication::exec();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

} // namespace lw
