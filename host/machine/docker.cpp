// The local Docker engines and the container calls on them.

#include "host/machine/docker.h"
#include "host/machine/shell.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace lw::docker {

namespace {

bool fileExists(const std::string& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0; // follows links: a dangling link counts as missing
}

std::string trimSlashes(std::string name)
{
    const std::size_t begin = name.find_first_not_of('/');
    if (begin == std::string::npos) {
        return {};
    }
    const std::size_t end = name.find_last_not_of('/');
    return name.substr(begin, end - begin + 1);
}

// The string value at `key`, or "" when it is missing or not a string.
std::string stringAt(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string integerText(const nlohmann::json& value)
{
    return value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                      : std::to_string(value.get<std::int64_t>());
}

std::vector<std::string> publishedPorts(const nlohmann::json& element)
{
    const auto ports = element.find("Ports");
    if (ports == element.end() || !ports->is_array() ||
        !std::all_of(ports->begin(), ports->end(), [](const auto& p) { return p.is_object(); })) {
        return {};
    }
    std::set<std::string> texts; // ordered by bytes, which is code-point order for UTF-8
    for (const auto& port : *ports) {
        const auto publicPort = port.find("PublicPort");
        const auto privatePort = port.find("PrivatePort");
        if (publicPort != port.end() && privatePort != port.end() && publicPort->is_number_integer() &&
            privatePort->is_number_integer()) {
            texts.insert(integerText(*publicPort) + "\u2192" + integerText(*privatePort));
        }
    }
    return {texts.begin(), texts.end()};
}

std::optional<std::string> composeProject(const nlohmann::json& element)
{
    const auto labels = element.find("Labels");
    if (labels == element.end() || !labels->is_object()) {
        return std::nullopt;
    }
    for (const auto& label : labels->items()) {
        if (!label.value().is_string()) {
            return std::nullopt;
        }
    }
    const auto project = labels->find("com.docker.compose.project");
    if (project == labels->end()) {
        return std::nullopt;
    }
    return project->get<std::string>();
}

} // namespace

EngineLocations defaultLocations()
{
    EngineLocations where;
    where.home = expandPath("~");
    // Read, never written: the host never calls setenv once threads run. A relative value is
    // ignored, as the base-directory rules say.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        where.runtimeDir = runtime;
    }
    return where;
}

std::vector<DockerEngine> findEngines(const EngineLocations& where)
{
    std::vector<DockerEngine> engines;
    const std::string colima = where.home + "/.colima";
    std::vector<std::string> profiles;
    std::error_code error;
    for (std::filesystem::directory_iterator it(colima, error), end; !error && it != end; it.increment(error)) {
        profiles.push_back(it->path().filename().string());
    }
    std::sort(profiles.begin(), profiles.end());
    for (const auto& profile : profiles) {
        const std::string socket = colima + "/" + profile + "/docker.sock";
        if (fileExists(socket)) {
            engines.push_back({profile == "default" ? "colima" : "colima-" + profile, socket});
        }
    }
    std::vector<DockerEngine> fixed = {
        {"orbstack", where.home + "/.orbstack/run/docker.sock"},
        {"desktop", where.home + "/.docker/run/docker.sock"},
        {"docker", where.systemSocket},
        {"desktop-linux", where.home + "/.docker/desktop/docker.sock"},
    };
    if (!where.runtimeDir.empty()) {
        fixed.push_back({"rootless", where.runtimeDir + "/docker.sock"});
        fixed.push_back({"podman", where.runtimeDir + "/podman/podman.sock"});
    }
    fixed.push_back({"podman-root", where.podmanRootSocket});
    for (const auto& candidate : fixed) {
        const bool listed = std::any_of(engines.begin(), engines.end(),
                                        [&](const DockerEngine& e) { return e.socket == candidate.socket; });
        if (!listed && fileExists(candidate.socket)) {
            engines.push_back(candidate);
        }
    }
    return engines;
}

std::string pathSegment(std::string_view id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                           byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
    return out;
}

std::optional<ContainerRow> containerRow(const nlohmann::json& element, const std::string& context)
{
    if (!element.is_object()) {
        return std::nullopt;
    }
    const auto id = element.find("Id");
    if (id == element.end() || !id->is_string()) {
        return std::nullopt;
    }
    const std::string fullId = id->get<std::string>();
    ContainerRow row;
    row.id = prefixCharacters(fullId, 12);
    std::string name = fullId;
    const auto names = element.find("Names");
    if (names != element.end() && names->is_array() && !names->empty() &&
        std::all_of(names->begin(), names->end(), [](const auto& n) { return n.is_string(); })) {
        name = names->front().get<std::string>();
    }
    row.name = trimSlashes(std::move(name));
    row.image = stringAt(element, "Image");
    row.state = stringAt(element, "State");
    row.status = stringAt(element, "Status");
    row.ports = publishedPorts(element);
    row.project = composeProject(element);
    row.context = context;
    return row;
}

