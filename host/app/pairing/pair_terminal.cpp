#include "host/app/pairing/pair_terminal.h"

#include "host/app/pairing/expiry_text.h"
#include "host/app/pairing/pair_lines.h"
#include "host/app/pairing/pair_view.h"
#include "host/app/pairing/qr_code.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace lw {
namespace {

using namespace std::chrono_literals;

volatile std::sig_atomic_t g_interrupted = 0;

void noteInterrupt(int)
{
    g_interrupted = 1;
}

constexpr const char* lostSentence = "Lost the connection to the running Lanternwick.";
constexpr const char* unreadableSentence = "The running Lanternwick sent an answer this version can't read.";

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

class Session
{
public:
    Session(int fd, const PairTerminalOptions& options) : m_fd(fd), m_options(options) {}
    ~Session() { ::close(m_fd); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    PairOutcome run()
    {
        if (!writeAll(m_fd, "pair\n")) {
            return fail(lostSentence);
        }
        for (;;) {
            if (g_interrupted) {
                endCountdown();
                return PairOutcome::interrupted;
            }
            const int timeout = m_expires && m_options.terminal ? untilNextSecond() : -1;
            pollfd watched = {m_fd, POLLIN, 0};
            timespec wait = {timeout / 1000, (timeout % 1000) * 1000000L};
            const int ready = ::ppoll(&watched, 1, timeout < 0 ? nullptr : &wait, m_options.waitMask);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(lostSentence);
            }
            if (ready == 0) {
                showCountdown();
                continue;
            }
            char buffer[1024];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return fail(lostSentence);
            }
            m_input.append(buffer, static_cast<std::size_t>(got));
            while (true) {
                const auto end = m_input.find('\n');
                if (end == std::string::npos) {
                    if (m_input.size() > maxPairLineSize) {
                        return fail(unreadableSentence);
                    }
                    break;
                }
                const auto line = readPairLine(std::string_view(m_input).substr(0, end));
                m_input.erase(0, end + 1);
                if (!line) {
                    return fail(unreadableSentence);
                }
                if (const auto outcome = handle(*line)) {
                    return *outcome;
                }
            }
        }
    }

private:
    std::optional<PairOutcome> handle(const PairLine& line)
    {
        if (const auto* invite = std::get_if<pairline::Invite>(&line)) {
            if (m_expires) {
                return fail(unreadableSentence);
            }
            showInvite(*invite);
            return std::nullopt;
        }
        if (!m_expires && !std::holds_alternative<pairline::Error>(line)) {
            return fail(unreadableSentence);
        }
        if (std::holds_alternative<pairline::Paired>(line)) {
            endCountdown();
            print(std::string(pairtext::paired) + "\n");
            return PairOutcome::paired;
        }
        if (std::holds_alternative<pairline::Expired>(line)) {
            endCountdown();
            print("Expired\n");
            return PairOutcome::expired;
        }
        return fail(std::get<pairline::Error>(line).sentence);
    }

    void showInvite(const pairline::Invite& invite)
    {
        // Counted on the steady clock, as the host counts the code's life: setting the wall clock
        // neither shortens nor stretches it. The host says "expired" when it refuses the code sooner.
        m_expires = std::chrono::steady_clock::now() + std::chrono::milliseconds(invite.millisecondsLeft);
        std::string text = std::string(pairtext::title) + "\n" + std::string(pairtext::intro) + "\n\n";
        if (const auto matrix = qrMatrix(invite.url)) {
            text += renderQrText(*matrix, m_options.terminal);
        }
        text += "\n" + invite.url + "\n\n";
        print(text);
        showCountdown();
        if (!m_options.terminal) {
            print("\n");
        }
    }

    void showCountdown()
    {
        const std::string text = expiryText(*m_expires - std::chrono::steady_clock::now());
        if (m_options.terminal) {
            // Back to the line's start, the text, then clear what a longer text left behind.
            print("\r" + text + "\x1b[K");
            m_countdownShown = true;
        } else if (!m_countdownShown) {
            print(text);
            m_countdownShown = true;
        }
    }

    // Ends the countdown's line before the next text.
    void endCountdown()
    {
        if (m_countdownShown && m_options.terminal) {
            print("\n");
        }
        m_countdownShown = false;
    }

    // Milliseconds until the countdown's text changes (its whole seconds tick down).
    int untilNextSecond() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *m_expires - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return 1000;
        }
        return static_cast<int>(left.count() % 1000) + 1;
    }

    PairOutcome fail(const std::string& why)
    {
        endCountdown();
        std::fflush(m_options.out);
        std::fprintf(m_options.err, "%s\n", why.c_str());
        std::fflush(m_options.err);
        return PairOutcome::failed;
    }

    void print(const std::string& text)
    {
        std::fputs(text.c_str(), m_options.out);
        std::fflush(m_options.out);
    }

    const int m_fd;
    const PairTerminalOptions& m_options;
    std::string m_input;
    std::optional<std::chrono::steady_clock::time_point> m_expires;
    bool m_countdownShown = false;
};

} // namespace

int pairExitStatus(PairOutcome outcome)
{
    switch (outcome) {
    case PairOutcome::paired:
        return 0;
    case PairOutcome::expired:
    case PairOutcome::failed:
        return 1;
    case PairOutcome::interrupted:
        return 130;
    }
    return 1;
}

void installPairSignalHandlers()
{
    struct sigaction action = {};
    action.sa_handler = noteInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

PairOutcome runPairTerminal(int fd, const PairTerminalOptions& options)
{
    Session session(fd, options);
    return session.run();
}

} // namespace lw
