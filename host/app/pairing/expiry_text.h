#pragma once

// The pairing code's countdown text, shared by every view of the invite.
//
// Thread-safety: pure function.

#include <chrono>
#include <string>

namespace lw {

// "Expires in M:SS" for the whole seconds left (cut toward zero), "Expired" below one second.
std::string expiryText(std::chrono::system_clock::time_point expires, std::chrono::system_clock::time_point now);
// The same for the time left.
std::string expiryText(std::chrono::nanoseconds left);

} // namespace lw
