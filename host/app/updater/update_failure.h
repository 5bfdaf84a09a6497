#pragma once
// What a manual update check shows when the network failed it: a sentence of our own saying
// what went wrong, with the system's own wording of the reason after it in brackets, such as
// "Couldn't check for updates: this Mac couldn't look up the update service; is it online?
// (Host not found, non-authoritative, try again later)." Thread-safety: plain functions.

#include <string>
#include <system_error>

namespace lw {

std::string checkFailureText(std::error_code error);

// The system's wording of an error as one bracket holds it: its own brackets flattened into
// the list ("a (b), c" reads "a, b, c"), no closing full stop.
std::string systemReason(const std::string& message);

} // namespace lw
