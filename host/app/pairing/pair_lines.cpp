#include "host/app/pairing/pair_lines.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace lw {
namespace {

bool hasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool validUrl(std::string_view url)
{
    return !url.empty() && url.find(' ') == std::string_view::npos && !hasControl(url);
}

bool validSentence(std::string_view sentence)
{
    return !sentence.empty() && !hasControl(sentence);
}

std::optional<std::uint64_t> readMilliseconds(std::string_view digits)
{
    // Plain digits with no leading zero, so each time has one written form; from_chars alone
    // would stop quietly at the first other character.
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || value > maxInviteMilliseconds) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::string writePairLine(const PairLine& line)
{
    std::string text;
    if (const auto* invite = std::get_if<pairline::Invite>(&line)) {
        if (invite->millisecondsLeft > maxInviteMilliseconds || !validUrl(invite->url)) {
            throw std::invalid_argument("An invite line needs a time within a day and a URL without spaces.");
        }
        text = "invite " + std::to_string(invite->millisecondsLeft) + " " + invite->url;
    } else if (std::holds_alternative<pairline::Paired>(line)) {
        text = "paired";
    } else if (std::holds_alternative<pairline::Expired>(line)) {
        text = "expired";
    } else {
        const auto& error = std::get<pairline::Error>(line);
        if (!validSentence(error.sentence)) {
            throw std::invalid_argument("An error line needs a sentence on one line.");
        }
        text = "error " + error.sentence;
    }
    if (text.size() > maxPairLineSize) {
        throw std::invalid_argument("A pairing line must fit maxPairLineSize.");
    }
    return text;
}

std::optional<PairLine> readPairLine(std::string_view line)
{
    if (line.size() > maxPairLineSize) {
        return std::nullopt;
    }
    if (line == "paired") {
        return pairline::Paired{};
    }
    if (line == "expired") {
        return pairline::Expired{};
    }
    if (line.starts_with("error ")) {
        const std::string_view sentence = line.substr(6);
        if (!validSentence(sentence)) {
            return std::nullopt;
        }
        return pairline::Error{std::string(sentence)};
    }
    if (line.starts_with("invite ")) {
        const std::string_view rest = line.substr(7);
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) {
            return std::nullopt;
        }
        const auto milliseconds = readMilliseconds(rest.substr(0, space));
        const std::string_view url = rest.substr(space + 1);
        if (!milliseconds || !validUrl(url)) {
            return std::nullopt;
        }
        return pairline::Invite{*milliseconds, std::string(url)};
    }
    return std::nullopt;
}

} // namespace lw
