// The small values calls carry: what a terminal shows, the answer to an agent's
// request and a review note. Their JSON forms from hand-written texts, the
// reader's edge cases and their equality.
#include "kit/model/enum_text.h"
#include "kit/wire/call_payload.h"
#include "kit/wire/json_coding.h"
#include "tests/support/json_match.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using test::sameJson;

template <class T>
struct PayloadCase
{
    const char* name;
    std::string text;
    std::optional<T> expected; // nullopt: must fail
    json::ErrorKind error = json::ErrorKind::typeMismatch;
    std::string path = {};
};

template <class T>
void checkReading(const std::vector<PayloadCase<T>>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const T value = json::decode<T>(c.text);
            ASSERT_TRUE(c.expected.has_value()) << "read although it should fail";
            EXPECT_TRUE(value == *c.expected);
            // Whatever was read writes back as an equal value.
            EXPECT_TRUE(json::decode<T>(json::encode(value)) == value);
        } catch (const json::DecodingError& e) {
            ASSERT_FALSE(c.expected.has_value()) << e.what();
            EXPECT_EQ(e.kind, c.error) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
        }
    }
}

TEST(WirePayload, TerminalTargetJson)
{
    using TT = TerminalTargetCase;
    EXPECT_TRUE(sameJson(json::encode(TerminalTarget{TT::Shell{"~/src"}}), R"({"shell":{"path":"~\/src"}})"));
    EXPECT_EQ(json::encode(TerminalTarget{TT::Shell{"~/src"}}), R"({"shell":{"path":"~\/src"}})");
    EXPECT_TRUE(sameJson(json::encode(TerminalTarget{TT::Shell{}}), R"({"shell":{}})"));
    EXPECT_TRUE(sameJson(json::encode(TerminalTarget{TT::Tmux{"build", "2"}}),
                         R"({"tmux":{"session":"build","window":"2"}})"));
    EXPECT_TRUE(sameJson(json::encode(TerminalTarget{TT::Run{"a1b2c3"}}), R"({"run":{"id":"a1b2c3"}})"));

    checkReading<TerminalTarget>({
        {"shell with a path", R"({"shell":{"path":"~\/src"}})", TT::Shell{"~/src"}},
        {"shell with path null", R"({"shell":{"path":null}})", TT::Shell{}},
        {"shell and an unknown member", R"({"shell":{},"pane":{}})", TT::Shell{}},
        {"shell and tmux", R"({"shell":{},"tmux":{"session":"a"}})", {}, json::ErrorKind::typeMismatch, ""},
        {"no case", R"({"window":{}})", {}, json::ErrorKind::typeMismatch, ""},
        {"tmux without session",
         R"({"tmux":{"window":"1"}})",
         {},
         json::ErrorKind::keyNotFound,
         "tmux.session"},
        {"tmux with session alone", R"({"tmux":{"session":"a"}})", TT::Tmux{"a", {}}},
        {"window as a number",
         R"({"tmux":{"session":"a","window":2}})",
         {},
         json::ErrorKind::typeMismatch,
         "tmux.window"},
        {"run without id", R"({"run":{}})", {}, json::ErrorKind::keyNotFound, "run.id"},
        {"case value not an object", R"({"run":"a1"})", {}, json::ErrorKind::typeMismatch, "run"},
    });
}

TEST(WirePayload, DecisionJson)
{
    using C = Decision::Choice;
    EXPECT_TRUE(sameJson(json::encode(Decision{C::deny, "Not on main", {}}),
                         R"({"choice":"deny","note":"Not on main"})"));
    EXPECT_TRUE(sameJson(json::encode(Decision{C::answer, {}, "Use v2"}),
                         R"({"choice":"answer","answer":"Use v2"})"));
    EXPECT_TRUE(sameJson(json::encode(Decision{C::allowAlways, {}, {}}), R"({"choice":"allowAlways"})"));

    checkReading<Decision>({
        {"choice alone", R"({"choice":"allow"})", Decision{C::allow, {}, {}}},
        {"all three", R"({"choice":"allow","note":"n","answer":"a"})", Decision{C::allow, "n", "a"}},
        {"null note", R"({"choice":"deny","note":null})", Decision{C::deny, {}, {}}},
        {"choice with a capital letter",
         R"({"choice":"Allow"})",
         {},
         json::ErrorKind::dataCorrupted,
         "choice"},
        {"no choice", R"({"note":"n"})", {}, json::ErrorKind::keyNotFound, "choice"},
        {"choice null", R"({"choice":null})", {}, json::ErrorKind::valueNotFound, "choice"},
    });

    EXPECT_EQ(fromRawValue<C>("allowAlways"), C::allowAlways);
    EXPECT_EQ(fromRawValue<C>("AllowAlways"), std::nullopt);
    EXPECT_EQ(rawValue(C::answer), "answer");
}

TEST(WirePayload, ReviewCommentJson)
{
    EXPECT_TRUE(sameJson(json::encode(ReviewComment{"src/app.ts", 42, "Rename"}),
                         R"({"path":"src\/app.ts","line":42,"text":"Rename"})"));
    EXPECT_TRUE(sameJson(json::encode(ReviewComment{"a", {}, "b"}), R"({"path":"a","text":"b"})"));

    checkReading<ReviewComment>({
        {"line 0", R"({"path":"a","line":0,"text":"b"})", ReviewComment{"a", 0, "b"}},
        {"negative line", R"({"path":"a","line":-3,"text":"b"})", ReviewComment{"a", -3, "b"}},
        {"line null", R"({"path":"a","line":null,"text":"b"})", ReviewComment{"a", {}, "b"}},
        {"empty texts", R"({"path":"","text":""})", ReviewComment{"", {}, ""}},
        {"line as text", R"({"path":"a","line":"4","text":"b"})", {}, json::ErrorKind::typeMismatch, "line"},
        {"line with a fraction",
         R"({"path":"a","line":4.5,"text":"b"})",
         {},
         json::ErrorKind::dataCorrupted,
         "line"},
        {"no text", R"({"path":"a"})", {}, json::ErrorKind::keyNotFound, "text"},
        {"path null", R"({"path":null,"text":"b"})", {}, json::ErrorKind::valueNotFound, "path"},
    });
}

TEST(WirePayload, Equality)
{
    using TT = TerminalTargetCase;
    using C = Decision::Choice;
    const TerminalTarget shell = TT::Shell{};
    const TerminalTarget home = TT::Shell{"~"};
    const TerminalTarget session = TT::Tmux{"a", {}};
    const TerminalTarget window0 = TT::Tmux{"a", "0"};
    const TerminalTarget run = TT::Run{"a"};
    EXPECT_FALSE(shell == home);
    EXPECT_FALSE(session == window0);
    EXPECT_TRUE(window0 == TerminalTarget{window0});
    EXPECT_FALSE(run == session);
    EXPECT_FALSE((Decision{C::deny, "a", {}} == Decision{C::deny, "b", {}}));
    EXPECT_FALSE((Decision{C::deny, "", {}} == Decision{C::deny, {}, {}}));
    EXPECT_TRUE((ReviewComment{"caf\xC3\xA9", 1, "x"} == ReviewComment{"cafe\xCC\x81", 1, "x"}));
    EXPECT_FALSE((ReviewComment{"a", 0, "x"} == ReviewComment{"a", {}, "x"}));
}

} // namespace
} // namespace lw
