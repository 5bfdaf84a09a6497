#pragma once
// The answer the phone gets for a command run as an action: the caller's success reply when the
// command ended with status 0, else an error with the command's own text (Shell::replyText), such
// as "tmux is not installed" or tmux's "can't find session: =dev". Every action that answers with a
// command's outcome goes through here, so they all read the same.
//
// Thread-safety: a pure function.

#include "host/machine/shell.h"
#include "kit/wire/reply.h"

namespace lw::Shell {

Reply reply(const Result& result, Reply ok = ReplyCase::Ok{});

} // namespace lw::Shell
