#include "host/machine/systemd_units.h"

#include "host/machine/launchd.h"
#include "host/machine/shell.h"
#include "host/machine/shell_reply.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace lw {

namespace {

std::vector<std::string> namesAt(std::string_view json, const char* key)
{
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    std::vector<std::string> names;
    if (!parsed.is_array()) {
        return names;
    }
    for (const auto& element : parsed) {
        if (!element.is_object()) {
            continue;
        }
        const auto name = element.find(key);
        if (name != element.end() && name->is_string() && !name->get_ref<const std::string&>().empty()) {
            names.push_back(name->get<std::string>());
        }
    }
    return names;
}

using ShowBlock = std::map<std::string, std::string, std::less<>>;

// Key=Value lines, a blank line ending each block; a line without "=" is ignored.
std::vector<ShowBlock> showBlocks(std::string_view text)
{
    std::vector<ShowBlock> blocks(1);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) {
            if (!blocks.back().empty()) {
                blocks.emplace_back();
            }
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string_view::npos) {
            blocks.back().emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        }
    }
    if (blocks.back().empty()) {
        blocks.pop_back();
    }
    return blocks;
}

std::string_view valueOf(const ShowBlock& block, std::string_view key)
{
    const auto found = block.find(key);
    return found == block.end() ? std::string_view() : std::string_view(found->second);
}

// A monotonic time stamp other than 0: the unit's main process has been started.
bool startedAt(std::string_view stamp)
{
    return !stamp.empty() &&
           std::all_of(stamp.begin(), stamp.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           stamp.find_first_not_of('0') != std::string_view::npos;
}

bool fileEntryExists(const std::string& path)
{
    struct stat info{};
    return ::lstat(path.c_str(), &info) == 0;
}

// A template's file ("name@.service") is no unit: it runs only as an instance.
bool isTemplate(std::string_view unitFile)
{
    return unitFile.find("@.") != std::string_view::npos;
}

struct Scope
{
    const char* flag;
    const char* domain;
};

constexpr Scope userScope{"--user", "user"};
constexpr Scope systemScope{"--system", "system"};

} // namespace

std::vector<std::string> readUnitNames(std::string_view json)
{
    return namesAt(json, "unit");
}

std::vector<std::string> readUnitFileNames(std::string_view json)
{
    return namesAt(json, "unit_file");
}

std::vector<UnitState> readUnitStates(std::string_view output)
{
    std::vector<UnitState> states;
    for (const ShowBlock& block : showBlocks(output)) {
        const std::string_view id = valueOf(block, "Id");
        if (id.empty()) {
            continue;
        }
        UnitState state;
        state.id = std::string(id);
        if (const auto pid = strictInt32(valueOf(block, "MainPID")); pid && *pid != 0) {
            state.mainPid = pid;
        }
        if (startedAt(valueOf(block, "ExecMainStartTimestampMonotonic"))) {
            state.execMainStatus = strictInt32(valueOf(block, "ExecMainStatus"));
        }
        state.fragmentPath = std::string(valueOf(block, "FragmentPath"));
        state.activeState = std::string(valueOf(block, "ActiveState"));
        states.push_back(std::move(state));
    }
    return states;
}

SystemdUnits::SystemdUnits() : SystemdUnits(Options{}) {}

SystemdUnits::SystemdUnits(Options options) : m_options(std::move(options)) {}

std::string SystemdUnits::home() const
{
    return m_options.home ? *m_options.home : expandPath("~");
}

std::vector<std::string> SystemdUnits::userUnitFolders() const
{
    // The given value, else the variable; used when it is an absolute path, else the default
    // folder inside the home folder.
    auto base = [this](const std::optional<std::string>& given, const char* variable, const char* fallback) {
        std::string value;
        if (given) {
            value = *given;
        } else if (const char* set = std::getenv(variable)) {
            value = set;
        }
        return value.starts_with('/') ? value : home() + fallback;
    };
    return {base(m_options.configHome, "XDG_CONFIG_HOME", "/.config") + "/systemd/user",
            base(m_options.dataHome, "XDG_DATA_HOME", "/.local/share") + "/systemd/user"};
}

