#include "kit/wire/json_coding.h"
#include "platform/text.h"
#include "platform/utf8.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>

namespace lw {
namespace {

enum class Shade
{
    light,
    darkGrey
};
BOOST_DESCRIBE_ENUM(Shade, light, darkGrey)

struct Sample
{
    std::string name;
    bool on = false;
    std::int64_t count = 0;
    std::int32_t small = 0;
    std::uint16_t port = 0;
    std::uint64_t big = 0;
    double ratio = 0;
    Date when;
    Data blob;
    std::vector<std::string> tags;
    std::map<std::string, bool> flags;
    Shade shade = Shade::light;
    std::optional<std::string> note;
};
LW_RECORD(Sample, (name, on, count, small, port, big, ratio, when, blob, tags, flags, shade, note))

struct Target
{
    struct Shell
    {
        static constexpr std::string_view wire = "shell";
        std::optional<std::string> path;
    };
    struct Pane
    {
        static constexpr std::string_view wire = "pane";
        std::string _0;
        std::int64_t cols = 0;
    };
    struct Nothing
    {
        static constexpr std::string_view wire = "nothing";
    };
};
LW_RECORD(Target::Shell, (path))
LW_RECORD(Target::Pane, (_0, cols))
LW_RECORD(Target::Nothing, ())
using Choice = std::variant<Target::Shell, Target::Pane, Target::Nothing>;

struct Holder
{
    Choice choice;
    std::vector<Choice> more;
};
LW_RECORD(Holder, (choice, more))

Sample sample()
{
    Sample s;
    s.name = "a/b \"quoted\" é\n";
    s.on = true;
    s.count = -42;
    s.small = 7;
    s.port = 65535;
    s.big = std::numeric_limits<std::uint64_t>::max();
    s.ratio = 0.1;
    s.when = Date{1767225600.123};
    s.blob = {0, 1, 2, 250};
    s.tags = {"x", "y"};
    s.flags = {{"claude", true}, {"codex", false}};
    s.shade = Shade::darkGrey;
    return s;
}

const std::string validSample =
    R"({"name":"n","on":true,"count":1,"small":2,"port":3,"big":4,"ratio":0.5,"when":5,"blob":"AAE=",)"
    R"("tags":[],"flags":{},"shade":"light"})";

std::string withMember(std::string_view member)
{
    std::string text = validSample;
    text.pop_back();
    return text + "," + std::string(member) + "}";
}

std::string without(std::string_view key)
{
    auto j = nlohmann::json::parse(validSample);
    j.erase(std::string(key));
    return j.dump();
}

TEST(JsonCoding, RoundTripsEveryKindOfValue)
{
    const Sample s = sample();
    const std::string text = json::encode(s);
    const Sample back = json::decode<Sample>(text);
    EXPECT_EQ(back, s);
    EXPECT_EQ(back.big, std::numeric_limits<std::uint64_t>::max());
    EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
    EXPECT_NE(text.find(R"("name":"a\/b \"quoted\" é\n")"), std::string::npos) << text;
    EXPECT_EQ(text.find("note"), std::string::npos) << "an absent optional is left out";
}

TEST(JsonCoding, WritesNumbersInTheirShortestForm)
{
    struct Case
    {
        double value;
        std::string_view text;
    };
    const Case cases[] = {{2.0, "2"},      {0.1, "0.1"},       {100.0, "100"},
                          {1e21, "1e+21"}, {5e-324, "5e-324"}, {1767225600.123, "1767225600.123"},
                          {-1.5, "-1.5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Sample s = sample();
        s.ratio = c.value;
        const auto text = json::encode(s);
        EXPECT_NE(text.find(std::string(R"("ratio":)") + std::string(c.text) + ","), std::string::npos)
            << text;
    }
}

TEST(JsonCoding, DoublesAndDatesReadBackExactly)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 5000; ++i) {
        Sample s = sample();
        const std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) {
            continue;
        }
        s.ratio = d;
        s.when = Date{1767225600.0 + static_cast<double>(random() % 100000000) / 1000.0};
        const Sample back = json::decode<Sample>(json::encode(s));
        ASSERT_EQ(std::memcmp(&back.ratio, &s.ratio, sizeof d), 0) << json::encode(s);
        ASSERT_EQ(back.when, s.when);
    }
}

TEST(JsonCoding, NonFiniteNumbersFailTheWholeEncodingWithTheirPath)
{
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        Sample s = sample();
        s.ratio = bad;
        try {
            json::encode(s);
            ADD_FAILURE() << "encoded a non-finite number";
        } catch (const json::EncodingError& e) {
            EXPECT_EQ(e.path, "ratio");
        }
    }
    std::vector<Sample> list{sample(), sample()};
    list[1].when = Date{std::numeric_limits<double>::infinity()};
    try {
        json::encode(list);
        ADD_FAILURE();
    } catch (const json::EncodingError& e) {
        EXPECT_EQ(e.path, "[1].when");
    }
}

