#include "host/app/updater/update_failure.h"

#include "host/app/updater/updater.h"
#include "host/server/relay_transport.h"

#include <string_view>

namespace lw {

namespace {

bool named(const std::error_code& error, std::string_view part)
{
    return std::string_view(error.category().name()).find(part) != std::string_view::npos;
}

std::string_view whatWentWrong(const std::error_code& error)
{
    // The resolver's own category, or getaddrinfo's codes.
    if (named(error, "netdb") || named(error, "addrinfo")) {
        return "this Mac couldn't look up the update service; is it online?";
    }
    if (error == std::errc::connection_refused) {
        return "the update service refused the connection";
    }
    if (error == std::errc::timed_out) {
        return "the update service didn't answer in time";
    }
    if (error == std::errc::network_unreachable || error == std::errc::host_unreachable ||
        error == std::errc::network_down) {
        return "this Mac has no route to the update service; is it online?";
    }
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted || named(error, "misc")) {
        return "the connection to the update service broke off";
    }
    if (named(error, "ssl")) {
        return "the update service's identity couldn't be verified";
    }
    if (error.category() == fetchErrorCategory()) {
        return "the update service's answer couldn't be used";
    }
    return "the update service couldn't be reached";
}

// OpenSSL's messages end with its library's name in brackets ("certificate verify failed (SSL
// routines)"): a tag for its developers, which would read as part of the reason.
std::string withoutLibraryTag(const std::error_code& error, std::string message)
{
    if (named(error, "ssl") && message.ends_with(')')) {
        if (const auto tag = message.rfind(" ("); tag != std::string::npos) {
            message.erase(tag);
        }
    }
    return message;
}

} // namespace

std::string systemReason(const std::string& message)
{
    // The resolver's "Host not found (non-authoritative), try again later" would put brackets
    // inside ours: its own asides become parts of the list.
    std::string flat;
    for (const char c : message) {
        if (c == '(') {
            while (!flat.empty() && flat.back() == ' ') {
                flat.pop_back();
            }
            if (!flat.empty()) {
                flat += ", ";
            }
        } else if (c != ')') {
            flat += c;
        }
    }
    while (!flat.empty() && (flat.back() == ' ' || flat.back() == '.')) {
        flat.pop_back();
    }
    return flat;
}

std::string checkFailureText(std::error_code error)
{
    std::string text = updateText::checkFailed;
    text += whatWentWrong(error);
    if (const std::string reason = systemReason(withoutLibraryTag(error, error.message())); !reason.empty()) {
        text += " (" + reason + ")";
    }
    text += ".";
    return text;
}

} // namespace lw
