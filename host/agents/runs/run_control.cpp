#include "host/agents/runs/run_control.h"

#include "host/agents/runs/agent_hub.h"
#include "host/agents/runs/run_start.h"
#include "host/machine/shell_reply.h"
#include "host/machine/terminal_hub.h"
#include "host/machine/tmux.h"
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace lw {

namespace {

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

std::set<std::string> readDiscardedRuns(const std::filesystem::path& file)
{
    std::set<std::string> ids;
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return ids;
    }
    std::string text;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        if (end > at) {
            ids.emplace(text, at, end - at);
        }
        at = end + 1;
    }
    return ids;
}

std::optional<std::string> saveDiscardedRuns(const std::filesystem::path& file, const std::set<std::string>& ids)
{
    std::string text;
    for (const std::string& id : ids) {
        if (id.find_first_of("\r\n") == std::string::npos) {
            text += id + "\n";
        }
    }
    try {
        writeFileAtomically(file, text, 0600);
        return std::nullopt;
    } catch (const FileError& error) {
        return error.code().message();
    }
}

namespace {

// Said where the host's own failures go: the runs may come back after a restart.
void sayDiscardedNotKept(const std::filesystem::path& file, const std::string& reason)
{
    std::fprintf(stderr,
                 "Lanternwick: Couldn't keep the list of discarded runs (they may be listed again after a "
                 "restart): Couldn't write %s: %s.\n",
                 file.c_str(), reason.c_str());
}

} // namespace

bool writeDiscardedRuns(const std::filesystem::path& file, const std::set<std::string>& ids)
{
    const auto failure = saveDiscardedRuns(file, ids);
    if (failure) {
        sayDiscardedNotKept(file, *failure);
    }
    return !failure;
}

std::optional<std::string> LocalAgentHub::keepDiscarded(bool retry)
{
    const auto failure = saveDiscardedRuns(discardedRunsFile(), m_discarded);
    if (failure && !retry) {
        sayDiscardedNotKept(discardedRunsFile(), *failure);
    }
    m_discardedUnsaved = failure.has_value();
    if (m_discardedUnsaved && !m_discardedRetrying) {
        // Tried again later even when nothing else is discarded, so the list reaches the disk
        // once there is room, before a restart would list the runs again.
        m_discardedRetrying = true;
        m_queue.after(m_options.discardedRetry, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->m_discardedRetrying = false;
                if (self->m_discardedUnsaved) {
                    (void)self->keepDiscarded(true);
                }
            }
        });
    }
    return failure;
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
        std::string refusal;
        const auto pane = ownPane(runId, refusal);
        if (!pane) {
            return ReplyCase::Error{std::move(refusal)};
        }
        return TmuxCommands().sendKeysToPane(*pane, message, true);
    }
    // No pane to type into. An agent that may still be running this session is left alone: a
    // second agent on its log would write it beside the first.
    const bool live = m_queue.sync([&] { return agentMayLive(runId); });
    if (live) {
        return ReplyCase::Error{std::string(runSentence::agentUnreachable)};
    }
    // Its agent has ended: the agent resumes its own session with the message as its prompt, in a
    // session of its own (a session left from an earlier resume keeps its name). The session is
    // the run's from now on; the pane scan finds its pane on a later pass.
    const auto command = agentCommand(run->agent, run->id, std::nullopt, message);
    std::string session = resumeSession(run->id);
    double since = m_options.now().seconds;
    Reply started = startInTmux(session, run->path, command);
    for (int suffix = 2; suffix <= maxSessionSuffix && sessionNameTaken(started); ++suffix) {
        session = resumeSession(run->id) + "-" + std::to_string(suffix);
        since = m_options.now().seconds;
        started = startInTmux(session, run->path, command);
    }
    if (std::holds_alternative<ReplyCase::Ok>(started)) {
        m_queue.sync([&] { bindSession(run->id, session, since); });
    }
    return started;
}

Reply LocalAgentHub::interrupt(const std::string& runId)
{
    std::string refusal;
    const auto pane = ownPane(runId, refusal);
    if (!pane) {
        return ReplyCase::Error{std::move(refusal)};
    }
    // The key's name, so tmux sends the Escape key itself.
    return Shell::reply(
        m_options.runner("tmux", Tmux::withOptions({"send-keys", "-t", *pane, "Escape"}), runTmuxTimeout,
                         Shell::Options{}));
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
    struct Looked
    {
        std::optional<Run> run;
        std::optional<std::string> session;
    };
    const auto looked = m_queue.sync([&] {
        Looked l{runByID(runId), std::nullopt};
        if (const auto bound = m_bound.find(runId); bound != m_bound.end()) {
            l.session = bound->second.session;
        }
        return l;
    });
    if (!looked.run) {
        return runNotFoundReply();
    }
    // Only the session the host started for this very run, and exactly that one: a session the
    // run merely seemed to be in may hold the user's own work, and a plain "-t lwk-fix" would end
    // "lwk-fix-the-login", another run, once this run's own session had gone.
    if (looked.session && !looked.session->empty()) {
        (void)m_options.runner("tmux", Tmux::withOptions({"kill-session", "-t", Tmux::sessionTarget(*looked.session)}),
                               runTmuxTimeout, Shell::Options{});
    }
    Reply reply = m_git.discardWorktree(looked.run->path);
    if (std::holds_alternative<ReplyCase::Ok>(reply)) {
        // Its folder and branch are gone: the run leaves the list, and later calls on it find no
        // run instead of running git or a terminal where nothing is left.
        const auto notKept = m_queue.sync([&] {
            m_discarded.insert(runId);
            // Kept for good: its log stays, and a restart would list the run again. A list that
            // cannot be written is tried again, and the answer says the discard may not last.
            auto failure = keepDiscarded(false);
            m_bound.erase(runId);
            if (m_runs.erase(runId) > 0) {
                auto sorted = sortedRunsHere();
                publish(sorted);
                if (m_onChange) {
                    m_onChange(std::move(sorted));
                }
            }
            return failure;
        });
        if (notKept) {
            return ReplyCase::Error{std::string(discardNotKept) + *notKept + std::string(discardNotKeptEnd)};
        }
    }
    return reply;
}

} // namespace lw
