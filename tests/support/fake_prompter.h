#pragma once

// A pairing prompter for tests: records every question and dismissal and lets the test click.

#include "host/server/pairing_prompt.h"
#include "tests/support/watched.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace lw::test {

class FakePrompter : public PairingPrompter
{
public:
    struct Shown
    {
        PromptText text;
        std::function<void(bool)> answered;
    };
    struct Seen
    {
        std::vector<Shown> shown;
        int dismissed = 0;
    };

    // When set, the prompter answers this at once, from inside show().
    explicit FakePrompter(std::optional<bool> answerAtOnce = std::nullopt) : m_answerAtOnce(answerAtOnce) {}

    void show(const PromptText& text, std::function<void(bool)> answered) override
    {
        m_seen.update([&](Seen& s) { s.shown.push_back({text, answered}); });
        if (m_answerAtOnce) {
            answered(*m_answerAtOnce);
        }
    }

    void dismiss() override
    {
        m_seen.update([](Seen& s) { ++s.dismissed; });
    }

    Seen seen() const { return m_seen.get(); }

    bool waitShown(std::size_t count) const
    {
        return m_seen.waitFor([count](const Seen& s) { return s.shown.size() >= count; });
    }

    // Clicks a button of question `index` (true: "Allow"), from the test's thread.
    void click(std::size_t index, bool allowed) const
    {
        const Seen s = m_seen.get();
        s.shown.at(index).answered(allowed);
    }

private:
    const std::optional<bool> m_answerAtOnce;
    Watched<Seen> m_seen;
};

} // namespace lw::test
