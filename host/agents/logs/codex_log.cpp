// Codex session logs (~/.codex/sessions/<year>/<month>/<day>/*.jsonl): one record per line, turned
// into steps and the session's facts. Codex changed its tool shapes between versions (0.60 a
// "shell_command" whose output begins "Exit code: N"; 0.114 on "exec_command" with "cmd" and
// "Process exited with code N"; 0.144 a "custom_tool_call" named "exec" with JavaScript input);
// every one of them reads as a step titled by its command.

#include "host/agents/logs/log_json.h"
#include "host/agents/logs/transcript_state.h"

#include <charconv>
#include <cmath>

namespace lw {
namespace {

// The whole milliseconds since 1970 of a time read from text with at most microseconds, robust
// against the double being a hair below the value it was parsed from.
std::int64_t wholeMilliseconds(Date t)
{
    return static_cast<std::int64_t>(std::floor(t.seconds * 1000.0 + 1e-4));
}

// The string "text" values of the objects of an array, joined with line feeds; none when the
// value is not an array of objects.
std::string joinedTexts(const std::optional<simdjson::dom::array>& items)
{
    std::string text;
    if (!items) {
        return text;
    }
    for (const auto item : *items) {
        if (!item.is_object()) {
            return {};
        }
    }
    bool first = true;
    for (const auto item : *items) {
        if (const auto part = stringMember(item.get_object().value_unsafe(), "text")) {
            if (!first) {
                text += "\n";
            }
            text += *part;
            first = false;
        }
    }
    return text;
}

// The command of a call's decoded arguments: an array's last string, or the string itself.
std::optional<std::string> commandOf(const simdjson::dom::element& value)
{
    std::string_view text;
    if (value.get(text) == simdjson::SUCCESS) {
        return std::string(text);
    }
    simdjson::dom::array parts;
    if (value.get(parts) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::string_view last;
    for (const auto part : parts) {
        if (part.get(last) != simdjson::SUCCESS) {
            return std::nullopt; // not an array of strings
        }
    }
    return std::string(last);
}

// A non-zero exit code written right after `marker` somewhere in the text.
bool nonZeroCodeAfter(std::string_view text, std::string_view marker, bool atStartOnly)
{
    std::size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string_view::npos) {
        if (atStartOnly && pos != 0) {
            return false;
        }
        const char* begin = text.data() + pos + marker.size();
        const char* end = text.data() + text.size();
        if (begin < end && *begin == '-') {
            ++begin; // a negative code (killed by a signal) is a failure too
        }
        long long code = 0;
        const auto [next, error] = std::from_chars(begin, end, code);
        if (error == std::errc{} && next != begin && code != 0) {
            return true;
        }
        pos += marker.size();
        if (atStartOnly) {
            return false;
        }
    }
    return false;
}

std::vector<std::string_view> splitSkippingEmpty(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        const auto lf = text.find('\n', pos);
        const auto piece = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        if (!piece.empty()) {
            lines.push_back(piece);
        }
        if (lf == std::string_view::npos) {
            break;
        }
        pos = lf + 1;
    }
    return lines;
}

} // namespace

std::vector<std::string> patchFiles(const std::vector<std::string_view>& lines)
{
    std::vector<std::string> paths;
    for (const auto line : lines) {
        if (line.starts_with("*** Update File:") || line.starts_with("*** Add File:")) {
            std::string_view path = line.substr(line.find(':') + 1);
            const auto first = path.find_first_not_of(" \t");
            path = first == std::string_view::npos ? std::string_view{}
                                                   : path.substr(first, path.find_last_not_of(" \t") - first + 1);
            paths.emplace_back(path);
        }
    }
    return paths;
}

std::int64_t patchLineCount(const std::vector<std::string_view>& lines, std::string_view mark,
                            std::string_view header)
{
    std::int64_t count = 0;
    for (const auto line : lines) {
        count += line.starts_with(mark) && !line.starts_with(header) ? 1 : 0;
    }
    return count;
}

