#include "host/machine/ports.h"

#include "host/machine/decimal.h"
#include "host/machine/shell.h"

#include <algorithm>
#include <chrono>
#include <set>

namespace lw {

namespace {

using namespace std::chrono_literals;

constexpr auto lsofTimeout = 10s;

std::string listenAddress(std::string_view address)
{
    if (address == "*" || address == "[::]" || address == "0.0.0.0") {
        return "*";
    }
    const auto first = address.find_first_not_of("[]");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = address.find_last_not_of("[]");
    return std::string(address.substr(first, last - first + 1));
}

} // namespace

std::vector<std::string> lsofPortArguments()
{
    return {"-nP", "-iTCP", "-sTCP:LISTEN", "-F", "pcn"};
}

std::vector<PortRow> readListeningPorts(std::string_view output)
{
    std::vector<PortRow> rows;
    std::set<std::pair<std::uint16_t, std::int32_t>> seen;
    std::int32_t pid = 0;
    std::string process;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty()) {
            continue;
        }
        const char tag = line.front();
        const std::string_view value = line.substr(1);
        if (tag == 'p') {
            pid = readDecimal<std::int32_t>(value).value_or(0);
        } else if (tag == 'c') {
            process = std::string(value);
        } else if (tag == 'n') {
            const auto colon = value.rfind(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const auto port = readDecimal<std::uint16_t>(value.substr(colon + 1));
            if (!port || !seen.emplace(*port, pid).second) {
                continue;
            }
            rows.push_back(PortRow{.port = *port,
                                   .pid = pid,
                                   .process = process,
                                   .address = listenAddress(value.substr(0, colon))});
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const PortRow& a, const PortRow& b) { return a.port < b.port; });
    return rows;
}

std::vector<PortRow> LsofPorts::listPorts()
{
    const Shell::Result result = Shell::run("lsof", lsofPortArguments(), lsofTimeout);
    // Any other status is lsof's own: 1 with no output when nothing listens.
    if (result.status == Shell::notFoundStatus || result.status == Shell::launchFailedStatus) {
        throw ListingUnavailable(std::string(portsUnavailableSentence) + result.err);
    }
    return readListeningPorts(result.out);
}

} // namespace lw
