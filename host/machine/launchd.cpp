#include "host/machine/launchd.h"

#include "host/machine/shell.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace lw {

namespace {

// A launchd plist is a few hundred bytes; anything far larger is not one worth reading whole.
constexpr std::size_t maxPlistBytes = 1024 * 1024;

Reply commandReply(const Shell::Result& result)
{
    if (auto text = Shell::replyText(result)) {
        return ReplyCase::Error{std::move(*text)};
    }
    return ReplyCase::Ok{};
}

std::vector<std::string_view> splitKeepingEmpty(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

bool hiddenSystemLabel(std::string_view label)
{
    return label.starts_with("com.apple.") || label.starts_with("application.") ||
           label.find(".anonymous.") != std::string_view::npos;
}

// The whole file when it is a regular file of a sensible size; a FIFO or device dropped into
// a LaunchAgents folder must not hang or flood the listing.
std::optional<std::string> readSmallFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat info = {};
    std::optional<std::string> text;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= maxPlistBytes) {
        std::string bytes;
        char buffer[8192];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0 || bytes.size() + static_cast<std::size_t>(got) > maxPlistBytes) {
                if (got == 0) {
                    text = std::move(bytes);
                }
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
    }
    ::close(fd);
    return text;
}

// A small reader for the XML property lists launchd reads: enough to walk the top-level
// dictionary and take one string value.
class PlistReader
{
public:
    explicit PlistReader(std::string_view text) : m_text(text) {}

    enum class Kind
    {
        start, // <name ...>
        empty, // <name .../>
        end,   // </name>
        none,  // end of text or malformed
    };

    struct Tag
    {
        Kind kind = Kind::none;
        std::string_view name;
    };

    // The next element tag, skipping text, the XML declaration, comments and the doctype.
    Tag next()
    {
        for (;;) {
            const auto open = m_text.find('<', m_at);
            if (open == std::string_view::npos) {
                return {};
            }
            m_at = open;
            const std::string_view rest = m_text.substr(m_at);
            if (rest.starts_with("<?")) {
                if (!skipPast("?>")) {
                    return {};
                }
                continue;
            }
            if (rest.starts_with("<!--")) {
                if (!skipPast("-->")) {
                    return {};
                }
                continue;
            }
            if (rest.starts_with("<![CDATA[")) {
                return {}; // launchd's files never use it; refusing is safer than guessing
            }
            if (rest.starts_with("<!")) {
                if (!skipPast(">")) {
                    return {};
                }
                continue;
            }
            const auto close = rest.find('>');
            if (close == std::string_view::npos) {
                return {};
            }
            std::string_view inner = rest.substr(1, close - 1);
            m_at += close + 1;
            Tag tag;
            if (inner.starts_with('/')) {
                tag.kind = Kind::end;
                inner.remove_prefix(1);
            } else if (inner.ends_with('/')) {
                tag.kind = Kind::empty;
                inner.remove_suffix(1);
            } else {
                tag.kind = Kind::start;
            }
            const auto nameEnd = inner.find_first_of(" \t\r\n");
            tag.name = inner.substr(0, nameEnd);
            if (tag.name.empty()) {
                return {};
            }
            return tag;
        }
    }