void TranscriptState::ingestCodex(const simdjson::dom::object& record)
{
    Date t;
    recordLineTime(record, t);
    isSidechainOnly = false;
    const std::string_view type = textMember(record, "type");
    const auto payload = objectMember(record, "payload");
    if (!payload) {
        return; // an empty payload: nothing below reads anything from it
    }
    if (type == "session_meta") {
        if (const auto folder = stringMember(*payload, "cwd")) {
            cwd.assign(*folder);
        }
        if (const auto git = objectMember(*payload, "git")) {
            if (const auto gitBranch = stringMember(*git, "branch")) {
                branch = std::string(*gitBranch);
            }
        }
        return;
    }
    if (type == "turn_context") {
        if (const auto modelId = stringMember(*payload, "model")) {
            model = std::string(*modelId);
        }
        if (const auto folder = stringMember(*payload, "cwd")) {
            cwd.assign(*folder);
        }
        return;
    }
    if (type == "event_msg") {
        if (textMember(*payload, "type") != "token_count") {
            return;
        }
        if (const auto info = objectMember(*payload, "info")) {
            if (const auto usage = objectMember(*info, "total_token_usage")) {
                if (const auto total = integerMember(*usage, "total_tokens")) {
                    tokens = *total;
                }
            }
        }
        return;
    }
    if (type != "response_item") {
        return;
    }
    // The number of steps before this one in the whole log, not in the kept ones.
    const std::string idBase =
        std::to_string(m_droppedSteps + steps.size()) + "-" + std::to_string(wholeMilliseconds(t));
    const auto itemType = stringMember(*payload, "type");
    if (!itemType) {
        return;
    }
    if (*itemType == "message") {
        const auto role = stringMember(*payload, "role");
        if (!role) {
            return;
        }
        const std::string text = joinedTexts(arrayMember(*payload, "content"));
        if (*role == "user") {
            lastIsUser = true;
            // Codex sends the repository's AGENTS.md as a user message: context, not a prompt.
            const auto first = text.find_first_not_of(" \t\r\n");
            if (first != std::string::npos && std::string_view(text).substr(first).starts_with("# AGENTS.md instructions")) {
                return;
            }
            addPrompt(text, idBase, t);
        } else if (*role == "assistant") {
            if (text.empty()) {
                return;
            }
            lastIsUser = false;
            lastAssistantText = text;
            lastAssistantStop = "end_turn";
            addTextStep(idBase, Step::Kind::message, text, 140, t);
        }
    } else if (*itemType == "reasoning") {
        std::string text = joinedTexts(arrayMember(*payload, "summary"));
        if (!text.empty()) {
            Step step;
            step.id = idBase;
            step.kind = Step::Kind::thinking;
            step.at = t;
            steps.push_back(std::move(step));
            schedule({.kind = TextWork::Kind::summary,
                      .step = steps.size() - 1,
                      .source = text,
                      .titleLength = 120,
                      .detail = TextWork::Detail::whole});
        }
    } else if (*itemType == "function_call" || *itemType == "custom_tool_call" || *itemType == "local_shell_call") {
        codexToolCall(*payload, idBase, t);
    } else if (*itemType == "function_call_output" || *itemType == "custom_tool_call_output") {
        codexToolOutput(*payload);
    }
}

