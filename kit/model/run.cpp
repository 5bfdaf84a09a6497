#include "kit/model/run.h"

#include "platform/text.h"

namespace lw {

std::string_view displayName(AgentKind kind)
{
    switch (kind) {
    case AgentKind::claude:
        return "Claude";
    case AgentKind::codex:
        return "Codex";
    case AgentKind::gemini:
        return "Gemini";
    case AgentKind::aider:
        return "Aider";
    }
    return {};
}

std::string initial(AgentKind kind)
{
    return prefixCharacters(displayName(kind), 1);
}

} // namespace lw
