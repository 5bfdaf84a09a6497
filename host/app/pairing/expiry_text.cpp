#include "host/app/pairing/expiry_text.h"

#include <cstdio>

namespace lw {

std::string expiryText(std::chrono::system_clock::time_point expires, std::chrono::system_clock::time_point now)
{
    return expiryText(std::chrono::duration_cast<std::chrono::nanoseconds>(expires - now));
}

std::string expiryText(std::chrono::nanoseconds left)
{
    // duration_cast cuts toward zero: 59.9 s left reads 0:59, and -0.5 s is 0, so "Expired".
    const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    if (remaining < 1) {
        return "Expired";
    }
    char text[48];
    std::snprintf(text, sizeof text, "Expires in %lld:%02lld", static_cast<long long>(remaining / 60),
                  static_cast<long long>(remaining % 60));
    return text;
}

} // namespace lw
