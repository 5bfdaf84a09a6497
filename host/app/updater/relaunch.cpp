#include "host/app/updater/relaunch.h"

#include "platform/shell_quote.h"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace lw {

std::string relaunchScript(pid_t pid, const std::filesystem::path& bundle, const std::filesystem::path& work)
{
    const std::string id = std::to_string(pid);
    const std::string old = shellQuote((work / "old.app").string());
    const std::string place = shellQuote(bundle.string());
    const std::string fresh = shellQuote((work / "Lanternwick.app").string());
    return "while kill -0 " + id + " 2>/dev/null && [ \"$(sed 's/.*) //;s/ .*//' /proc/" + id +
           "/stat 2>/dev/null)\" != Z ]; do sleep 0.2; done\n" + "/bin/mv " + place + " " + old +
           " && { /bin/mv " + fresh + " " + place + " || /bin/mv " + old + " " + place + "; }; exec " +
           shellQuote((bundle / "Lanternwick").string());
}

std::error_code startDetachedScript(const std::string& script)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    int error = 0;
    auto check = [&error](int result) {
        if (error == 0) {
            error = result;
        }
    };
    check(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
    check(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    // Close-on-exec covers what we open ourselves; this also closes what a library opened
    // without it, so the script (and the app it starts) inherits no socket of ours.
    check(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
    // A session of its own: neither our exit nor a terminal hang-up ends it. Ignored signals
    // and the mask survive exec, so the script starts with the defaults.
    sigset_t everySignal;
    sigfillset(&everySignal);
    sigset_t noSignal;
    sigemptyset(&noSignal);
    check(posix_spawnattr_setsigdefault(&attributes, &everySignal));
    check(posix_spawnattr_setsigmask(&attributes, &noSignal));
    check(posix_spawnattr_setflags(
        &attributes, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID)));
    if (error == 0) {
        pid_t pid = 0;
        char shell[] = "/bin/sh";
        char flag[] = "-c";
        std::string body = script;
        char* argv[] = {shell, flag, body.data(), nullptr};
        error = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return {error, std::generic_category()};
}

} // namespace lw
