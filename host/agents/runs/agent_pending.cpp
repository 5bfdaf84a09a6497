#include "host/agents/runs/agent_pending.h"

#include "host/agents/logs/pattern_search.h"
#include "platform/utf8.h"

#include <algorithm>
#include <vector>

namespace lw {
namespace {

const boost::regex& riskyCommandPattern()
{
    static const boost::regex pattern(
        R"(\brm\s+-[a-zA-Z]*r|\bgit\s+push|\bgit\s+reset\s+--hard|\bsudo\b|\bdeploy|\bdrop\s+table|\bmkfs|\bshutdown|\bkill\s+-9|>\s*/dev/|\bcurl\b.*\|\s*(ba|z)?sh)",
        boost::regex::perl | boost::regex::icase);
    return pattern;
}

// The value under `key` when it is a string, else "".
std::string textOf(const nlohmann::json& input, std::string_view key)
{
    if (!input.is_object()) {
        return {};
    }
    const auto it = input.find(key);
    if (it == input.end() || !it->is_string()) {
        return {};
    }
    return toValidUtf8(it->get_ref<const std::string&>());
}

std::vector<std::string_view> splitLines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string firstNonEmptyLine(std::string_view text)
{
    for (const auto line : splitLines(text)) {
        if (!line.empty()) {
            return std::string(line);
        }
    }
    return {};
}

std::string prefixedLines(std::string_view text, char mark, std::size_t maxLines = SIZE_MAX)
{
    std::string out;
    std::size_t count = 0;
    for (const auto line : splitLines(text)) {
        if (count == maxLines) {
            break;
        }
        if (count++ > 0) {
            out += '\n';
        }
        out += mark;
        out.append(line);
    }
    return out;
}

std::string homeAbbreviated(std::string_view path, std::string_view home)
{
    while (home.size() > 1 && home.ends_with('/')) {
        home.remove_suffix(1);
    }
    if (!home.empty() && home != "/") {
        if (path == home) {
            return "~";
        }
        if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/') {
            return "~" + std::string(path.substr(home.size()));
        }
    }
    return std::string(path);
}

std::string displayName(const std::string& tool)
{
    if (!tool.starts_with("mcp__")) {
        return tool;
    }
    std::vector<std::string_view> parts;
    std::string_view rest = tool;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = rest.find('_', start);
        const auto part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        if (i > 1) {
            out += ' ';
        }
        out.append(parts[i]);
    }
    return out;
}

// The first question object of an "AskUserQuestion" input, or nothing.
const nlohmann::json* firstQuestion(const nlohmann::json& input)
{
    if (!input.is_object()) {
        return nullptr;
    }
    const auto it = input.find("questions");
    if (it == input.end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) {
        return nullptr;
    }
    return &(*it)[0];
}

