#include "kit/model/rows.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace lw {

std::string containerPortText(std::uint16_t publicPort, std::uint16_t privatePort)
{
    return std::to_string(publicPort) + "\u2192" + std::to_string(privatePort);
}

std::string PortRow::id() const
{
    return std::to_string(port) + "-" + std::to_string(pid);
}

bool PortRow::isDevServer() const
{
    // The default ports of the common web development servers (Rails, Express,
    // Angular, Astro, Flask, Vite, Django, webpack, Jupyter and the like).
    static constexpr std::array<std::uint16_t, 13> devPorts = {3000, 3001, 3500, 4000, 4200, 4321, 5000,
                                                               5173, 5174, 8000, 8080, 8081, 8888};
    if (std::find(devPorts.begin(), devPorts.end(), port) != devPorts.end()) {
        return true;
    }
    // On another port, a JavaScript runtime or bundler still marks one.
    static constexpr std::array<std::string_view, 3> devProcesses = {"node", "bun", "vite"};
    return std::any_of(devProcesses.begin(), devProcesses.end(),
                       [&](std::string_view name) { return process.find(name) != std::string::npos; });
}

} // namespace lw
