#include "platform/text.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(Text, CountsAndCutsByCharacters)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::size_t count;
        std::size_t cut;
        std::string prefix;
    };
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // one cluster
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";                    // 🇩🇪
    const Case cases[] = {
        {"ascii", "hello", 5, 3, "hel"},
        {"combining mark stays with its letter", "e\xCC\x81x", 2, 1, "e\xCC\x81"},
        {"joined emoji is one character", family + "a", 2, 1, family},
        {"flag is one character", flag + flag, 2, 1, flag},
        {"CR LF is one character", "a\r\nb", 3, 2, "a\r\n"},
        {"shorter than the cut", "ab", 2, 10, "ab"},
        {"invalid byte counts as one",
         "a\xff"
         "b",
         3, 2, "a\xff"},
        {"empty", "", 0, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(characterCount(c.text), c.count);
        EXPECT_EQ(prefixCharacters(c.text, c.cut), c.prefix);
    }
}

TEST(Text, CutsByBytesAtTheStartOfACodePoint)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::size_t maxBytes;
        std::string prefix;
    };
    const std::string e = "\xC3\xA9";            // é, two bytes
    const std::string grin = "\xF0\x9F\x98\x80"; // 😀, four bytes
    const Case cases[] = {
        {"ascii", "hello", 3, "hel"},
        {"shorter than the limit", "ab", 10, "ab"},
        {"exactly the limit", "a" + e, 3, "a" + e},
        {"inside a two-byte code point", "a" + e, 2, "a"},
        {"inside a four-byte code point", "ab" + grin, 5, "ab"},
        {"right after a four-byte code point", grin + "x", 4, grin},
        {"nothing fits", grin, 3, ""},
        {"a limit of zero", "abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prefixBytes(c.text, c.maxBytes), c.prefix);
    }
}

TEST(Text, Base64IsStrict)
{
    struct Case
    {
        const char* text;
        bool valid;
        std::string bytes;
    };
    const Case cases[] = {
        {"", true, ""},          {"Zg==", true, "f"},   {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
        {"Zh==", false, ""},     {"Zm9=", false, ""},   {"Zg=", false, ""},   {"Z===", false, ""},
        {"Zg==Zg==", false, ""}, {"Zm9v\n", false, ""}, {"Zm-v", false, ""},  {"=Zg=", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = "untouched";
        EXPECT_EQ(base64Decode(c.text, out), c.valid);
        EXPECT_EQ(out, c.valid ? c.bytes : "untouched");
        if (c.valid) {
            EXPECT_EQ(base64Encode(c.bytes), c.text);
        }
    }
}

} // namespace
} // namespace lw
