// Claude Code session logs (~/.claude/projects/<project>/<session>.jsonl): one record per line,
// turned into steps and the run's facts.

#include "host/agents/logs/log_json.h"
#include "host/agents/logs/pattern_search.h"
#include "host/agents/logs/transcript_state.h"
#include "platform/crypto.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace lw {
namespace {

std::string_view trimBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A record without "uuid" still needs ids unique to it.
std::string randomUuid()
{
    std::uint8_t b[16] = {};
    try {
        crypto::fillRandom(b);
    } catch (...) {
        thread_local std::uint64_t counter = 0;
        const std::uint64_t n = ++counter;
        std::memcpy(b, &n, sizeof n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

// A tool's input read where it lies in the decoded record, as a copy of it would read: of
// repeated keys the last counts. An absent input reads as an empty object.
std::optional<simdjson::dom::element> inputMember(const simdjson::dom::object* input, std::string_view key)
{
    std::optional<simdjson::dom::element> found;
    if (input != nullptr) {
        for (const auto field : *input) {
            if (field.key == key) {
                found = field.value;
            }
        }
    }
    return found;
}

// The string value of `key` in a tool input, or an empty text.
std::string_view inputView(const simdjson::dom::object* input, std::string_view key)
{
    std::string_view text;
    const auto value = inputMember(input, key);
    if (!value || value->get(text) != simdjson::SUCCESS) {
        return {};
    }
    return text;
}

std::string inputText(const simdjson::dom::object* input, std::string_view key)
{
    return std::string(inputView(input, key));
}

std::string inputText(const simdjson::dom::object& input, std::string_view key)
{
    return inputText(&input, key);
}

// The objects of the array value of `key`; none when it is no array.
std::vector<simdjson::dom::object> inputObjects(const simdjson::dom::object* input, std::string_view key)
{
    std::vector<simdjson::dom::object> objects;
    simdjson::dom::array items;
    const auto value = inputMember(input, key);
    if (!value || value->get(items) != simdjson::SUCCESS) {
        return objects;
    }
    for (const auto item : items) {
        simdjson::dom::object object;
        if (item.get(object) == simdjson::SUCCESS) {
            objects.push_back(object);
        }
    }
    return objects;
}

// "✓ ", "▸ " or "○ " and the item's text.
std::string todoLine(const simdjson::dom::object& item)
{
    const std::string_view status = inputView(&item, "status");
    const char* mark = status == "completed" ? "\u2713" : status == "in_progress" ? "\u25b8" : "\u25cb";
    return std::string(mark) + " " + inputText(item, "content");
}

// The number of lines, empty ones included ("" is one line); eight bytes at a time, as edits
// and written files can be long.
std::int64_t lineCount(std::string_view text)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t low = 0x7f7f7f7f7f7f7f7full;
    std::int64_t lines = 1;
    std::size_t pos = 0;
    for (; pos + 8 <= text.size(); pos += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + pos, 8);
        word ^= ones * '\n'; // each line feed becomes a zero byte
        // The top bit of each byte that is not zero, without carries between bytes.
        const std::uint64_t nonZero = (((word & low) + low) | word) & ~low;
        lines += 8 - std::popcount(nonZero);
    }
    for (; pos < text.size(); ++pos) {
        lines += text[pos] == '\n' ? 1 : 0;
    }
    return lines;
}

// Appends the first `limit` lines of the text (empty ones included), each after `mark`, joined
// with line feeds.
void appendMarkedLines(std::string& out, std::string_view text, char mark, std::int64_t limit = INT64_MAX)
{
    std::size_t pos = 0;
    for (std::int64_t n = 0; n < limit; ++n) {
        const auto lf = text.find('\n', pos);
        if (n > 0) {
            out += '\n';
        }
        out += mark;
        out.append(text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
        if (lf == std::string_view::npos) {
            return;
        }
        pos = lf + 1;
    }
}

const boost::regex& testCommandPattern()
{
    static const boost::regex pattern(
        R"(\b(test|pytest|jest|vitest|xcodebuild test|swift test|go test|cargo test|rspec|phpunit)\b)");
    return pattern;
}

std::string_view lineAround(std::string_view text, std::size_t begin, std::size_t end)
{
    const auto lf = begin == 0 ? std::string_view::npos : text.rfind('\n', begin - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const auto stop = text.find('\n', end);
    return text.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
}

// Whether a count above zero precedes `word` anywhere in the line ("2 failed", "1 failure").
bool countAboveZero(std::string_view line, const boost::regex& pattern)
{
    boost::cregex_iterator it(line.data(), line.data() + line.size(), pattern);
    for (const boost::cregex_iterator end; it != end; ++it) {
        const auto& count = (*it)[1];
        for (auto c = count.first; c != count.second; ++c) {
            if (*c != '0') {
                return true;
            }
        }
    }
    return false;
}

bool deniedByUser(std::string_view output)
{
    return output.find("user doesn't want") != std::string_view::npos ||
           output.find("rejected") != std::string_view::npos;
}

} // namespace

std::optional<TestSummary> testSummary(std::string_view output)
{
    // The first pattern also takes a failed count written before the passed one, as pytest
    // writes "1 failed, 37 passed", so the title keeps it.
    static const boost::regex patterns[] = {
        boost::regex(R"((?:\d+ failed, )?(\d+) passed(, (\d+) failed)?)"),
        boost::regex(R"(Tests?:\s+.*)"),
        boost::regex(R"(Executed \d+ tests?, with \d+ failures?)"),
        boost::regex(R"(\d+ examples?, \d+ failures?)"),
    };
    static const boost::regex failedCount(R"((\d+) failed)");
    static const boost::regex failureCount(R"((\d+) failures?)");
    for (const auto& pattern : patterns) {
        boost::cmatch found;
        if (!searchPattern(pattern, output, /*whenGivenUp=*/false, &found)) {
            continue;
        }
        const auto begin = static_cast<std::size_t>(found[0].first - output.data());
        const auto end = static_cast<std::size_t>(found[0].second - output.data());
        const std::string_view line = lineAround(output, begin, end);
        TestSummary summary;
        summary.title = "Ran tests · " + std::string(trimBlanks(output.substr(begin, end - begin)));
        summary.reportsFailures = countAboveZero(line, failedCount) || countAboveZero(line, failureCount);
        return summary;
    }
    return std::nullopt;
}

Step TranscriptState::toolStep(const std::string& toolId, const std::string& name,
                               const simdjson::dom::object* input, Date at)
{
    Step step;
    step.id = toolId;
    step.at = at;
    std::string filePath = inputText(input, "file_path");
    const std::string shownFile = filePath.empty() ? inputText(input, "path") : filePath;
    const auto shown = [&] { return displayPath(shownFile); };

    if (name == "Read") {
        step.kind = Step::Kind::read;
        step.title = "Read " + shown();
    } else if (name == "Grep" || name == "Glob" || name == "LS") {
        step.kind = Step::Kind::search;
        const std::string pattern = inputText(input, "pattern");
        step.title = (name == "Grep" ? "Searched for " : "Listed ") + (pattern.empty() ? shown() : pattern);
    } else if (name == "Edit" || name == "MultiEdit") {
        step.kind = Step::Kind::edit;
        step.title = "Edited " + shown();
        const std::vector<simdjson::dom::object> listed =
            name == "MultiEdit" ? inputObjects(input, "edits") : std::vector<simdjson::dom::object>{};
        std::vector<const simdjson::dom::object*> edits;
        if (name == "Edit") {
            edits.push_back(input);
        }
        for (const auto& edit : listed) {
            edits.push_back(&edit);
        }
        std::string diff;
        std::int64_t a = 0;
        std::int64_t r = 0;
        for (const auto* edit : edits) {
            const std::string_view oldText = inputView(edit, "old_string");
            const std::string_view newText = inputView(edit, "new_string");
            const std::int64_t oldLines = lineCount(oldText);
            const std::int64_t newLines = lineCount(newText);
            diff.reserve(diff.size() + oldText.size() + newText.size() + static_cast<std::size_t>(oldLines + newLines) + 2);
            appendMarkedLines(diff, oldText, '-');
            diff += '\n';
            appendMarkedLines(diff, newText, '+');
            diff += '\n';
            a += newLines;
            r += oldLines;
        }
        added += a;
        removed += r;
        editedFiles.insert(filePath);
        step.diff = diff.size() <= 12000 ? std::move(diff) : firstCharacters(diff, 12000);
        step.added = a;
        step.removed = r;
    } else if (name == "Write") {
        step.kind = Step::Kind::write;
        step.title = "Wrote " + shown();
        const std::string_view content = inputView(input, "content");
        const std::int64_t lines = lineCount(content);
        added += lines;
        editedFiles.insert(filePath);
        std::string diff;
        appendMarkedLines(diff, content, '+', 400);
        step.diff = std::move(diff);
        step.added = lines;
    } else if (name == "Bash") {
        const std::string command = inputText(input, "command");
        // Every name the pattern knows holds one of these words: most commands skip the regex.
        const bool mayTest = command.find("test") != std::string::npos || command.find("jest") != std::string::npos ||
                             command.find("rspec") != std::string::npos || command.find("phpunit") != std::string::npos;
        step.kind = mayTest && searchPattern(testCommandPattern(), command, /*whenGivenUp=*/false) ? Step::Kind::test : Step::Kind::command;
        const std::string description = inputText(input, "description");
        step.title = description.empty() ? summaryLine(command, 120) : description;
        step.detail = command;
    } else if (name == "TodoWrite") {
        step.kind = Step::Kind::plan;
        std::size_t done = 0;
        std::size_t total = 0;
        std::string detail;
        for (const auto& item : inputObjects(input, "todos")) {
            ++total;
            done += inputView(&item, "status") == "completed" ? 1 : 0;
            if (!detail.empty() || total > 1) {
                detail += "\n";
            }
            detail += todoLine(item);
        }
        step.title = "Plan · " + std::to_string(done) + " of " + std::to_string(total) + " done";
        step.detail = std::move(detail);
    } else if (name == "WebSearch") {
        step.kind = Step::Kind::web;
        step.title = "Searched the web: " + inputText(input, "query");
    } else if (name == "WebFetch") {
        step.kind = Step::Kind::web;
        step.title = "Read " + inputText(input, "url");
    } else if (name == "Task" || name == "Agent") {
        step.kind = Step::Kind::task;
        step.title = "Sub-task: " + inputText(input, "description");
        const std::string prompt = inputText(input, "prompt");
        if (!prompt.empty()) {
            step.detail = firstCharacters(prompt, 2000);
        }
    } else if (name == "AskUserQuestion") {
        step.kind = Step::Kind::question;
        std::vector<std::string> questions;
        for (const auto& item : inputObjects(input, "questions")) {
            std::string_view question;
            if (const auto q = inputMember(&item, "question"); q && q->get(question) == simdjson::SUCCESS) {
                questions.emplace_back(question);
            }
        }
        step.title = questions.empty() ? "Asked a question" : questions.front();
        std::string detail;
        for (std::size_t i = 1; i < questions.size(); ++i) {
            detail += (i == 1 ? "" : "\n") + questions[i];
        }
        step.detail = std::move(detail);
    } else if (name == "ExitPlanMode") {
        step.kind = Step::Kind::plan;
        step.title = "Proposed a plan";
        step.detail = inputText(input, "plan");
    } else if (name.starts_with("mcp__")) {
        step.kind = Step::Kind::command;
        std::string_view last;
        std::string_view rest = name;
        while (!rest.empty()) {
            const auto cut = rest.find('_');
            const auto piece = rest.substr(0, cut);
            if (!piece.empty()) {
                last = piece;
            }
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
        step.title = "Used " + std::string(last);
    } else {
        step.kind = Step::Kind::command;
        step.title = "Used " + name;
    }
    return step;
}

void TranscriptState::applyToolResult(const simdjson::dom::object& block, Date)
{
    const auto toolId = stringMember(block, "tool_use_id");
    if (!toolId) {
        return;
    }
    Step* const closed = closeOpenTool(*toolId);
    if (closed == nullptr) {
        return;
    }
    Step& step = *closed;
    const bool failed = boolMember(block, "is_error").value_or(false);
    std::string joined;
    std::string_view output;
    if (const auto text = stringMember(block, "content")) {
        output = *text;
    } else if (const auto parts = arrayMember(block, "content")) {
        bool allObjects = true;
        for (const auto part : *parts) {
            allObjects = allObjects && part.is_object();
        }
        if (allObjects) {
            bool first = true;
            for (const auto part : *parts) {
                if (const auto piece = stringMember(part.get_object().value_unsafe(), "text")) {
                    if (!first) {
                        joined += "\n";
                    }
                    joined += *piece;
                    first = false;
                }
            }
            output = joined;
        }
    }
    step.ok = !failed;
    if (step.kind == Step::Kind::command || step.kind == Step::Kind::test) {
        // The denial marks below lie inside the trimmed output, so it is all the work needs.
        const std::string_view trimmed = trimSpace(output);
        schedule({.kind = TextWork::Kind::claudeOutput,
                  .step = static_cast<std::size_t>(closed - steps.data()),
                  .source = trimmed,
                  .failed = failed});
        return;
    }
    if (failed) {
        if (step.kind == Step::Kind::edit || step.kind == Step::Kind::write) {
            step.title += " (failed)";
        }
        if (deniedByUser(output)) {
            step.title += " \u00b7 denied";
        }
    }
}

void finishCommandOutput(Step& step, std::string_view trimmed, bool failed)
{
    if (!trimmed.empty()) {
        std::string tail = lastCharacters(trimmed, 3000);
        if (step.detail) {
            step.detail->reserve(step.detail->size() + 2 + tail.size());
            step.detail->append("\n\n").append(tail);
        } else {
            step.detail = std::move(tail);
        }
    } else if (!step.detail) {
        step.detail = std::string();
    }
    if (step.kind == Step::Kind::test) {
        if (const auto summary = testSummary(trimmed)) {
            step.title = summary->title;
            if (!failed && summary->title.find("failed") == std::string::npos) {
                step.ok = true;
            } else {
                step.ok = summary->title.find(" 0 failed") != std::string::npos;
            }
            // A count of failures above zero is a failure whatever else the line says.
            if (summary->reportsFailures) {
                step.ok = false;
            }
        }
    }
    if (failed && deniedByUser(trimmed)) {
        step.title += " \u00b7 denied";
    }
}

namespace {

// The members of a record the reader looks at, found in one walk over its keys (the first of
// repeated keys, as a lookup by key finds it).
struct ClaudeRecord
{
    std::optional<simdjson::dom::element> type, summary, isSidechain, timestamp, cwd, gitBranch, message, uuid;

    explicit ClaudeRecord(const simdjson::dom::object& record)
    {
        for (const auto field : record) {
            std::optional<simdjson::dom::element>* slot = nullptr;
            const std::string_view key = field.key;
            switch (key.size()) {
            case 3:
                slot = key == "cwd" ? &cwd : nullptr;
                break;
            case 4:
                slot = key == "type" ? &type : key == "uuid" ? &uuid : nullptr;
                break;
            case 7:
                slot = key == "summary" ? &summary : key == "message" ? &message : nullptr;
                break;
            case 9:
                slot = key == "timestamp" ? &timestamp : key == "gitBranch" ? &gitBranch : nullptr;
                break;
            case 11:
                slot = key == "isSidechain" ? &isSidechain : nullptr;
                break;
            default:
                break;
            }
            if (slot != nullptr && !*slot) {
                *slot = field.value;
            }
        }
    }

    static std::optional<std::string_view> text(const std::optional<simdjson::dom::element>& value)
    {
        std::string_view out;
        if (!value || value->get(out) != simdjson::SUCCESS) {
            return std::nullopt;
        }
        return out;
    }
};

// The members of a record's message the reader looks at, found the same way.
struct MessageFields
{
    std::optional<simdjson::dom::element> id, model, usage, stopReason, content;

    explicit MessageFields(const simdjson::dom::object& message)
    {
        for (const auto field : message) {
            std::optional<simdjson::dom::element>* slot = nullptr;
            const std::string_view key = field.key;
            switch (key.size()) {
            case 2:
                slot = key == "id" ? &id : nullptr;
                break;
            case 5:
                slot = key == "model" ? &model : key == "usage" ? &usage : nullptr;
                break;
            case 7:
                slot = key == "content" ? &content : nullptr;
                break;
            case 11:
                slot = key == "stop_reason" ? &stopReason : nullptr;
                break;
            default:
                break;
            }
            if (slot != nullptr && !*slot) {
                *slot = field.value;
            }
        }
    }
};

// Sets an optional text, reusing the memory it holds.
void assignText(std::optional<std::string>& target, std::string_view text)
{
    if (target) {
        target->assign(text);
    } else {
        target.emplace(text);
    }
}

} // namespace

void TranscriptState::ingestClaude(const simdjson::dom::object& record)
{
    const ClaudeRecord fields(record);
    const std::string_view type = ClaudeRecord::text(fields.type).value_or(std::string_view{});
    if (type == "summary") {
        if (const auto summary = ClaudeRecord::text(fields.summary); summary && !summary->empty()) {
            title = std::string(*summary);
        }
        return;
    }
    const bool assistant = type == "assistant";
    if (!assistant && type != "user") {
        return;
    }
    if (bool sidechain = false; fields.isSidechain && fields.isSidechain->get(sidechain) == simdjson::SUCCESS && sidechain) {
        return;
    }
    isSidechainOnly = false;
    Date t;
    recordLineTime(fields.timestamp ? &*fields.timestamp : nullptr, t);
    if (const auto folder = ClaudeRecord::text(fields.cwd)) {
        cwd.assign(*folder);
    }
    if (const auto gitBranch = ClaudeRecord::text(fields.gitBranch); gitBranch && !gitBranch->empty()) {
        assignText(branch, *gitBranch);
    }
    simdjson::dom::object messageObject;
    if (!fields.message || fields.message->get(messageObject) != simdjson::SUCCESS) {
        return;
    }
    const MessageFields message(messageObject);
    if (const auto modelId = ClaudeRecord::text(message.model); modelId && !modelId->starts_with("<")) {
        if (!model || *model != *modelId) {
            model = std::string(*modelId);
        }
    }
    if (simdjson::dom::object usage; message.usage && message.usage->get(usage) == simdjson::SUCCESS) {
        // A negative count reads as 0.
        std::int64_t count = 0;
        for (const std::string_view key : {"input_tokens", "output_tokens", "cache_creation_input_tokens"}) {
            count = tokenSum(count, std::max<std::int64_t>(integerMember(usage, key).value_or(0), 0));
        }
        if (const auto messageId = ClaudeRecord::text(message.id)) {
            countUsage(*messageId, count);
        } else {
            tokens = tokenSum(tokens, count);
        }
    }
    std::string generated;
    const auto uuid = ClaudeRecord::text(fields.uuid);
    const std::string_view base = uuid ? *uuid : std::string_view(generated = randomUuid());
    // The id of a content block's step: the record's, then "-" and the block's index.
    std::string blockId;
    const auto makeBlockId = [&](std::size_t index) {
        char digits[24];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
        blockId.reserve(base.size() + 1 + static_cast<std::size_t>(end - digits));
        blockId.assign(base).append(1, '-').append(digits, end);
        return std::string_view(blockId);
    };

    if (assistant) {
        lastIsUser = false;
        if (const auto stop = ClaudeRecord::text(message.stopReason)) {
            assignText(lastAssistantStop, *stop);
        }
        simdjson::dom::array contentArray;
        if (!message.content || message.content->get(contentArray) != simdjson::SUCCESS) {
            return;
        }
        const std::optional<simdjson::dom::array> content = contentArray;
        std::size_t i = 0;
        for (const auto item : *content) {
            const std::size_t index = i++;
            simdjson::dom::object block;
            if (item.get(block) != simdjson::SUCCESS) {
                continue;
            }
            const auto blockType = stringMember(block, "type");
            if (!blockType) {
                continue;
            }
            if (*blockType == "text") {
                const std::string_view text = trimSpace(textMember(block, "text"));
                if (text.empty()) {
                    continue;
                }
                if (lastAssistantText) {
                    lastAssistantText->assign(text);
                } else {
                    lastAssistantText.emplace(text);
                }
                if (text.find("API Error") != std::string_view::npos || text.starts_with("Error:")) {
                    interruptedOrError = true;
                }
                addTextStep(makeBlockId(index), Step::Kind::message, text, 140, t);
            } else if (*blockType == "thinking") {
                const std::string_view text = trimSpace(textMember(block, "thinking"));
                if (text.empty()) {
                    continue;
                }
                Step step;
                step.id = makeBlockId(index);
                step.kind = Step::Kind::thinking;
                step.at = t;
                steps.push_back(std::move(step));
                schedule({.kind = TextWork::Kind::summary,
                          .step = steps.size() - 1,
                          .source = text,
                          .titleLength = 120,
                          .detail = TextWork::Detail::cut,
                          .detailLimit = 3000});
            } else if (*blockType == "tool_use") {
                const auto callId = stringMember(block, "id");
                std::string toolId(callId ? *callId : makeBlockId(index));
                const auto toolName = stringMember(block, "name");
                std::string name = toolName ? std::string(*toolName) : std::string("Tool");
                simdjson::dom::element given;
                simdjson::dom::object input;
                const bool hasInput = block.at_key("input").get(given) == simdjson::SUCCESS &&
                                      given.get(input) == simdjson::SUCCESS;
                steps.push_back(toolStep(toolId, name, hasInput ? &input : nullptr, t));
                forgetPendingInput(toolId);
                OpenTool& open = openTools[toolId];
                open = OpenTool{static_cast<std::int64_t>(steps.size() - 1), std::move(name), nlohmann::json::object()};
                if (hasInput) {
                    if (m_line.empty()) {
                        open.input = toJson(given);
                    } else {
                        m_pendingInputs.push_back({std::move(toolId), m_line, index});
                    }
                }
            }
        }
        return;
    }

    lastIsUser = true;
    if (const auto prompt = ClaudeRecord::text(message.content)) {
        addPrompt(*prompt, base, t);
        return;
    }
    simdjson::dom::array contentArray;
    if (!message.content || message.content->get(contentArray) != simdjson::SUCCESS) {
        return;
    }
    const std::optional<simdjson::dom::array> content = contentArray;
    for (const auto item : *content) {
        if (!item.is_object()) {
            return; // not an array of objects: nothing in it is read
        }
    }
    std::size_t i = 0;
    for (const auto item : *content) {
        const std::size_t index = i++;
        const simdjson::dom::object block = item.get_object().value_unsafe();
        const std::string_view blockType = textMember(block, "type");
        if (blockType == "text") {
            addPrompt(textMember(block, "text"), makeBlockId(index), t);
        } else if (blockType == "tool_result") {
            applyToolResult(block, t);
        }
    }
}

void TranscriptState::copyPendingInputs()
{
    for (const auto& pending : m_pendingInputs) {
        const auto open = openTools.find(pending.toolId);
        if (open == openTools.end()) {
            continue;
        }
        // The line read again, to the input of the same block: the same bytes give the same value.
        simdjson::dom::object record;
        if (logParser()
                .parse(reinterpret_cast<const std::uint8_t*>(pending.line.data()), pending.line.size(), false)
                .get(record) != simdjson::SUCCESS) {
            continue; // read once already, so it does parse
        }
        const ClaudeRecord fields(record);
        simdjson::dom::object messageObject;
        simdjson::dom::array content;
        simdjson::dom::object block;
        simdjson::dom::element input;
        if (fields.message && fields.message->get(messageObject) == simdjson::SUCCESS &&
            messageObject.at_key("content").get(content) == simdjson::SUCCESS &&
            content.at(pending.block).get(block) == simdjson::SUCCESS &&
            block.at_key("input").get(input) == simdjson::SUCCESS) {
            open->second.input = toJson(input);
        }
        releaseLargeParser(pending.line.size());
    }
    m_pendingInputs.clear();
}

} // namespace lw
