#include "host/server/lan_addresses.h"

#include "platform/stats.h"
#include "platform/utf8.h"

#include <array>
#include <climits>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lw {
namespace {

std::optional<std::string> firstLabel(std::string_view hostName)
{
    while (!hostName.empty()) {
        const auto dot = hostName.find('.');
        const auto label = hostName.substr(0, dot);
        if (!label.empty()) {
            return std::string(label);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        hostName.remove_prefix(dot + 1);
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> lanAddresses(const LanInterfaces& interfaces)
{
    std::vector<std::string> result;
    if (!interfaces.interfaces || interfaces.interfaces->empty()) {
        return result;
    }
    for (const auto& entry : *interfaces.interfaces) {
        if (entry.family != AF_INET || (entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0 ||
            isVirtualInterface(entry.name) || !entry.address) {
            continue;
        }
        result.push_back(*entry.address);
    }
    if (interfaces.hostName) {
        if (auto label = firstLabel(*interfaces.hostName)) {
            result.push_back(*label + ".local");
        }
    }
    return result;
}

LanInterfaces readLanInterfaces()
{
    LanInterfaces result;

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        std::vector<InterfaceAddress> entries;
        for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
            InterfaceAddress entry;
            entry.name = item->ifa_name != nullptr ? item->ifa_name : "";
            entry.flags = item->ifa_flags;
            entry.family = item->ifa_addr != nullptr ? item->ifa_addr->sa_family : AF_UNSPEC;
            if (entry.family == AF_INET) {
                char host[NI_MAXHOST] = {};
                if (::getnameinfo(item->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                                  NI_NUMERICHOST) == 0) {
                    entry.address = host;
                }
            }
            entries.push_back(std::move(entry));
        }
        ::freeifaddrs(list);
        result.interfaces = std::move(entries);
    }

    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        result.hostName = name;
    }
    return result;
}

std::string computerName()
{
    if (auto name = StatsSource().hostName(); name && !name->empty()) {
        return *name;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return toValidUtf8(host);
    }
    return "Mac";
}

} // namespace lw
