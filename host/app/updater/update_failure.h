#pragma once
// What a manual update check shows when the network failed it: a sentence of our own saying
// what went wrong, with the system's own wording of the reason after it in brackets, such as
// "Couldn't check for updates: this computer couldn't look up the update service; is it
// online? (Host not found (authoritative))". Thread-safety: a plain function.

#include <string>
#include <system_error>

namespace lw {

std::string checkFailureText(std::error_code error);

} // namespace lw