struct DecodeCase
{
    const char* name;
    std::string text;
    std::optional<json::ErrorKind> error; // nullopt: reads
    std::string path = {};
};

TEST(JsonCoding, ReadsRecordsStrictly)
{
    const DecodeCase cases[] = {
        {"valid", validSample, {}},
        {"white space and any order", " {\"shade\" : \"light\", " + validSample.substr(1) + " \n", {}},
        {"unknown members ignored", withMember(R"("extra":{"deep":[1,2]})"), {}},
        {"null optional is absent", withMember(R"("note":null)"), {}},
        {"unescaped solidus", withMember(R"("note":"a/b")"), {}},
        {"unicode escape", withMember(R"("note":"\u00e9\ud83d\ude00")"), {}},
        {"whole double into integer", withMember(R"("count":100.0)"), {}},
        {"exponent into integer", withMember(R"("count":1e2)"), {}},
        {"missing required array", without("tags"), json::ErrorKind::keyNotFound, "tags"},
        {"missing required string", without("name"), json::ErrorKind::keyNotFound, "name"},
        {"null required", withMember(R"("name":null)"), json::ErrorKind::valueNotFound, "name"},
        {"number for Boolean", withMember(R"("on":1)"), json::ErrorKind::typeMismatch, "on"},
        {"string for Boolean", withMember(R"("on":"true")"), json::ErrorKind::typeMismatch, "on"},
        {"string for integer", withMember(R"("count":"1")"), json::ErrorKind::typeMismatch, "count"},
        {"fraction into integer", withMember(R"("count":5.5)"), json::ErrorKind::dataCorrupted, "count"},
        {"Int32 overflow", withMember(R"("small":2147483648)"), json::ErrorKind::dataCorrupted, "small"},
        {"UInt16 overflow", withMember(R"("port":65536)"), json::ErrorKind::dataCorrupted, "port"},
        {"negative unsigned", withMember(R"("port":-1)"), json::ErrorKind::dataCorrupted, "port"},
        {"UInt64 overflow", withMember(R"("big":18446744073709551616)"), json::ErrorKind::dataCorrupted,
         "big"},
        {"Int overflow", withMember(R"("count":9223372036854775808)"), json::ErrorKind::dataCorrupted,
         "count"},
        {"huge exponent into integer", withMember(R"("count":1e300)"), json::ErrorKind::dataCorrupted,
         "count"},
        {"invalid Base64", withMember(R"("blob":"AAE")"), json::ErrorKind::dataCorrupted, "blob"},
        {"Base64 outside alphabet", withMember(R"("blob":"AA-=")"), json::ErrorKind::dataCorrupted, "blob"},
        {"unknown enumeration string", withMember(R"("shade":"dark")"), json::ErrorKind::dataCorrupted,
         "shade"},
        {"enumeration in another case", withMember(R"("shade":"Light")"), json::ErrorKind::dataCorrupted,
         "shade"},
        {"null in array", withMember(R"("tags":["a",null])"), json::ErrorKind::valueNotFound, "tags[1]"},
        {"wrong kind in map", withMember(R"("flags":{"a":1})"), json::ErrorKind::typeMismatch, "flags.a"},
        {"second value after the first", validSample + " {}", json::ErrorKind::dataCorrupted},
        {"trailing comma", validSample.substr(0, validSample.size() - 1) + ",}",
         json::ErrorKind::dataCorrupted},
        {"NaN literal", withMember(R"("ratio":NaN)"), json::ErrorKind::dataCorrupted},
        {"number too large for a double", withMember(R"("ratio":1e400)"), json::ErrorKind::dataCorrupted},
        {"comment", "/* x */" + validSample, json::ErrorKind::dataCorrupted},
        {"invalid UTF-8", withMember("\"note\":\"\xff\""), json::ErrorKind::dataCorrupted},
        {"lone surrogate escape", withMember(R"("note":"\ud800")"), json::ErrorKind::dataCorrupted},
        {"array at the top", "[]", json::ErrorKind::typeMismatch},
        {"empty text", "", json::ErrorKind::dataCorrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto value = json::decode<Sample>(c.text);
            EXPECT_FALSE(c.error.has_value()) << "read although it should fail";
            if (std::string_view(c.name) == "null optional is absent") {
                EXPECT_FALSE(value.note.has_value());
            }
            if (std::string_view(c.name) == "unescaped solidus") {
                EXPECT_EQ(value.note, "a/b");
            }
            if (std::string_view(c.name) == "whole double into integer" ||
                std::string_view(c.name) == "exponent into integer") {
                EXPECT_EQ(value.count, 100);
            }
        } catch (const json::DecodingError& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            EXPECT_EQ(e.kind, *c.error) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
        }
    }
}