    // The decoded text up to the end tag `name`, which is consumed; absent when malformed.
    std::optional<std::string> textUntilEnd(std::string_view name)
    {
        const auto open = m_text.find('<', m_at);
        if (open == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view raw = m_text.substr(m_at, open - m_at);
        m_at = open;
        const Tag end = next();
        if (end.kind != Kind::end || end.name != name) {
            return std::nullopt;
        }
        return decoded(raw);
    }

    // Skips the rest of an element whose start tag was just read.
    bool skipElement(std::string_view name)
    {
        int depth = 1;
        while (depth > 0) {
            const Tag tag = next();
            if (tag.kind == Kind::none) {
                return false;
            }
            if (tag.kind == Kind::start) {
                ++depth;
            } else if (tag.kind == Kind::end) {
                --depth;
                if (depth == 0 && tag.name != name) {
                    return false;
                }
            }
        }
        return true;
    }

private:
    bool skipPast(std::string_view marker)
    {
        const auto at = m_text.find(marker, m_at);
        if (at == std::string_view::npos) {
            return false;
        }
        m_at = at + marker.size();
        return true;
    }

    static void appendUtf8(std::string& out, std::uint32_t point)
    {
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    // The five named entities and numeric references; anything else is malformed.
    static std::optional<std::string> decoded(std::string_view raw)
    {
        std::string out;
        while (!raw.empty()) {
            const auto amp = raw.find('&');
            out += raw.substr(0, amp);
            if (amp == std::string_view::npos) {
                break;
            }
            raw.remove_prefix(amp);
            const auto semicolon = raw.find(';');
            if (semicolon == std::string_view::npos) {
                return std::nullopt;
            }
            const std::string_view entity = raw.substr(1, semicolon - 1);
            raw.remove_prefix(semicolon + 1);
            if (entity == "lt") {
                out += '<';
            } else if (entity == "gt") {
                out += '>';
            } else if (entity == "amp") {
                out += '&';
            } else if (entity == "quot") {
                out += '"';
            } else if (entity == "apos") {
                out += '\'';
            } else if (entity.starts_with('#') && entity.size() > 1) {
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                std::uint32_t point = 0;
                const auto [end, error] =
                    std::from_chars(digits.data(), digits.data() + digits.size(), point, hex ? 16 : 10);
                if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || point == 0 ||
                    point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
                    return std::nullopt;
                }
                appendUtf8(out, point);
            } else {
                return std::nullopt;
            }
        }
        return toValidUtf8(out);
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

} // namespace

std::optional<std::int32_t> strictInt32(std::string_view text)
{
    // from_chars refuses a leading "+", which the rule allows: take one sign off by hand.
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool exitedBadly(const ServiceRow& row)
{
    return !row.pid && row.lastExit && *row.lastExit != 0;
}

std::vector<ServiceRow> orderServices(std::vector<ListedService> listed)
{
    const auto group = [](const ListedService& service) {
        return service.failed ? 0 : service.row.pid ? 1 : 2;
    };
    std::stable_sort(listed.begin(), listed.end(), [&](const ListedService& a, const ListedService& b) {
        const int groupA = group(a);
        const int groupB = group(b);
        return groupA != groupB ? groupA < groupB : a.row.label < b.row.label;
    });
    std::vector<ServiceRow> rows;
    rows.reserve(listed.size());
    for (ListedService& service : listed) {
        rows.push_back(std::move(service.row));
    }
    return rows;
}

std::vector<LaunchctlJob> parseLaunchctlList(std::string_view output, bool includeSystem)
{
    std::vector<LaunchctlJob> jobs;
    bool headingSeen = false;
    for (const std::string_view line : splitKeepingEmpty(output, '\n')) {
        if (line.empty()) {
            continue;
        }
        if (!headingSeen) {
            headingSeen = true;
            continue;
        }
        const auto fields = splitKeepingEmpty(line, '\t');
        if (fields.size() < 3) {
            continue;
        }
        const std::string_view label = fields[2];
        if (!includeSystem && hiddenSystemLabel(label)) {
            continue;
        }
        jobs.push_back(LaunchctlJob{strictInt32(fields[0]), strictInt32(fields[1]), toValidUtf8(label)});
    }
    return jobs;
}

std::optional<std::string> plistLabel(std::string_view text)
{
    if (text.starts_with("bplist00")) {
        return std::nullopt;
    }
    PlistReader reader(text);
    using Kind = PlistReader::Kind;
    PlistReader::Tag tag = reader.next();
    if (tag.kind == Kind::start && tag.name == "plist") {
        tag = reader.next();
    }
    if (tag.kind != Kind::start || tag.name != "dict") {
        return std::nullopt;
    }
    for (;;) {
        const PlistReader::Tag keyTag = reader.next();
        if (keyTag.kind != Kind::start || keyTag.name != "key") {
            return std::nullopt; // the dictionary ended without a label, or is malformed
        }
        const auto key = reader.textUntilEnd("key");
        if (!key) {
            return std::nullopt;
        }
        const PlistReader::Tag value = reader.next();
        if (*key == "Label") {
            if (value.kind == Kind::empty && value.name == "string") {
                return std::string();
            }
            if (value.kind == Kind::start && value.name == "string") {
                return reader.textUntilEnd("string");
            }
            return std::nullopt;
        }
        if (value.kind == Kind::start) {
            if (!reader.skipElement(value.name)) {
                return std::nullopt;
            }
        } else if (value.kind != Kind::empty) {
            return std::nullopt;
        }
    }
}

Launchd::Launchd() : Launchd(Options{}) {}

Launchd::Launchd(Options options) : m_options(std::move(options)) {}

const std::string& Launchd::domain()
{
    static const std::string text = "gui/" + std::to_string(static_cast<std::uint32_t>(::getuid()));
    return text;
}

std::string Launchd::home() const
{
    return m_options.home ? *m_options.home : expandPath("~");
}

std::map<std::string, std::string> Launchd::launchAgentPlists() const
{
    std::map<std::string, std::string> plists;
    for (const std::string& folder : {home() + "/Library/LaunchAgents", m_options.systemAgents}) {
        DIR* directory = ::opendir(folder.c_str());
        if (directory == nullptr) {
            continue;
        }
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (!name.ends_with(".plist")) {
                continue;
            }
            const std::string path = folder + "/" + name;
            const auto text = readSmallFile(path);
            if (!text) {
                continue;
            }
            if (auto label = plistLabel(*text)) {
                plists[*label] = toValidUtf8(path);
            }
        }
        ::closedir(directory);
    }
    return plists;
}

std::vector<ServiceRow> Launchd::listServices(bool includeSystem)
{
    const auto plists = launchAgentPlists();
    Shell::Options options;
    options.grace = m_options.grace;
    const Shell::Result listed = Shell::run("launchctl", {"list"}, m_options.listTimeout, options);
    std::vector<ListedService> rows;
    std::set<std::string> labels;
    for (LaunchctlJob& job : parseLaunchctlList(listed.out, includeSystem)) {
        ServiceRow row;
        row.pid = job.pid;
        row.lastExit = job.lastExit;
        if (const auto plist = plists.find(job.label); plist != plists.end()) {
            row.plist = plist->second;
        }
        row.domain = domain();
        labels.insert(job.label);
        row.label = std::move(job.label);
        const bool failed = exitedBadly(row);
        rows.push_back({std::move(row), failed});
    }
    // The user's own agents that launchd has not loaded; the machine's never.
    const std::string homeFolder = home();
    for (const auto& [label, path] : plists) {
        if (labels.contains(label) || !path.starts_with(homeFolder)) {
            continue;
        }
        ServiceRow row;
        row.label = label;
        row.plist = path;
        row.domain = domain();
        rows.push_back({std::move(row), false});
    }
    return orderServices(std::move(rows));
}

Reply Launchd::serviceControl(const std::string& label, ServiceAction action)
{
    const std::string target = domain() + "/" + label;
    Shell::Options options;
    options.grace = m_options.grace;
    auto launchctl = [&](std::vector<std::string> arguments, std::chrono::milliseconds timeout) {
        return Shell::run("launchctl", arguments, timeout, options);
    };
    const Shell::Result printed = launchctl({"print", target}, m_options.printTimeout);
    const bool loaded = printed.status == 0;

    switch (action) {
    case ServiceAction::stop:
        if (loaded) {
            return commandReply(launchctl({"bootout", target}, m_options.changeTimeout));
        }
        // "Not loaded" only when print really ran and said so: a missing launchctl, one that
        // could not start, or one that hung must not be answered "stopped" with nothing done.
        if (printed.status == 127 || printed.status == 126) {
            return commandReply(printed);
        }
        if (printed.status == SIGTERM || printed.status == SIGKILL) {
            return ReplyCase::Error{"launchctl didn't answer in time."};
        }
        return ReplyCase::Ok{};
    case ServiceAction::restart:
        return commandReply(launchctl({"kickstart", "-k", target}, m_options.changeTimeout));
    case ServiceAction::start:
        if (!loaded) {
            const auto plists = launchAgentPlists();
            if (const auto plist = plists.find(label); plist != plists.end()) {
                const Shell::Result bootstrapped =
                    launchctl({"bootstrap", domain(), plist->second}, m_options.changeTimeout);
                if (bootstrapped.status != 0) {
                    return commandReply(bootstrapped);
                }
            }
        }
        return commandReply(launchctl({"kickstart", target}, m_options.changeTimeout));
    }
    return ReplyCase::Error{"Unknown service action."};
}

} // namespace lw