bool isServiceName(std::string_view label)
{
    constexpr std::string_view suffix = ".service";
    if (label.size() <= suffix.size() || label.size() > 255 || !label.ends_with(suffix) ||
        label.front() == '-' || label.front() == '@') {
        return false;
    }
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
               c == '_' || c == '.' || c == '@' || c == '-';
    });
}

std::vector<ServiceRow> SystemdUnits::listServices(bool includeSystem)
{
    std::vector<ListedService> rows;
    // The loaded units of one manager, each with its state from a single `show`.
    auto listScope = [&](const Scope& scope) {
        const Shell::Result listed =
            Shell::run("systemctl", {scope.flag, "list-units", "--type=service", "--all", "--output=json"},
                       m_options.listTimeout);
        const std::vector<std::string> names = readUnitNames(listed.out);
        if (names.empty()) {
            return;
        }
        // "--" ends the options: a unit name may begin with "-".
        std::vector<std::string> arguments = {scope.flag, "show", "-p", std::string(unitStateProperties),
                                              "--"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        std::map<std::string, UnitState> states;
        for (UnitState& state :
             readUnitStates(Shell::run("systemctl", arguments, m_options.showTimeout).out)) {
            states.emplace(state.id, std::move(state));
        }
        for (const std::string& name : names) {
            ServiceRow row;
            row.label = name;
            row.domain = scope.domain;
            bool failedState = false;
            if (const auto state = states.find(name); state != states.end()) {
                row.pid = state->second.mainPid;
                row.lastExit = state->second.execMainStatus;
                if (!state->second.fragmentPath.empty()) {
                    row.plist = state->second.fragmentPath;
                }
                failedState = state->second.activeState == "failed";
            }
            const bool failed = failedState || exitedBadly(row);
            rows.push_back({std::move(row), failed});
        }
    };
    listScope(userScope);
    std::set<std::string> userLabels;
    for (const ListedService& listed : rows) {
        userLabels.insert(listed.row.label);
    }

    // The user's own unit files the manager has not loaded (list-unit-files reads the folders
    // itself, so this works without a manager too); those that come with the system never.
    const Shell::Result files = Shell::run(
        "systemctl", {"--user", "list-unit-files", "--type=service", "--output=json"}, m_options.listTimeout);
    const std::vector<std::string> folders = userUnitFolders();
    for (const std::string& name : readUnitFileNames(files.out)) {
        if (userLabels.contains(name) || isTemplate(name) || name.find('/') != std::string::npos) {
            continue;
        }
        for (const std::string& folder : folders) {
            const std::string path = folder + "/" + name;
            if (fileEntryExists(path)) {
                ServiceRow row;
                row.label = name;
                row.plist = path;
                row.domain = userScope.domain;
                userLabels.insert(name);
                rows.push_back({std::move(row), false});
                break;
            }
        }
    }

    if (includeSystem) {
        listScope(systemScope);
    }
    return orderServices(std::move(rows));
}

Reply SystemdUnits::serviceControl(const std::string& label, ServiceAction action)
{
    if (!isServiceName(label)) {
        return ReplyCase::Error{std::string(notAServiceName)};
    }
    const char* verb = nullptr;
    switch (action) {
    case ServiceAction::start:
        verb = "start";
        break;
    case ServiceAction::stop:
        verb = "stop";
        break;
    case ServiceAction::restart:
        verb = "restart";
        break;
    }
    if (verb == nullptr) {
        return ReplyCase::Error{"Unknown service action."};
    }
    // The user's manager loads a unit it has a file for; "not-found" (or no manager at all)
    // leaves the unit to the system's.
    const Shell::Result known =
        Shell::run("systemctl", {"--user", "show", "-p", "LoadState", "--", label}, m_options.showTimeout);
    const auto blocks = showBlocks(known.out);
    const std::string_view loadState =
        blocks.empty() ? std::string_view() : valueOf(blocks.front(), "LoadState");
    std::vector<std::string> arguments;
    if (known.status == 0 && !loadState.empty() && loadState != "not-found") {
        arguments.push_back("--user");
    }
    arguments.push_back(verb);
    arguments.push_back(label);
    return Shell::reply(Shell::run("systemctl", arguments, m_options.changeTimeout));
}

} // namespace lw