TEST(JsonCoding, EnumerationsWithValuesUseOneCaseMember)
{
    Holder h{Target::Pane{"w", 80}, {Target::Shell{}, Target::Nothing{}, Target::Shell{"/bin/zsh"}}};
    const auto text = json::encode(h);
    EXPECT_NE(text.find(R"({"pane":{"_0":"w","cols":80}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"shell":{}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"nothing":{}})"), std::string::npos) << text;
    EXPECT_EQ(json::decode<Holder>(text), h);

    const DecodeCase cases[] = {
        {"unknown members beside the case", R"({"choice":{"x":1,"nothing":{},"y":[]},"more":[]})", {}},
        {"empty case with members", R"({"choice":{"nothing":{"a":1}},"more":[]})", {}},
        {"two known cases", R"({"choice":{"nothing":{},"shell":{}},"more":[]})",
         json::ErrorKind::typeMismatch, "choice"},
        {"no known case", R"({"choice":{"other":{}},"more":[]})", json::ErrorKind::typeMismatch, "choice"},
        {"case value null", R"({"choice":{"nothing":null},"more":[]})", json::ErrorKind::typeMismatch,
         "choice.nothing"},
        {"case value number", R"({"choice":{"nothing":1},"more":[]})", json::ErrorKind::typeMismatch,
         "choice.nothing"},
        {"case value array", R"({"choice":{"nothing":[]},"more":[]})", json::ErrorKind::typeMismatch,
         "choice.nothing"},
        {"case value string", R"({"choice":{"pane":"w"},"more":[]})", json::ErrorKind::typeMismatch,
         "choice.pane"},
        {"missing unlabelled value", R"({"choice":{"pane":{"cols":1}},"more":[]})",
         json::ErrorKind::keyNotFound, "choice.pane._0"},
        {"bad value deep in an array",
         R"({"choice":{"nothing":{}},"more":[{"nothing":{}},{"pane":{"_0":"a","cols":"x"}}]})",
         json::ErrorKind::typeMismatch, "more[1].pane.cols"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            json::decode<Holder>(c.text);
            EXPECT_FALSE(c.error.has_value()) << "read although it should fail";
        } catch (const json::DecodingError& e) {
            ASSERT_TRUE(c.error.has_value()) << e.what();
            EXPECT_EQ(e.kind, *c.error) << e.what();
            EXPECT_EQ(e.path, c.path) << e.what();
            if (*c.error == json::ErrorKind::typeMismatch &&
                std::string_view(c.name).find("case") != std::string_view::npos &&
                std::string_view(c.name).find("known") != std::string_view::npos) {
                EXPECT_EQ(e.description, json::invalidCaseCount);
            }
        }
    }
}

TEST(JsonCoding, RefusesNestingDeeperThanTheLimit)
{
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(json::parse(nested(json::maxDepth)));
    EXPECT_THROW(json::parse(nested(json::maxDepth + 1)), json::DecodingError);
    EXPECT_THROW(json::parse(nested(100000)), json::DecodingError);
}

TEST(JsonCoding, InvalidUtf8IsReplacedWhenWritten)
{
    Sample s = sample();
    s.name = "ok\xff\xfe end";
    const auto text = json::encode(s);
    EXPECT_NO_THROW(json::parse(text));
    EXPECT_EQ(json::decode<Sample>(text).name, "ok\xEF\xBF\xBD\xEF\xBF\xBD end");
}

// The contents that escape least and most: random bytes, a run of 0xFF (every Base64 character a
// "/"), text with "?" (0x3F: its sextets are often 63) and "/", and control characters.
std::vector<std::pair<std::string, Data>> dataContents(std::size_t size)
{
    std::mt19937 random(static_cast<std::mt19937::result_type>(size));
    std::vector<std::pair<std::string, Data>> contents;
    Data bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    contents.emplace_back("random", bytes);
    contents.emplace_back("0xFF", Data(size, 0xFF));
    const std::string text = "?/?/what?/a/b?/?";
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
    }
    contents.emplace_back("text with ? and /", bytes);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 32);
    }
    contents.emplace_back("control characters", bytes);
    return contents;
}

