#include "host/server/push_sender.h"

#include "host/server/relay_settings.h"
#include "kit/wire/json_coding.h"
#include "platform/atomic_file.h"
#include "platform/defaults.h"
#include "platform/dispatch.h"
#include "platform/text.h"

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace lw {

namespace {

std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

enum class FileState
{
    missing,
    read,
    unreadable
};

FileState readWhole(const std::filesystem::path& file, std::string& out)
{
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(file, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return FileState::missing;
    }
    if (ec || status.type() != std::filesystem::file_type::regular) {
        return FileState::unreadable;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || !bytes) {
        return FileState::unreadable;
    }
    out = std::move(bytes).str();
    return FileState::read;
}

void writeKey(json::Writer& w, std::string_view key, std::string_view value)
{
    w.string(key);
    w.raw(':');
    w.string(value);
}

// The request body. Keys are written once each: a userInfo "aps" takes the place of the
// alert object and a userInfo "host" gives way to the host id, which comes last.
std::string requestBody(const std::string& hostId, const std::string& relayToken, const PushTarget& target,
                        const std::string& title, const std::string& body, const std::string& category,
                        const std::map<std::string, std::string>& userInfo, const std::string& collapseId)
{
    json::Writer w;
    w.raw('{');
    writeKey(w, "hostId", hostId);
    w.raw(',');
    writeKey(w, "token", relayToken);
    w.raw(',');
    writeKey(w, "deviceToken", hexString(target.token));
    w.raw(',');
    writeKey(w, "environment", target.environment);
    w.raw(',');
    writeKey(w, "collapseId", collapseId);
    w.raw(',');
    w.string("payload");
    w.raw(':');
    w.raw('{');
    if (auto aps = userInfo.find("aps"); aps != userInfo.end()) {
        writeKey(w, "aps", aps->second);
    } else {
        const auto run = userInfo.find("run");
        w.string("aps");
        w.raw(':');
        w.raw('{');
        w.string("alert");
        w.raw(':');
        w.raw('{');
        writeKey(w, "title", title);
        w.raw(',');
        writeKey(w, "body", prefixCharacters(body, PushSender::maxBodyCharacters));
        w.raw('}');
        w.raw(',');
        writeKey(w, "sound", "default");
        w.raw(',');
        writeKey(w, "category", category);
        w.raw(',');
        writeKey(w, "thread-id", run != userInfo.end() ? run->second : std::string("lwk"));
        w.raw(',');
        writeKey(w, "interruption-level", category == "RUN" ? "active" : "time-sensitive");
        w.raw('}');
    }
    for (const auto& [key, value] : userInfo) {
        if (key == "aps" || key == "host") {
            continue;
        }
        w.raw(',');
        writeKey(w, key, value);
    }
    w.raw(',');
    writeKey(w, "host", hostId);
    w.raw('}');
    w.raw('}');
    return w.take();
}

} // namespace

std::string hexString(const Data& data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (const auto byte : data) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::optional<std::string> pushUrl(std::string_view relayBase)
{
    std::string url = replaceAll(std::string(relayBase), "wss://", "https://");
    url = replaceAll(std::move(url), "ws://", "http://");
    url += "/push";
    if (!parseWebUrl(url, UrlScheme::web)) {
        return std::nullopt;
    }
    return url;
}

PushSender::PushSender(Setup setup) : m_setup(std::move(setup)), m_poster(m_setup.poster)
{
    if (!m_setup.defaults || !m_setup.hostId || !m_setup.relayToken) {
        throw std::invalid_argument("PushSender needs the defaults, the host id and the relay token");
    }
    if (!m_poster) {
        m_poster = std::make_shared<HttpsPoster>(ioContext().get_executor());
    }
    std::string text;
    switch (readWhole(m_setup.file, text)) {
    case FileState::missing:
        break;
    case FileState::unreadable:
        m_fileUnreadable = true;
        break;
    case FileState::read:
        try {
            m_targets = json::decode<std::map<std::string, Target>>(text);
        } catch (const std::exception&) {
            m_fileUnreadable = true;
        }
        break;
    }
}

void PushSender::save()
{
    try {
        if (m_fileUnreadable) {
            moveAside(m_setup.file);
            m_fileUnreadable = false;
        }
        writeFileAtomically(m_setup.file, json::encode(m_targets), 0600);
    } catch (const std::exception&) {
        // Ignored: the targets still hold for this run, and the next change writes again.
        // When the unreadable file could not be moved aside, nothing was written over it.
    }
}

void PushSender::setTarget(const std::string& deviceId, Target target)
{
    std::lock_guard lock(m_lock);
    m_targets.insert_or_assign(deviceId, std::move(target));
    save();
}

void PushSender::dropTarget(const std::string& deviceId)
{
    std::lock_guard lock(m_lock);
    if (m_targets.erase(deviceId) == 0) {
        return;
    }
    save();
}

std::size_t PushSender::targetCount() const
{
    std::lock_guard lock(m_lock);
    return m_targets.size();
}

std::map<std::string, PushSender::Target> PushSender::targets() const
{
    std::lock_guard lock(m_lock);
    return m_targets;
}

void PushSender::send(const std::string& title, const std::string& body, const std::string& category,
                      const std::map<std::string, std::string>& userInfo, const std::string& collapseId)
{
    const auto url = pushUrl(relayBaseURL(*m_setup.defaults));
    if (!url) {
        return;
    }
    const auto targets = this->targets();
    if (targets.empty()) {
        return;
    }
    const auto token = m_setup.relayToken();
    if (!token) {
        return;
    }
    const std::string hostId = m_setup.hostId();
    for (const auto& [deviceId, target] : targets) {
        m_poster->post(*url,
                       requestBody(hostId, *token, target, title, body, category, userInfo, collapseId));
    }
}

void PushSender::notifyRunFinished(const Run& run)
{
    const std::string title = run.state == Run::State::failed
                                  ? std::string(displayName(run.agent)) + " stopped · " + run.repo
                                  : "Ready to review · " + run.repo;
    send(title, run.title, "RUN", {{"run", run.id}}, run.id);
}

void PushSender::notifyNeedsYou(const Run& run)
{
    const std::string title = std::string(displayName(run.agent)) + " needs you · " + run.repo;
    const bool permission = run.pending && run.pending->kind == Pending::Kind::permission;
    send(title, run.pending ? run.pending->summary : run.title, permission ? "APPROVAL" : "QUESTION",
         {{"run", run.id}, {"pending", run.pending ? run.pending->id : std::string()}}, run.id);
}

} // namespace lw
