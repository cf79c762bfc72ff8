/*
 * Calls the text helpers with small literals and compares the results byte for byte, with no
 * fixture, so the tests share no state and can run in any order. Malformed UTF-8 is written as hex
 * escapes, while valid text stands in the source directly and so needs the compiler to read and
 * emit UTF-8. The quoting cases are a table; the other tests state their cases one by one.
 */
#include "internal/platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace telvora::platform {
namespace {

TEST(TextTest, QuoteMatchesGoPercentQ) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // The control byte row passes its length, 4, because a plain literal would end at the leading
    // NUL. Some literals are split since a hex escape takes every hex digit after it: "\xa0b"
    // would read as one escape.
    const Case cases[] = {
        {"", R"("")"},
        {"acme", R"("acme")"},
        {"say \"hi\"\\", R"("say \"hi\"\\")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {"\a\b\f\v", R"("\a\b\f\v")"},
        {std::string_view("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
        {"señal ñandú 📺", "\"señal ñandú 📺\""},
        {"\xff"
         "ok\xc3",
         R"("\xffok\xc3")"},                    // invalid and truncated UTF-8
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
        {"\xc2\x85", R"("\u0085")"},            // C1 control
        {"a\xc2\xa0"
         "b",
         R"("a\u00a0b")"},                // no-break space is not printable
        {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space (format)
        {"\xe2\x80\xa8", R"("\u2028")"},
        {"\xef\xbb\xbf", R"("\ufeff")"},
        {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
        {"'", R"("'")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Quote(c.in), c.want) << c.want;
    }
}

TEST(TextTest, CutRunesCountsCodePointsAndAddsEllipsis) {
    EXPECT_EQ(CutRunes("canal", 5), "canal");
    EXPECT_EQ(CutRunes("canal", 10), "canal");
    EXPECT_EQ(CutRunes("canales", 5), "canal…");
    EXPECT_EQ(CutRunes("ñandúes", 5), "ñandú…");  // not cut inside a two-byte letter
    EXPECT_EQ(CutRunes("📺📺📺", 1), "📺…");
    EXPECT_EQ(CutRunes("abc", 0), "…");
    EXPECT_EQ(CutRunes("", 0), "");
    // 0xFF counts as one code point, so n = 2 keeps it (as U+FFFD) along with the a.
    EXPECT_EQ(CutRunes("a\xff"
                       "bc",
                       2),
              "a\xEF\xBF\xBD…");
}

TEST(TextTest, EscapeHTMLOnlyTouchesTheThreeCharacters) {
    EXPECT_EQ(EscapeHTML("<b>R&D</b> \"x\" 'y'"), "&lt;b&gt;R&amp;D&lt;/b&gt; \"x\" 'y'");
    // Escaping is not idempotent: text that is already escaped gets its & escaped again.
    EXPECT_EQ(EscapeHTML("&amp;"), "&amp;amp;");
}

TEST(TextTest, UTF8Validity) {
    EXPECT_TRUE(ValidUTF8("ñandú 📺"));
    EXPECT_FALSE(ValidUTF8("\xc0\xaf"));          // overlong slash
    EXPECT_FALSE(ValidUTF8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(ValidUTF8("\xe2\x82"));          // truncated
    // E2 82 starts a three-byte sequence that z breaks off, so each of the two bytes gets its own
    // replacement.
    EXPECT_EQ(ToValidUTF8("a\xe2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(RuneCount("ñ\xff📺"), 3u);

    std::string out;
    // The four characters take 1, 2, 3 and 4 bytes, one for each UTF-8 length.
    for (const char32_t r : {U'a', U'ñ', U'€', U'📺'}) {
        AppendRune(out, r);
    }
    EXPECT_EQ(out, "añ€📺");
    const DecodedRune decoded = DecodeRune("📺x");
    EXPECT_EQ(decoded.rune, U'📺');
    EXPECT_EQ(decoded.size, 4u);
}

TEST(CutUTF8Test, NeverSplitsACharacter) {
    EXPECT_EQ(CutUTF8("abc", 5), "abc");
    EXPECT_EQ(CutUTF8("abcdef", 3), "abc");
    EXPECT_EQ(CutUTF8("ab\xC3\xA9", 3), "ab");
    // Four bytes would hold only three of the character's four, so the cut falls back to 1 byte.
    EXPECT_EQ(CutUTF8("a\xF0\x9F\x93\xA1", 4), "a");
    // Stray bytes are single units: the cut still lands at the limit.
    EXPECT_EQ(CutUTF8("\xA9\xA9\xA9\xA9", 2), "\xA9\xA9");
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(TrimSpace(" \t\n x y \r\v\f"), "x y");
    EXPECT_EQ(TrimSpace("\u3000\u00A0nombre\u2003\u0085"), "nombre");
    EXPECT_EQ(TrimSpace("\u200Bx"), "\u200Bx");  // zero-width space is not white space
    EXPECT_EQ(TrimSpace("   "), "");
    EXPECT_EQ(TrimSpace("x\xC3"), "x\xC3");
}

}  // namespace
}  // namespace telvora::platform
