#include "host/agents/runs/agent_input_fuzz.h"

#include "host/agents/runs/agent_panes.h"
#include "host/agents/runs/agent_pending.h"
#include "host/agents/logs/transcript_state.h"
#include "kit/wire/json_coding.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace lw {
namespace {

FuzzOutcome finding(const char* what)
{
    std::fprintf(stderr, "agent input: %s\n", what);
    return FuzzOutcome::broken;
}

FuzzOutcome exercisePanes(std::string_view listing)
{
    const auto panes = parsePaneList(listing);
    std::string written;
    for (const auto& pane : panes) {
        if (pane.target.starts_with("lwk-view-")) {
            return finding("a view session's pane was kept");
        }
        // The target is a plain field; the folder and command are read by length and may hold
        // anything.
        if (pane.target.find_first_of("\t\n") != std::string::npos) {
            return finding("a pane's target holds a tab or a line feed");
        }
        const std::string record = paneListRecord(pane.id, pane);
        if (parsePaneLine(record) != pane) {
            return finding("a pane written back does not read equal");
        }
        written += record + "\n";
    }
    if (parsePaneList(written) != panes) {
        return finding("the panes written back with blank lines read differently");
    }
    for (const auto& agent : paneAgents(panes, {})) {
        if (!std::any_of(panes.begin(), panes.end(), [&](const TmuxPane& p) { return p.target == agent.target; })) {
            return finding("an agent's pane that is not in the listing");
        }
    }
    return panes.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

FuzzOutcome exerciseBindings(std::string_view text)
{
    const KeptBindings kept = readKeptBindings(text);
    for (const auto& [id, binding] : kept.bound) {
        if (id.empty() || binding.pid <= 0 || !(binding.started > 0) || !std::isfinite(binding.started)) {
            return finding("a kept binding without a run, a process or a start");
        }
    }
    // What is written reads back equal, blank lines between its lines change nothing.
    const std::string written = writeKeptBindings(kept);
    if (readKeptBindings(written) != kept) {
        return finding("kept bindings written back read differently");
    }
    std::string spaced;
    for (const char c : written) {
        spaced += c;
        if (c == '\n') {
            spaced += '\n';
        }
    }
    if (readKeptBindings(spaced) != kept) {
        return finding("blank lines changed the kept bindings");
    }
    return kept.bound.empty() && kept.ended.empty() ? FuzzOutcome::rejected : FuzzOutcome::decoded;
}

FuzzOutcome exerciseCapture(std::string_view capture)
{
    const bool prompt = isApprovalPrompt(capture);
    if (isApprovalPrompt(std::string(capture) + "\n\n\n") != prompt) {
        return finding("blank lines after a capture changed the answer");
    }
    std::string pushedUp(capture);
    for (int i = 0; i < 14; ++i) {
        pushedUp += "\nplain";
    }
    if (isApprovalPrompt(pushedUp)) {
        return finding("a prompt fourteen lines up was still seen");
    }
    // Offered with nothing to show, the prompt test alone decides; each line of the capture, offered
    // as the command, is on screen.
    Pending offered;
    if (captureShowsPrompt(capture, offered) != prompt) {
        return finding("a prompt with nothing to show was judged apart from the prompt test");
    }
    offered.summary = "Wants to run it";
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= capture.size() && lines.size() < 64;) {
        const auto end = std::min(capture.find('\n', start), capture.size());
        lines.emplace_back(capture.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& line : lines) {
        offered.command = line;
        if (prompt && !captureShowsPrompt(capture, offered)) {
            return finding("a command on the screen was not seen there");
        }
        // A long command's first lines may have scrolled away: its last line with a letter or
        // digit decides alone.
        const bool readable = std::any_of(line.begin(), line.end(),
                                          [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; });
        if (prompt && readable) {
            offered.command = "\x01 scrolled away\n" + line + "\n\n";
            if (!captureShowsPrompt(capture, offered)) {
                return finding("a command whose last line is on the screen was not seen there");
            }
        }
    }
    // The same lines as a process's arguments.
    const auto agent = nodeScriptAgent(lines);
    if (agent != "" && agent != "claude" && agent != "codex" && agent != "gemini") {
        return finding("a node script named an agent there is none of");
    }
    return prompt ? FuzzOutcome::decoded : FuzzOutcome::rejected;
}

bool checkPending(const Pending& p, const std::string& tool)
{
    const auto fail = [](const char* what) {
        finding(what);
        return false;
    };
    std::vector<const std::string*> texts = {&p.id, &p.summary};
    for (const auto* optional : {&p.tool, &p.command, &p.file, &p.diff, &p.reason}) {
        if (*optional) {
            texts.push_back(&**optional);
        }
    }
    for (const auto& option : p.options) {
        texts.push_back(&option);
    }
    for (const auto* text : texts) {
        if (!isValidUtf8(*text)) {
            return fail("a request text is not valid UTF-8");
        }
    }
    if ((p.kind == Pending::Kind::question) != (tool == "AskUserQuestion")) {
        return fail("the wrong kind for the tool");
    }
    if (p.risky && tool != "Bash") {
        return fail("a risky mark on a tool that runs no command");
    }
    if (p.diff && characterCount(*p.diff) > pendingDiffLimit) {
        return fail("a diff past its cut");
    }
    if (p.reason && tool != "Bash" && tool != "WebFetch" && characterCount(*p.reason) > pendingReasonLimit) {
        return fail("a reason past its cut");
    }
    const bool other = tool != "Bash" && tool != "Edit" && tool != "MultiEdit" && tool != "Write" &&
                       tool != "AskUserQuestion" && tool != "WebFetch";
    if (other && p.command && characterCount(*p.command) > pendingInputLimit) {
        return fail("a tool input past its cut");
    }
    const std::string wire = json::encode(p);
    if (json::encode(json::decode<Pending>(wire)) != wire) {
        return fail("the request does not cross the wire unchanged");
    }
    return true;
}

bool checkTool(const std::string& tool, const nlohmann::json& input)
{
    TranscriptState reader("s", AgentKind::claude, "/nonexistent/log.jsonl");
    reader.cwd = "/w/app";
    reader.lastAssistantText = std::string(300, 'r') + "\xff" + std::string(300, 'r');
    return checkPending(pendingFromHook("hook-1", tool, input, nullptr, "/home/u", Date{1}), tool) &&
           checkPending(pendingFromTerminal("toolu_1", tool, input, reader, Date{1}), tool);
}

FuzzOutcome exerciseTool(const std::string& tool, std::string_view body)
{
    nlohmann::json raw = nlohmann::json::object();
    for (const char* key : {"command", "description", "file_path", "content", "old_string", "new_string", "url",
                            "prompt"}) {
        raw[key] = std::string(body);
    }
    raw["edits"] = nlohmann::json::array({raw});
    raw["questions"] = nlohmann::json::array({{{"question", std::string(body)},
                                               {"options", nlohmann::json::array({{{"label", std::string(body)}}})}}});
    if (!checkTool(tool, raw)) {
        return FuzzOutcome::broken;
    }
    const auto input = nlohmann::json::parse(body, nullptr, false);
    if (input.is_discarded() || !input.is_object()) {
        return FuzzOutcome::rejected;
    }
    return checkTool(tool, input) ? FuzzOutcome::decoded : FuzzOutcome::broken;
}

} // namespace

FuzzOutcome exerciseAgentInput(std::span<const std::uint8_t> bytes)
{
    try {
        const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const auto lf = all.find('\n');
        if (lf == std::string_view::npos) {
            return FuzzOutcome::rejected;
        }
        const auto reader = all.substr(0, lf);
        const auto body = all.substr(lf + 1);
        if (reader == "panes") {
            return exercisePanes(body);
        }
        if (reader == "capture") {
            return exerciseCapture(body);
        }
        if (reader.starts_with("tool ")) {
            return exerciseTool(std::string(reader.substr(5)), body);
        }
        if (reader == "bindings") {
            return exerciseBindings(body);
        }
        return FuzzOutcome::rejected;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "agent input: unexpected exception: %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
