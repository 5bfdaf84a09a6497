#include "host/server/pairing_prompt.h"

#include "platform/dispatch.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

namespace lw {

namespace {

constexpr std::string_view auditDetail = "code compared on both screens";

// Code points that change how the text around them is laid out rather than showing a glyph:
// controls (C0, DEL, C1), the line and paragraph separators, and the bidirectional marks,
// embeddings, overrides and isolates.
bool isLayoutControl(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
           c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Length of the well-formed UTF-8 sequence that starts with `lead`.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    return 2;
}

char32_t decode(std::string_view sequence)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(sequence[i]));
    };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
        return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
        return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
               (byte(3) & 0x3F);
    }
}

} // namespace

std::string promptDeviceName(std::string_view name)
{
    const std::string valid = toValidUtf8(name);
    std::string shown;
    shown.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t length =
            std::min(sequenceLength(static_cast<unsigned char>(valid[i])), valid.size() - i);
        const std::string_view sequence(valid.data() + i, length);
        if (isLayoutControl(decode(sequence))) {
            shown += ' ';
        } else {
            shown += sequence;
        }
        i += length;
    }
    if (characterCount(shown) <= promptNameCharacters) {
        return shown;
    }
    // A cut name must not read as the whole one: it ends with "…", within the limit.
    return prefixCharacters(shown, promptNameCharacters - 1) + "\u2026";
}

std::string_view promptDeviceWord(std::string_view platform)
{
    std::string lower(platform);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("ipad") != std::string::npos ? "iPad" : "iPhone";
}

PromptText pairingPromptText(std::string_view deviceName, std::string_view platform, std::string_view code)
{
    const std::string_view first = code.substr(0, 3);
    const std::string_view last =
        code.size() > 3 ? code.substr(std::max<std::size_t>(3, code.size() - 3)) : "";
    PromptText text;
    text.message = "Allow \u201C" + promptDeviceName(deviceName) + "\u201D to control this Mac?";
    text.informative =
        "Check that the " + std::string(promptDeviceWord(platform)) + " shows the same code:\n\n" +
        std::string(first) + " " + std::string(last) +
        "\n\nIt will see this Mac's activity, terminals and agents. You can remove it any time "
        "in Settings \u203A Devices.";
    text.allowButton = "Allow";
    text.declineButton = "Don't Allow";
    return text;
}

struct PairingPrompt::State : std::enable_shared_from_this<PairingPrompt::State>
{
    State(AuditLog auditLog, std::chrono::steady_clock::duration limit)
        : audit(std::move(auditLog)), timeout(limit)
    {
    }

    // The kit waits for exactly one answer per request; a question still open when the prompt
    // goes away is refused (nobody answered it, so no line is written).
    ~State()
    {
        if (open) {
            Queue::main().async([reply = std::move(open->reply)] { reply(false); });
        }
    }

    // The question on screen, if any.
    struct Open
    {
        std::uint64_t number = 0;
        std::string deviceName;
        Reply reply;
    };

    // Main queue only, from here on.
    void ask(std::string deviceName, std::string platform, std::string code, Reply reply)
    {
        if (open || !prompter) {
            // A second phone cannot queue behind the first: the user answers one question at a
            // time, and a queue would let anyone on the network keep a question on screen for
            // ever. No line is written: nobody was asked.
            reply(false);
            return;
        }
        const std::uint64_t number = ++lastNumber;
        open = Open{number, deviceName, std::move(reply)};
        const std::weak_ptr<State> weak = weak_from_this();
        const std::shared_ptr<PairingPrompter> shown = prompter;
        shown->show(pairingPromptText(deviceName, platform, code), [weak, number](bool allowed) {
            Queue::main().async([weak, number, allowed] {
                if (const auto state = weak.lock()) {
                    state->finish(number, allowed, false);
                }
            });
        });
        Queue::main().after(timeout, [weak, number] {
            if (const auto state = weak.lock()) {
                state->finish(number, false, true);
            }
        });
    }

    // The first answer or time-out of question `number` counts; a click and a time-out that
    // land in the same turn give one answer and one line.
    void finish(std::uint64_t number, bool allowed, bool timedOut)
    {
        if (!open || open->number != number) {
            return;
        }
        Open answered = std::move(*open);
        open.reset();
        if (timedOut && prompter) {
            prompter->dismiss();
        }
        audit.audit(allowed ? "pair-allowed" : "pair-declined", answered.deviceName, auditDetail);
        answered.reply(allowed);
    }

    const AuditLog audit;
    const std::chrono::steady_clock::duration timeout;
    std::shared_ptr<PairingPrompter> prompter;
    std::optional<Open> open;
    std::uint64_t lastNumber = 0;
};

PairingPrompt::PairingPrompt(AuditLog audit, std::chrono::steady_clock::duration timeout)
    : m_state(std::make_shared<State>(std::move(audit), timeout))
{
}

PairingPrompt::~PairingPrompt() = default;

void PairingPrompt::setPrompter(std::shared_ptr<PairingPrompter> prompter)
{
    m_state->prompter = std::move(prompter);
}

void PairingPrompt::confirm(std::string deviceName, std::string platform, std::string code, Reply reply)
{
    // The posted work holds the state strongly: the kit waits for exactly one answer, which
    // must come even when the server that asked is going away.
    Queue::main().async([state = m_state, deviceName = std::move(deviceName), platform = std::move(platform),
                         code = std::move(code), reply = std::move(reply)]() mutable {
        state->ask(std::move(deviceName), std::move(platform), std::move(code), std::move(reply));
    });
}

bool PairingPrompt::isOpen() const
{
    return m_state->open.has_value();
}

} // namespace lw
