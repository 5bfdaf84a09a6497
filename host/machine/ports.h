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

// The start of the answer when lsof can't be started; the reason follows.
inline constexpr std::string_view portsUnavailableSentence = "Couldn't list the listening ports: ";

// PortListing over lsof; blocks its calling (pool) thread while lsof runs. lsof's own status is
// not looked at (it ends with 1 and no output when nothing listens), but an lsof that is missing
// or can't be started throws ListingUnavailable with portsUnavailableSentence and the reason.
class LsofPorts : public PortListing
{
public:
    std::vector<PortRow> listPorts() override;
};

} // namespace lw
