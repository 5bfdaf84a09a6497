#pragma once
// The small values the phone's calls carry and the host hands on unchanged: what a
// new terminal shows, the answer to an agent's open request, and a review note.
// Nothing here checks contents (empty texts, any line number and any mix of
// choice, note and answer are valid); the subsystem that receives them decides
// what they mean. Plain values: any thread may copy, compare and code them.

#include "kit/model/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lw {

// What a new terminal shows. Every value is labelled, so no `_0` key occurs.
struct TerminalTargetCase
{
    // A shell in the folder `path`; the home folder without one.
    struct Shell
    {
        static constexpr std::string_view wire = "shell";
        std::optional<std::string> path;
    };
    // The tmux session `session`, or one window of it (a name or index, as text).
    struct Tmux
    {
        static constexpr std::string_view wire = "tmux";
        std::string session;
        std::optional<std::string> window;
    };
    // The tmux session the coding-agent run with this id runs in.
    struct Run
    {
        static constexpr std::string_view wire = "run";
        std::string id;
    };
};
LW_RECORD(TerminalTargetCase::Shell, (path))
LW_RECORD(TerminalTargetCase::Tmux, (session, window))
LW_RECORD(TerminalTargetCase::Run, (id))

using TerminalTarget =
    std::variant<TerminalTargetCase::Shell, TerminalTargetCase::Tmux, TerminalTargetCase::Run>;
LW_TYPE_NAME(TerminalTarget, "TerminalTarget")

// The user's answer to the open permission request or question of a run.
struct Decision
{
    enum class Choice
    {
        allow,
        allowAlways, // also records a standing permission for the project
        deny,
        answer // the reply text is in `answer`
    };
    BOOST_DESCRIBE_NESTED_ENUM(Choice, allow, allowAlways, deny, answer)

    Choice choice = Choice::allow;
    std::optional<std::string> note;   // passed to the agent with a refusal
    std::optional<std::string> answer; // the typed answer to a question
};
LW_RECORD(Decision, (choice, note, answer))
LW_TYPE_NAME(Decision, "Decision")
LW_TYPE_NAME(Decision::Choice, "Decision.Choice")

// One review note on a changed file of a run; without a line it is about the
// whole file.
struct ReviewComment
{
    std::string path;
    std::optional<std::int64_t> line;
    std::string text;
};
LW_RECORD(ReviewComment, (path, line, text))
LW_TYPE_NAME(ReviewComment, "ReviewComment")

} // namespace lw