void TranscriptState::codexToolCall(const simdjson::dom::object& payload, const std::string& idBase, Date t)
{
    lastIsUser = false;
    lastAssistantStop = "tool_use";
    const auto callId = stringMember(payload, "call_id");
    std::string toolId = callId ? std::string(*callId) : idBase;
    const auto toolName = stringMember(payload, "name");
    std::string name = toolName ? std::string(*toolName) : std::string("shell");

    std::string text;
    bool decoded = false;
    nlohmann::json input = nlohmann::json::object();
    if (const auto arguments = stringMember(payload, "arguments")) {
        const simdjson::padded_string argumentText(*arguments);
        simdjson::dom::element decodedElement;
        simdjson::dom::object decodedArguments;
        if (innerParser().parse(argumentText).get(decodedElement) == simdjson::SUCCESS &&
            decodedElement.get(decodedArguments) == simdjson::SUCCESS) {
            decoded = true;
            // exec_command names its command "cmd".
            auto command = member(decodedArguments, "command");
            if (!command) {
                command = member(decodedArguments, "cmd");
            }
            const auto commandText = command ? commandOf(*command) : std::nullopt;
            text = commandText ? *commandText : std::string(*arguments);
            // Kept as the call asked it, with the command as one text the approval shows and
            // the risk check reads.
            input = toJson(decodedElement);
            if (commandText) {
                input["command"] = *commandText;
            }
        }
    }
    if (!decoded) {
        text.assign(textMember(payload, "input"));
    }

    Step step;
    step.id = toolId;
    step.at = t;
    if (name == "apply_patch" || text.starts_with("*** Begin Patch")) {
        const auto lines = splitSkippingEmpty(text);
        const auto paths = patchFiles(lines);
        const std::int64_t a = patchLineCount(lines, "+", "+++");
        const std::int64_t r = patchLineCount(lines, "-", "---");
        added += a;
        removed += r;
        editedFiles.insert(paths.begin(), paths.end());
        step.kind = Step::Kind::edit;
        step.title = "Edited ";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            step.title += (i == 0 ? "" : ", ") + displayPath(paths[i]);
        }
        step.diff = firstCharacters(text, 12000);
        step.added = a;
        step.removed = r;
    } else {
        step.kind = Step::Kind::command;
    }
    steps.push_back(std::move(step));
    if (steps.back().kind == Step::Kind::command) {
        schedule({.kind = TextWork::Kind::summary,
                  .step = steps.size() - 1,
                  .source = text,
                  .titleLength = 120,
                  .detail = TextWork::Detail::whole});
    }
    openTools[toolId] = OpenTool{static_cast<std::int64_t>(steps.size() - 1), std::move(name), std::move(input)};
}

void TranscriptState::codexToolOutput(const simdjson::dom::object& payload)
{
    const auto callId = stringMember(payload, "call_id");
    if (!callId) {
        return;
    }
    Step* const closed = closeOpenTool(*callId);
    if (closed == nullptr) {
        return;
    }
    std::string out(textMember(payload, "output"));
    bool exitCodeFailed = false;
    if (!out.empty() && out.front() == '{') {
        const simdjson::padded_string outputText(out);
        simdjson::dom::object wrapped;
        if (innerParser().parse(outputText).get(wrapped) == simdjson::SUCCESS) {
            if (const auto inner = stringMember(wrapped, "output")) {
                // The exit code sits beside the output, in its metadata: read it before unwrapping.
                if (const auto metadata = objectMember(wrapped, "metadata")) {
                    if (const auto code = integerMember(*metadata, "exit_code")) {
                        exitCodeFailed = *code != 0;
                    }
                }
                out.assign(*inner);
            }
        }
    }
    // Refused at the approval prompt: Codex answers the call in its stead.
    const bool denied = out.find("aborted by user") != std::string::npos;
    const bool failed = denied || exitCodeFailed || out.find("exit code: 1") != std::string::npos ||
                        out.find("\"exit_code\":1") != std::string::npos ||
                        nonZeroCodeAfter(out, "Exit code: ", true) ||
                        nonZeroCodeAfter(out, "Process exited with code ", false);
    Step& step = *closed;
    step.ok = !failed;
    if (step.kind == Step::Kind::command) {
        schedule({.kind = TextWork::Kind::codexOutput,
                  .step = static_cast<std::size_t>(closed - steps.data()),
                  .source = out,
                  .failed = denied});
    } else if (denied) {
        step.title += " (failed) \u00b7 denied";
    }
}

} // namespace lw