bool containerOrder(const ContainerRow& a, const ContainerRow& b)
{
    const bool aRunning = a.state == "running";
    const bool bRunning = b.state == "running";
    if (aRunning != bRunning) {
        return aRunning;
    }
    const std::string& aProject = a.project ? *a.project : std::string();
    const std::string& bProject = b.project ? *b.project : std::string();
    // std::string compares bytes as unsigned, which for UTF-8 is code-point order.
    if (aProject != bProject) {
        return aProject < bProject;
    }
    return a.name < b.name;
}

std::vector<ContainerRow> containerRows(const std::optional<Answer>& answer, const std::string& context)
{
    if (!answer || answer->status != 200) {
        return {};
    }
    const auto list = nlohmann::json::parse(answer->body.begin(), answer->body.end(), nullptr, false);
    if (!list.is_array() || !std::all_of(list.begin(), list.end(), [](const auto& e) { return e.is_object(); })) {
        return {};
    }
    std::vector<ContainerRow> rows;
    for (const auto& element : list) {
        if (auto row = containerRow(element, context)) {
            rows.push_back(std::move(*row));
        }
    }
    return rows;
}

Reply actionReply(const std::optional<Answer>& answer)
{
    if (!answer) {
        return ReplyCase::Error{"Docker didn't answer"};
    }
    if ((answer->status >= 200 && answer->status <= 299) || answer->status == 304) {
        return ReplyCase::Ok{};
    }
    const auto json = nlohmann::json::parse(answer->body.begin(), answer->body.end(), nullptr, false);
    if (json.is_object()) {
        const auto message = json.find("message");
        if (message != json.end() && message->is_string()) {
            return ReplyCase::Error{message->get<std::string>()};
        }
    }
    return ReplyCase::Error{"Docker said " + std::to_string(answer->status)};
}

} // namespace lw::docker

namespace lw {

namespace {

// Seconds per socket step: listings and logs are quick; an action may wait for a container to
// stop (t=10) and more.
constexpr double listTimeout = 10;
constexpr double actionTimeout = 40;

// "." and ".." stay unencoded in a path segment and would name another resource.
bool namesAContainer(std::string_view id)
{
    return id != "." && id != "..";
}

std::string notRunning(const std::string& context)
{
    return "Docker engine " + context + " isn't running";
}

} // namespace

DockerClient::DockerClient(std::function<docker::EngineLocations()> where) : m_where(std::move(where)) {}

std::vector<DockerEngine> DockerClient::engines()
{
    return docker::findEngines(m_where());
}

std::optional<DockerEngine> DockerClient::engineNamed(const std::string& context)
{
    for (auto& engine : engines()) {
        if (engine.name == context) {
            return std::move(engine);
        }
    }
    return std::nullopt;
}

std::vector<ContainerRow> DockerClient::containers()
{
    const auto found = engines();
    // Every engine at once, each on a thread of its own: the caller already holds a pool thread,
    // and waiting there on further pool work could starve the pool when many phones list at once.
    // A silent engine then delays the answer by its own time-out, not by the sum.
    std::vector<std::vector<ContainerRow>> perEngine(found.size());
    std::vector<std::thread> askers;
    askers.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        askers.emplace_back([&, i] {
            perEngine[i] = docker::containerRows(
                docker::request(found[i].socket, "GET", "/containers/json?all=1", std::nullopt, listTimeout),
                found[i].name);
        });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    std::vector<ContainerRow> rows;
    for (auto& engineRows : perEngine) {
        std::move(engineRows.begin(), engineRows.end(), std::back_inserter(rows));
    }
    std::stable_sort(rows.begin(), rows.end(), docker::containerOrder);
    return rows;
}

Reply DockerClient::perform(const std::string& id, const std::string& context, ContainerAction action)
{
    if (!namesAContainer(id)) {
        return ReplyCase::Error{std::string(docker::notAContainerSentence)};
    }
    const auto engine = engineNamed(context);
    if (!engine) {
        return ReplyCase::Error{notRunning(context)};
    }
    const std::string container = "/containers/" + docker::pathSegment(id);
    std::string method = "POST";
    std::string path;
    switch (action) {
    case ContainerAction::start:
        path = container + "/start";
        break;
    case ContainerAction::stop:
        path = container + "/stop?t=10";
        break;
    case ContainerAction::restart:
        path = container + "/restart?t=10";
        break;
    case ContainerAction::remove:
        method = "DELETE";
        path = container + "?force=1";
        break;
    }
    return docker::actionReply(docker::request(engine->socket, method, path, std::nullopt, actionTimeout));
}

Reply DockerClient::logs(const std::string& id, const std::string& context, std::int64_t lines)
{
    if (!namesAContainer(id)) {
        return ReplyCase::Error{std::string(docker::notAContainerSentence)};
    }
    const auto engine = engineNamed(context);
    if (!engine) {
        return ReplyCase::Error{notRunning(context)};
    }
    const std::string path = "/containers/" + docker::pathSegment(id) +
                             "/logs?stdout=1&stderr=1&timestamps=0&tail=" + std::to_string(lines);
    const auto answer = docker::request(engine->socket, "GET", path, std::nullopt, listTimeout);
    if (!answer || answer->status != 200) {
        return ReplyCase::Error{"No logs"};
    }
    return ReplyCase::Text{docker::demuxLogs(answer->body)};
}

} // namespace lw
