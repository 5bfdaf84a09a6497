#pragma once
// The TCP ports processes listen on, as lsof reports them for the host's user.
//
// Thread-safety: pure functions; LsofPorts may run on many threads at once, each with its own lsof.

#include "host/machine/machine_services.h"

#include <string>
#include <string_view>
#include <vector>

namespace lw {

// The arguments of the lsof run (without "lsof"): listening TCP sockets, numeric addresses and
// ports, one field per line ("p" pid, "c" command name, "n" socket name).
std::vector<std::string> lsofPortArguments();

// Reads lsof's field output. A socket name splits at its last ":"; the port must be a decimal
// UInt16, else the line adds nothing; "*", "[::]" and "0.0.0.0" read as "*", then brackets at
// either end are trimmed. The first row of a port and process wins. A socket before any "p" line
// counts as pid 0 with an empty name; a "p" line that is not a number gives pid 0. Rows by port,
// smallest first, stable.
std::vector<PortRow> readListeningPorts(std::string_view output);

// PortListing over lsof; blocks its calling (pool) thread while lsof runs. The status is not
// looked at: lsof ends with 1 and no output when nothing listens, and a missing lsof gives [].
class LsofPorts : public PortListing
{
public:
    std::vector<PortRow> listPorts() override;
};

} // namespace lw