// The measure is the length the writer really writes, escapes included, for every content and
// every length of the last Base64 group; the written text is the standard Base64 with "/" escaped.
TEST(JsonCoding, DataTextSizeIsTheLengthTheWriterWrites)
{
    for (const std::size_t size : {0, 1, 2, 3, 4, 5, 64, 1000, 100'000}) {
        for (const auto& [name, bytes] : dataContents(size)) {
            const std::string text = json::encode(bytes);
            EXPECT_EQ(json::dataTextSize(bytes), text.size()) << name << " of " << size;
            EXPECT_LE(text.size(), json::dataTextBound(size)) << name << " of " << size;
            std::string plain;
            for (std::size_t i = 1; i + 1 < text.size(); ++i) {
                if (text[i] != '\\') {
                    plain += text[i];
                }
            }
            EXPECT_EQ(plain, base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
                << name << " of " << size;
            EXPECT_EQ(json::decode<Data>(text), bytes) << name << " of " << size;
        }
    }
    EXPECT_EQ(json::dataTextSize(Data(999, 0xFF)), json::dataTextBound(999)) << "0xFF is the worst case";
    EXPECT_EQ(json::dataTextSize(Data(999, 0xFF)), 2 + 2 * 1332u);
}

// The longest start that fits is found exactly: one more byte would not fit, and the limit the
// writer checks agrees.
TEST(JsonCoding, FittingDataPrefixIsTheLongestStartThatFits)
{
    for (const auto& [name, bytes] : dataContents(3001)) {
        for (const std::size_t room : {0, 1, 2, 3, 5, 6, 7, 8, 9, 100, 1001, 4000, 4003, 4006, 8008, 9000}) {
            const std::size_t n = json::fittingDataPrefix(bytes, room);
            const std::span<const std::uint8_t> all(bytes);
            if (room >= 2) {
                EXPECT_LE(json::dataTextSize(all.first(n)), room) << name << " in " << room;
                EXPECT_NO_THROW(json::encode(Data(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)), room))
                    << name << " in " << room;
            } else {
                EXPECT_EQ(n, 0u);
            }
            if (n < bytes.size()) {
                EXPECT_GT(json::dataTextSize(all.first(n + 1)), room) << name << " in " << room;
                const Data longer(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n + 1));
                EXPECT_THROW(json::encode(longer, room), json::TooLargeError) << name << " in " << room;
            }
        }
    }
}

// The end of a text that fits is the longest one made of whole characters: a character cut in two
// would be written as another one.
TEST(JsonCoding, FittingTextSuffixKeepsTheLongestEndOfWholeCharacters)
{
    const std::string text = "line \xC3\xA9/\x01\"\xE2\x82\xAC\tend\xF0\x9F\x98\x80";
    for (std::size_t room = 0; room <= json::stringTextSize(text) + 1; ++room) {
        const std::size_t start = json::fittingTextSuffix(text, room);
        const std::string_view kept = std::string_view(text).substr(start);
        SCOPED_TRACE(room);
        EXPECT_TRUE(isValidUtf8(kept));
        if (room < 2) {
            EXPECT_EQ(start, text.size());
            continue;
        }
        EXPECT_LE(json::stringTextSize(kept), room);
        EXPECT_EQ(json::encode(std::string(kept), room), json::encode(std::string(kept)));
        if (start > 0) {
            std::size_t previous = start - 1;
            while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) {
                --previous;
            }
            EXPECT_GT(json::stringTextSize(std::string_view(text).substr(previous)), room)
                << "one more character would fit";
        }
    }
}

TEST(ValueEquality, ComparesTextByCanonicalEquivalence)
{
    Sample a = sample();
    Sample b = sample();
    a.name = "caf\xC3\xA9";  // precomposed é
    b.name = "cafe\xCC\x81"; // e + combining acute
    EXPECT_EQ(a, b);
    b.tags = {"x", "Y"};
    EXPECT_NE(a, b);
    b = a;
    b.note = "";
    EXPECT_NE(a, b) << "an absent optional differs from an empty one";
    b = a;
    b.flags = {{"codex", false}, {"claude", true}};
    EXPECT_EQ(a, b);
}

} // namespace
} // namespace lw
