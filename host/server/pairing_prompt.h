#pragma once

// Asking the user at this computer whether a phone on the local network may pair. The phone
// brought no invite, so the user compares the six-digit code both screens show and allows or
// refuses the device. One question at a time: a request that arrives while one is open is
// refused at once. An unanswered question is refused after 90 s. Every answer (a time-out
// included) is written to the audit log as "pair-allowed" or "pair-declined".
//
// The window itself belongs to the app (a non-modal message box); the core only knows the
// PairingPrompter interface below, so tests and headless runs use doubles.
//
// Thread-safety: confirm() may be called from any thread; it posts to the main queue and
// returns. Everything else (the open flag, the time-out, the audit line and the answer) runs
// on the main queue. setPrompter() and isOpen() are for the main queue only.

#include "host/server/audit_log.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lw {

// What the question shows, as plain text (a device picks its own name).
struct PromptText
{
    std::string message;       // "Allow “<device>” to control this Mac?"
    std::string informative;   // the code in two groups of three, and what the device will see
    std::string allowButton;   // "Allow", the default button
    std::string declineButton; // "Don't Allow", also what Escape presses

    bool operator==(const PromptText&) const = default;
};

// The longest device name the question shows, in characters. Names come from anyone on the
// local network; a page-long name would push the code off the question.
inline constexpr std::size_t promptNameCharacters = 64;

// The device name as the question shows it: invalid bytes replaced, control characters, line
// and paragraph separators and bidirectional controls shown as spaces, cut to 64 characters
// of which the last is "…" when the name was longer.
// Anyone on the network picks the name, and line breaks or reordered text would let it dress
// itself up as a different question or code. The stored name is not changed.
std::string promptDeviceName(std::string_view name);

// "iPad" when the platform, lower-cased, contains "ipad", else "iPhone".
std::string_view promptDeviceWord(std::string_view platform);

// The texts of the question for a device, its platform and the six-digit code.
PromptText pairingPromptText(std::string_view deviceName, std::string_view platform, std::string_view code);

// Shows the question on screen. Implemented by the app and by test doubles.
class PairingPrompter
{
public:
    virtual ~PairingPrompter() = default;

    // Puts the question on screen and returns at once. `answered` is called with true for
    // "Allow", false for "Don't Allow" or Escape; it may be called from any thread, more than
    // once or never: only the first answer of an open question counts. Called on the main queue.
    virtual void show(const PromptText& text, std::function<void(bool allowed)> answered) = 0;

    // Takes the question off screen without an answer (it timed out). Called on the main queue.
    virtual void dismiss() = 0;
};

class PairingPrompt
{
public:
    using Reply = std::function<void(bool allowed)>;

    // How long the user has to answer; long enough to fetch the phone and compare the codes.
    static constexpr std::chrono::seconds defaultTimeout{90};

    explicit PairingPrompt(AuditLog audit, std::chrono::steady_clock::duration timeout = defaultTimeout);
    ~PairingPrompt();
    PairingPrompt(const PairingPrompt&) = delete;
    PairingPrompt& operator=(const PairingPrompt&) = delete;

    // The window to ask through. Without one, every request is refused at once with no audit
    // line: nobody could have seen it. Main queue.
    void setPrompter(std::shared_ptr<PairingPrompter> prompter);

    // Asks about one device; `reply` gets the answer exactly once, on the main queue. A request
    // while a question is open is refused at once without an audit line. Any thread.
    void confirm(std::string deviceName, std::string platform, std::string code, Reply reply);

    // True while a question is open. Main queue.
    bool isOpen() const;

    struct State; // opaque; shared with the work posted to the main queue

private:
    std::shared_ptr<State> m_state;
};

} // namespace lw
