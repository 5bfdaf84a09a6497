#include "host/agents/runs/hook_holds_fuzz.h"

#include "host/agents/runs/agent_pending.h"
#include "host/agents/runs/hook_holds.h"
#include "host/agents/hooks/hook_server.h"
#include "kit/wire/json_coding.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

namespace lw {

namespace {

FuzzOutcome fail(const char* what)
{
    std::fprintf(stderr, "hook_hold: %s\n", what);
    return FuzzOutcome::broken;
}

// The message an answer line carries, or "" when it carries none.
std::string carried(const nlohmann::json& line, std::string_view event)
{
    const auto& out = line.at("hookSpecificOutput");
    if (event == "PreToolUse") {
        return out.value("permissionDecisionReason", std::string());
    }
    return out.at("decision").value("message", std::string());
}

} // namespace

FuzzOutcome exerciseHookHold(std::span<const std::uint8_t> received)
{
    try {
        const std::string_view bytes(reinterpret_cast<const char*>(received.data()), received.size());
        const std::optional<HookRequest> request = readHookRequest(bytes);
        if (!request || hookEffect(request->event) != HookEffect::hold) {
            return FuzzOutcome::rejected;
        }
        const HookCall call = readHookCall(request->payload);
        const auto session = request->payload.find("session_id");
        const bool sessionText = session != request->payload.end() && session->is_string();
        if (call.session != (sessionText ? session->get<std::string>() : std::string())) {
            return fail("the session is not the payload's");
        }
        const auto tool = request->payload.find("tool_name");
        if (tool != request->payload.end() && tool->is_string() ? call.tool != tool->get<std::string>()
                                                               : call.tool != "Tool") {
            return fail("the tool is not the payload's");
        }
        if (!call.input.is_object()) {
            return fail("the input is not an object");
        }

        const Pending pending = pendingFromHook("hook-0123ABCD", call.tool, call.input, nullptr, "/home/a", Date{});
        const std::string wire = json::encode(pending);
        if (json::encode(json::decode<Pending>(wire)) != wire) {
            return fail("the request does not cross the wire unchanged");
        }

        // The answer lines carry the phone's text whatever it holds (the tool name stands in).
        const std::string text = json::decode<Pending>(wire).tool.value_or("");
        for (const auto choice : {Decision::Choice::allow, Decision::Choice::allowAlways, Decision::Choice::deny,
                                  Decision::Choice::answer}) {
            const Decision decision{choice, text, text};
            const std::string line = hookAnswerLine(request->event, decision);
            if (line.find_first_of("\n\r") != std::string::npos) {
                return fail("an answer line is not one line");
            }
            const auto parsed = nlohmann::json::parse(line);
            const std::string message = carried(parsed, request->event);
            const bool refusal = choice == Decision::Choice::deny || choice == Decision::Choice::answer;
            if (refusal != !message.empty() || (refusal && !message.ends_with(text))) {
                return fail("an answer line does not carry the phone's text");
            }
        }
        return FuzzOutcome::decoded;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hook_hold: unexpected exception: %s\n", error.what());
        return FuzzOutcome::broken;
    }
}

} // namespace lw
