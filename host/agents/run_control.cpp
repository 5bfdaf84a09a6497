#include "host/agents/run_control.h"

#include "host/agents/agent_hub.h"
#include "host/agents/run_start.h"
#include "host/machine/shell_reply.h"
#include "host/machine/terminal_hub.h"
#include "host/machine/tmux.h"

namespace lw {

namespace {

using namespace std::chrono_literals;

constexpr auto tmuxTimeout = 30s;

Reply runNotFoundReply()
{
    return ReplyCase::Error{std::string(runSentence::runNotFound)};
}

} // namespace

std::string reviewCommentsText(const std::vector<ReviewComment>& comments)
{
    std::string text = "Review comments:\n";
    for (std::size_t i = 0; i < comments.size(); ++i) {
        const ReviewComment& comment = comments[i];
        text += i == 0 ? "- " : "\n- ";
        text += comment.path;
        if (comment.line) {
            text += ":" + std::to_string(*comment.line);
        }
        text += ": " + comment.text;
    }
    return text;
}

std::optional<std::string> hostSessionOf(const std::optional<std::string>& tmuxTarget)
{
    if (!tmuxTarget || !tmuxTarget->starts_with(runSessionPrefix)) {
        return std::nullopt;
    }
    return tmuxTarget->substr(0, tmuxTarget->find(':'));
}

Reply LocalAgentHub::message(const std::string& runId, const std::string& text,
                             const std::vector<Attachment>& attachments)
{
    const auto run = m_queue.sync([&] { return runByID(runId); });
    if (!run) {
        return runNotFoundReply();
    }
    std::string message = text;
    if (!attachments.empty()) {
        std::string refusal;
        const auto paths = saveAttachmentsIn(attachments, run->path, refusal);
        if (!refusal.empty()) {
            return ReplyCase::Error{std::move(refusal)};
        }
        message = withAttachmentLines(text, paths, !text.empty());
    }
    if (run->tmux) {
        return TmuxCommands().sendKeys(*run->tmux, message, true);
    }
    // No pane to type into: the agent resumes its own session with the message as its prompt. The
    // pane scan links the new pane to the run on a later pass; nothing waits for it here.
    return startInTmux(resumeSession(run->id), run->path,
                       agentCommand(run->agent, run->id, std::nullopt, message));
}

Reply LocalAgentHub::interrupt(const std::string& runId)
{
    const auto target = m_queue.sync([&] { return tmuxTarget(runId); });
    if (!target) {
        return ReplyCase::Error{std::string(runNotInTerminal)};
    }
    const auto exact = Tmux::paneTarget(*target);
    if (!exact) {
        return ReplyCase::Error{std::string(Tmux::refusedTargetSentence(*target))};
    }
    // The key's name, so tmux sends the Escape key itself.
    return Shell::reply(
        m_options.runner("tmux", {"send-keys", "-t", *exact, "Escape"}, tmuxTimeout, Shell::Options{}));
}

Reply LocalAgentHub::reviewComments(const std::string& runId, const std::vector<ReviewComment>& comments)
{
    return message(runId, reviewCommentsText(comments), {});
}

void LocalAgentHub::typeCheckCommand(const Reply& reply, const std::string& command,
                                     std::weak_ptr<TerminalHub> terminals)
{
    const auto* channel = std::get_if<ReplyCase::Channel>(&reply);
    if (!channel) {
        return;
    }
    const std::string line = command + std::string(checkCommandEnd);
    // The shell needs a moment to start before it reads what is typed. Held weakly: once the phone
    // has gone, its terminals are closed and nothing is typed.
    Queue::global().after(m_options.checkDelay,
                          [terminals = std::move(terminals), n = channel->_0, bytes = Data(line.begin(), line.end())] {
                              if (const auto hub = terminals.lock()) {
                                  hub->write(n, bytes);
                              }
                          });
}

Reply LocalAgentHub::runDiff(const std::string& runId)
{
    const auto run = m_queue.sync([&] { return runByID(runId); });
    if (!run) {
        return runNotFoundReply();
    }
    return ReplyCase::Diff{m_git.diff(run->path)};
}

Reply LocalAgentHub::discard(const std::string& runId)
{
    const auto run = m_queue.sync([&] { return runByID(runId); });
    if (!run) {
        return runNotFoundReply();
    }
    // Only a session the host started, and exactly that one: a plain "-t lwk-fix" would end
    // "lwk-fix-the-login", another run, once this run's own session had gone.
    if (const auto session = hostSessionOf(run->tmux)) {
        (void)m_options.runner("tmux", {"kill-session", "-t", Tmux::sessionTarget(*session)}, tmuxTimeout,
                               Shell::Options{});
    }
    return m_git.discardWorktree(run->path);
}

} // namespace lw
