#pragma once

// `Lanternwick --pair`: the pairing window for a terminal. It asks the running instance for a
// fresh invite over the instance socket and shows it as the window would: the title, the
// sentence, the QR code, the URL on a line of its own (a terminal too narrow for the code still
// shows the invite), the countdown, then "Paired" or "Expired".
//
// Thread-safety: one call at a time; it writes to the streams it is given.

#include <csignal>
#include <cstdio>

namespace lw {

enum class PairOutcome
{
    paired,
    expired,
    failed,      // no invite (the host's sentence is on the error stream), or the host went away
    interrupted, // SIGINT or SIGTERM while waiting
};

// 0 paired, 1 expired or failed, 130 interrupted (as a shell reports an interrupted command).
int pairExitStatus(PairOutcome outcome);

struct PairTerminalOptions
{
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Colours and a countdown rewritten in place with "\r"; otherwise plain text and the
    // countdown printed once.
    bool terminal = false;
    // The signal mask to wait with (ppoll), or null to keep the caller's. A caller that wants
    // SIGINT and SIGTERM to end the wait blocks them, installs installPairSignalHandlers(), and
    // passes the mask that unblocks them, so a signal can never slip in between two waits.
    const sigset_t* waitMask = nullptr;
};

// Makes SIGINT and SIGTERM set a flag that runPairTerminal() notices (instead of ending the
// process at once): the connection is then closed, and the instance withdraws the invite.
void installPairSignalHandlers();

// Sends "pair" on the connected instance socket `fd`, prints the invite and waits for its end.
// Takes ownership of `fd` and closes it.
PairOutcome runPairTerminal(int fd, const PairTerminalOptions& options);

} // namespace lw
