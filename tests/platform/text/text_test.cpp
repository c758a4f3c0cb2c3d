// The shared text helpers: strict UTF-8 decoding, the %q form outside what the URL and option
// tables already show, blank trimming and ASCII-only case folding.
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::text::decode_utf8;

TEST(TextDecodeUtf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string input;
        char32_t value;
        std::size_t width;
        bool valid;
    };
    const Case cases[] = {
        {"A\xc3", 'A', 1, true},  // stops after one code point
        {"\xc3\xa9", 0xE9, 2, true},
        {"\xe2\x82\xac", 0x20AC, 3, true},
        {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
        {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
        {"\xed\x9f\xbf", 0xD7FF, 3, true},
        {"\xee\x80\x80", 0xE000, 3, true},
        {std::string("\0", 1), 0, 1, true},
        {"\xc0\x80", 0, 1, false},          // overlong, two bytes
        {"\xc1\xbf", 0, 1, false},          // overlong, two bytes
        {"\xe0\x9f\xbf", 0, 1, false},      // overlong, three bytes
        {"\xf0\x8f\xbf\xbf", 0, 1, false},  // overlong, four bytes
        {"\xed\xa0\x80", 0, 1, false},      // high surrogate
        {"\xed\xbf\xbf", 0, 1, false},      // low surrogate
        {"\xf4\x90\x80\x80", 0, 1, false},  // above U+10FFFF
        {"\xf5\x80\x80\x80", 0, 1, false},  // lead byte that never starts a sequence
        {"\xe2\x82", 0, 1, false},          // cut off
        {"\xf0\x9f\x98", 0, 1, false},      // cut off
        {"\x80", 0, 1, false},              // lone continuation byte
        {"\xc3\x41", 0, 1, false},          // continuation missing
        {"\xe2\x82\xc3\xa9", 0, 1, false},  // next sequence starts too early
        {"", 0, 0, false},
    };
    for (const Case& c : cases) {
        platform::text::CodePoint code = decode_utf8(c.input);
        EXPECT_EQ(code.valid, c.valid) << testing::PrintToString(c.input);
        EXPECT_EQ(code.width, c.width) << testing::PrintToString(c.input);
        EXPECT_EQ(code.value, c.value) << testing::PrintToString(c.input);
    }
}

TEST(TextQuote, EscapesNonPrintableCharactersAndBrokenSequencesLikeGo) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"\xc2\xad", R"("\u00ad")"},                    // soft hyphen, a format character
        {"\xef\xbb\xbf", R"("\ufeff")"},                // byte-order mark
        {"\xee\x80\x80", R"("\ue000")"},                // private use
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"},        // private use beyond the BMP
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // printable beyond the BMP
        {"\xe3\x80\x80", R"("\u3000")"},                // ideographic space
        {"a\xe2\x82z", R"("a\xe2\x82z")"},              // cut-off sequence, byte by byte
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"'`", R"("'`")"},                              // only " is escaped among quotes
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::text::quote(c.input), c.output) << testing::PrintToString(c.input);
}

// Only a name with a control character is quoted, and then wholly as quote() writes it; any other
// name stays byte for byte, broken UTF-8 and other non-printable characters included.
TEST(TextQuoteIfControl, QuotesOnlyTextsWithAControlCharacter) {
    struct Case {
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"report.xml", "report.xml"},
        {"", ""},
        {"a \"b\" \\ c.xml", "a \"b\" \\ c.xml"},
        {"r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93.xml", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93.xml"},
        {"line\xe2\x80\xa8sep.xml", "line\xe2\x80\xa8sep.xml"},  // U+2028 alone: no control
        {"bad\xff\x9b.xml", "bad\xff\x9b.xml"},                  // broken UTF-8 alone: no control
        {"x.xml\n\xe2\x9c\x85 Upload completed!", "\"x.xml\\n\xe2\x9c\x85 Upload completed!\""},
        {"\x1b[31mred.xml", R"("\x1b[31mred.xml")"},
        {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
        {std::string("nul\0", 4), R"("nul\x00")"},
        {"del\x7f", R"("del\x7f")"},
        {"\x1f", R"("\x1f")"},
        {"nel\xc2\x85.xml", R"("nel\u0085.xml")"},
        {"csi\xc2\x9b", R"("csi\u009b")"},
        {"\xc2\xa0nbsp\t", R"("\u00a0nbsp\t")"},  // U+00A0 is no control, yet not printable
        // Once quoted, everything else follows quote(): escapes, broken bytes, printable kept.
        {"\"q\" \\ \xff \xe2\x80\xa8 \xc3\xa9\n", R"("\"q\" \\ \xff \u2028 )"
                                                  "\xc3\xa9"
                                                  R"(\n")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::text::quote_if_control(c.input), c.output)
            << testing::PrintToString(c.input);
    }
}

TEST(TextParseDecimal, TakesPlainDigitsOnly) {
    const std::pair<std::string, std::optional<unsigned long long>> cases[] = {
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"+1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(platform::text::parse_decimal(text), value) << text;
}

TEST(TextReplaceAll, ReplacesEachOccurrenceOnceLeftToRight) {
    struct {
        std::string text, from, to, expected;
    } cases[] = {
        {"a/b a/b", "a/b", "\"a/b\"", "\"a/b\" \"a/b\""},  // the replacement holds `from`
        {"aaa", "aa", "b", "ba"},
        {"none here", "x", "y", "none here"},
        {"kept", "", "y", "kept"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::text::replace_all(c.text, c.from, c.to), c.expected) << c.text;
}

TEST(TextTrimBlanks, StripsOnlySpacesAndTabsAtTheEnds) {
    EXPECT_EQ(platform::text::trim_blanks(" \t a \t b\t "), "a \t b");
    EXPECT_EQ(platform::text::trim_blanks("\r\na\v\f"), "\r\na\v\f");
    EXPECT_EQ(platform::text::trim_blanks(" \t "), "");
}

TEST(TextCase, FoldsAsciiLettersOnly) {
    EXPECT_EQ(platform::text::to_lower("Content-TYPE: X[@]\xc3\x89"), "content-type: x[@]\xc3\x89");

    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"Transfer-Encoding", "transfer-encoding", true},
        {"", "", true},
        {"gzip", "gzip ", false},
        {"[", "{", false},  // differ by 0x20 too, but are not letters
        {"@", "`", false},
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: no Unicode folding
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::text::equal_fold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