Pending build(std::string id, const std::string& rawTool, const nlohmann::json& input,
              const TranscriptState* context, std::string_view home, Date asked)
{
    const std::string tool = toValidUtf8(rawTool);
    Pending p;
    p.id = toValidUtf8(id);
    p.tool = tool;
    p.asked = asked;
    p.kind = tool == "AskUserQuestion" ? Pending::Kind::question : Pending::Kind::permission;

    std::optional<std::string> reasonText;
    if (context != nullptr && context->lastAssistantText) {
        reasonText = firstCharacters(toValidUtf8(*context->lastAssistantText), pendingReasonLimit);
    }
    const auto shownPath = [&] {
        const auto path = textOf(input, "file_path");
        if (context != nullptr) {
            return context->displayPath(path);
        }
        return homeAbbreviated(path, home);
    };

    // Codex's shell calls ("shell", "exec_command", "shell_command", …) carry their command as
    // the log reader keeps it: asked for as Claude Code's Bash is.
    const bool codexCommand = context != nullptr && context->agent == AgentKind::codex && tool != "apply_patch" &&
                              input.is_object() && input.contains("command") && input["command"].is_string();
    if (tool == "Bash" || codexCommand) {
        const auto command = textOf(input, "command");
        p.summary = "Wants to run " + firstNonEmptyLine(command);
        p.risky = isRiskyCommand(command);
        p.command = command;
        const auto description = textOf(input, "description");
        p.reason = description.empty() ? reasonText : description;
    } else if (tool == "Edit" || tool == "MultiEdit") {
        const auto path = shownPath();
        p.summary = "Wants to edit " + path;
        p.file = path;
        std::string diff;
        if (tool == "Edit") {
            diff = editDiff(input);
        } else if (const auto it = input.is_object() ? input.find("edits") : input.end();
                   it != input.end() && it->is_array()) {
            bool first = true;
            for (const auto& edit : *it) {
                if (!edit.is_object()) {
                    continue;
                }
                if (!first) {
                    diff += '\n';
                }
                first = false;
                diff += editDiff(edit);
                if (diff.size() > pendingDiffLimit * 4) {
                    break; // already far past the cut below
                }
            }
        }
        p.diff = firstCharacters(diff, pendingDiffLimit);
        p.reason = reasonText;
    } else if (tool == "Write") {
        const auto path = shownPath();
        p.summary = "Wants to create " + path;
        p.file = path;
        p.diff = firstCharacters(prefixedLines(textOf(input, "content"), '+', pendingWriteLines), pendingDiffLimit);
        p.reason = reasonText;
    } else if (tool == "AskUserQuestion") {
        p.summary = "Has a question";
        if (const auto* question = firstQuestion(input)) {
            if (const auto it = question->find("question"); it != question->end() && it->is_string()) {
                p.summary = toValidUtf8(it->get_ref<const std::string&>());
            }
            if (const auto it = question->find("options"); it != question->end() && it->is_array()) {
                for (const auto& option : *it) {
                    if (!option.is_object()) {
                        continue;
                    }
                    if (const auto label = option.find("label"); label != option.end() && label->is_string()) {
                        p.options.push_back(toValidUtf8(label->get_ref<const std::string&>()));
                    }
                }
            }
        }
    } else if (tool == "WebFetch") {
        p.summary = "Wants to open " + textOf(input, "url");
        p.reason = textOf(input, "prompt");
    } else {
        p.summary = "Wants to use " + displayName(tool);
        try {
            // nlohmann's objects keep their keys sorted; invalid bytes in strings become U+FFFD.
            const auto text = input.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
            p.command = firstCharacters(toValidUtf8(text), pendingInputLimit);
        } catch (const nlohmann::json::exception&) {
            p.command.reset();
        }
        p.reason = reasonText;
    }
    return p;
}

} // namespace

bool isRiskyCommand(std::string_view command)
{
    // A command the engine cannot finish reading may hide anything: it asks for a careful look.
    return searchPattern(riskyCommandPattern(), command, /*whenGivenUp=*/true);
}

std::string editDiff(const nlohmann::json& edit)
{
    const auto oldText = textOf(edit, "old_string");
    const auto newText = textOf(edit, "new_string");
    return prefixedLines(oldText, '-') + '\n' + prefixedLines(newText, '+');
}

int promptCaptureHistory(const Pending& pending)
{
    constexpr std::size_t base = 30;
    constexpr std::size_t narrowRow = 40;
    constexpr std::size_t most = 2'000;
    std::size_t rows = base;
    const auto wrapped = [&](std::string_view text) {
        // Bytes, not characters: a wide character takes two columns and three bytes.
        rows += std::min(most, (text.size() + narrowRow - 1) / narrowRow);
    };
    if (pending.command) {
        const auto lines = splitLines(*pending.command);
        const auto last = std::find_if(lines.rbegin(), lines.rend(), [](std::string_view line) {
            return line.find_first_not_of(" \t\r") != std::string_view::npos;
        });
        if (last != lines.rend()) {
            wrapped(*last);
        }
    }
    if (pending.reason) {
        wrapped(*pending.reason);
    }
    return static_cast<int>(std::min(rows, most));
}

Pending pendingFromHook(std::string id, const std::string& tool, const nlohmann::json& input,
                        const TranscriptState* context, std::string_view home, Date asked)
{
    return build(std::move(id), tool, input, context, home, asked);
}

Pending pendingFromTerminal(std::string id, const std::string& tool, const nlohmann::json& input,
                            const TranscriptState& context, Date asked)
{
    return build(std::move(id), tool, input, &context, {}, asked);
}

} // namespace lw
